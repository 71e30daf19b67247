// The net a pass call runs in (the counting itself: tvm/ir/node_net.h). A
// call may build a number of nodes linear in its input (work that grows
// with the paths through a shared node counts as nodes built too: the
// meetings of shared nodes by kept answers, what read-only walks visit):
// support::bounds::kNodeNet,
//
//   allowance = floor + 16 * (N + min(R, 100,000 + 8 * N))
//
// where N is the number of distinct objects the call's arguments hold (a
// measure of the input, extra/occurrences.h) and R their repeated occurrences
// (the further paths to an object shared by several parents, each counted
// with everything under it). The input is measured only once the call has
// built `floor` nodes, so a call that builds fewer pays one increment per
// node and nothing else. Past the allowance the call ends with the
// RuntimeError
//
//   vura.StorageRewrite: 4000001 nodes built, more than the 4000000 nodes of
//   the call's allowance for them (4000000, 16 for each of its 0 distinct
//   nodes and 16 for each of its 0 repeated occurrences counted)
//
// raised at the allocation that passed it, so it leaves through the pass's
// frames like any other error of the pass.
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
// host's pipeline calls (pass.h, named by the pass's name). The arguments are
// held by weak references, so a body that took its first argument over
// still holds the only strong one; an argument the call has released by the
// time the input is measured counts nothing.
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

#include "ffi/any.h"
#include "ffi/function.h"
#include "support/allowance.h"
#include "tvm/ir/node_net.h"

namespace tvm::transform {

// The floor of the nets opened from now on, on every thread (tests lower
// it); returns the previous one.
uint64_t set_node_net_floor(uint64_t floor) noexcept;

class PassNet : private ir::NodeNet {
 public:
  // `name` outlives the net; at most kMaxInputs object arguments are held.
  PassNet(std::string_view name, std::span<const tvm_ffi::AnyView> args) noexcept;
  PassNet(std::string_view name, std::initializer_list<tvm_ffi::AnyView> args) noexcept
      : PassNet(name, std::span<const tvm_ffi::AnyView>(args.begin(), args.size())) {}
  ~PassNet();
  PassNet(const PassNet&) = delete;
  PassNet& operator=(const PassNet&) = delete;

  static constexpr size_t kMaxInputs = 6;

 private:
  static uint64_t check(ir::NodeNet& net);

  std::string_view name_;
  support::Allowance allowance_def_;  // kNodeNet at the floor set when the net opened
  bool measured_ = false;
  uint64_t objects_ = 0;
  uint64_t repeated_ = 0;     // as far as the allowance counts them
  uint64_t allowance_ = 0;
  std::array<TVMFFIObject*, kMaxInputs> inputs_{};  // weak references
  size_t input_count_ = 0;
  // What the pass hands the host, counted at the door (host_work.h).
  tvm_ffi::HostCallCounting host_calls_;
};

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_PASS_NET_H_
