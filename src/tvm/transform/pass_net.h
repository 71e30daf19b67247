// The net a pass call runs in (the counting itself: tvm/ir/node_net.h). A
// call may build a number of nodes linear in its input, measured in the
// unit the door counts what the pass hands the host (work that grows with
// the paths through a shared node counts as nodes built too: what the host
// is handed, the meetings again of shared nodes by kept answers, what
// read-only walks visit): support::bounds::kNodeNet,
//
//   allowance = floor + 16 * N + 40 * C
//
// where N is the number of distinct objects the call's arguments hold (a
// measure of the input, extra/occurrences.h) and C the occurrences counted:
// those of their expressions and statements, a shared node once per path to
// it, as the door counts what it hands the host (host_work.h), and those of
// what the call made and handed the host for the first time (made_in_call),
// all of them while they stay under kNodeNetOccurrences or
// kNodeNetOccurrencesPerNode for each of the N, past that at most
// kNodeNetShared; the largest C reached stands. The input is measured when
// the call first passes the floor or hands the host a large value. Past the
// allowance the call ends with the RuntimeError
//
//   vura.StorageRewrite: 4000001 nodes built, more than the 4000000 nodes of
//   the call's allowance for them (4000000, 16 for each of its 0 distinct
//   nodes and 40 for each of its 0 occurrences counted)
//
// raised at the allocation (or before the host call) that passed it, so it
// leaves through the pass's frames like any other error of the pass.
//
// What a pass's own bound admitted before the work (the copies unrolling
// makes, each weighed in support/bounds.h) is granted to the net: the first
// 4,000,000 nodes granted are the floor's, and each granted past them raises
// the allowance by one (a floor lowered by a test leaves that part as it
// is). A refusal after such grants ends "... counted) and of what its own
// bounds admitted (G past the first 4000000)".
//
// Nets open at the two places a pass is entered: an export of the pass
// library (TALVEX_PASS_EXPORT, named by the export) and a pass body the
// host's pipeline calls (pass.h, named by the pass's name).
//
// While a net is open, every host call made on its thread counts into the
// innermost net what it hands the host to walk (host_work.h), at the door
// every call goes through.
#ifndef TALVEX_TVM_TRANSFORM_PASS_NET_H_
#define TALVEX_TVM_TRANSFORM_PASS_NET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "ffi/function.h"
#include "support/address_set.h"
#include "support/allowance.h"
#include "tvm/ir/node_net.h"

namespace tvm::transform {

// The floor of the nets opened from now on, on every thread (tests lower
// it); returns the previous one.
uint64_t set_node_net_floor(uint64_t floor) noexcept;

class PassNet : private ir::NodeNet {
 public:
  static constexpr size_t kMaxInputs = 6;

  // `name` outlives the net; at most kMaxInputs object arguments are held,
  // measured when the call first needs the measure.
  PassNet(std::string_view name, std::span<const tvm_ffi::AnyView> args) noexcept;
  PassNet(std::string_view name, std::initializer_list<tvm_ffi::AnyView> args) noexcept
      : PassNet(name, std::span<const tvm_ffi::AnyView>(args.begin(), args.size())) {}
  ~PassNet();
  PassNet(const PassNet&) = delete;
  PassNet& operator=(const PassNet&) = delete;

  // The innermost pass net's call hands the host `value` (a value or an
  // item of an array handed; a function stands for its body) of
  // `occurrences`: if it is not of the input, the call made it (a rewrite,
  // what the host answered, a conjunction of conditions) and hands it on as
  // it hands its input, so its first handing weighs it as input. Nothing
  // when no net is open.
  static void note_handed(tvm_ffi::AnyView value, uint64_t occurrences);

 private:
  static uint64_t check(ir::NodeNet& net);
  // The occurrences the allowance counts, and the allowance with what the
  // pass's own bounds granted (never less than it was).
  uint64_t counted_occurrences() const noexcept;
  uint64_t allowance() noexcept;
  // The input measured (its occurrences and distinct objects) when the call
  // passes the floor.
  void measure();
  // Whether `object` is of the input: an argument, a function argument's
  // body, or (recorded when first asked) an expression or statement under
  // them.
  bool of_input(const TVMFFIObject* object);
  void raise_to_allowance();
  size_t held_input(std::array<tvm_ffi::ObjectRef, kMaxInputs>& held,
                    std::array<tvm_ffi::AnyView, kMaxInputs>& views) const noexcept;

  std::string_view name_;
  support::Allowance allowance_def_;  // kNodeNet at the floor set when the net opened
  uint64_t objects_ = 0;              // N, the input's distinct objects
  uint64_t occurrences_ = 0;          // T, the input's occurrences
  // The input's object arguments, by weak references.
  std::array<TVMFFIObject*, kMaxInputs> inputs_{};
  size_t input_count_ = 0;
  std::array<TVMFFIObject*, kMaxInputs> bodies_{};  // the bodies of functions among them
  size_t body_count_ = 0;
  bool recorded_ = false;  // input_nodes_ recorded
  bool measured_ = false;
  support::AddressSet input_nodes_;   // every object under the input the walk of a handing reads
  support::LargeVector<TVMFFIObject*> input_held_;  // the same, by weak references
  uint64_t made_ = 0;                 // what the call made and handed, in the same unit
  struct Handed {
    const TVMFFIObject* object;
    uint64_t occurrences;
  };
  std::vector<Handed> unweighed_;     // handed before the input was measured
  uint64_t counted_ = 0;              // the most occurrences the allowance counted so far
  support::AddressSet made_handed_;   // what the call handed, each weighed once
  support::LargeVector<TVMFFIObject*> made_held_;  // the same, by weak references
  PassNet* outer_pass_ = nullptr;
  // What the pass hands the host, counted at the door (host_work.h).
  tvm_ffi::HostCallCounting host_calls_;
};

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_PASS_NET_H_
