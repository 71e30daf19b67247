// Pieces the host/device passes share while they walk a body: which
// statements open device code, a flag set for the extent of one node, the
// default hook of mutators that rewrite statement kinds only, and the
// visited set of their read-only walks.
#ifndef TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_
#define TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_

#include <cstdint>
#include <string_view>

#include "extra/visit_chain.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"

namespace passes::host_device {

// The attribute keys under which a body runs on the device: "vura.device_entry",
// "virtual_thread" and "thread_extent".
bool opens_device_code(std::string_view attr_key);

// Sets `flag` when `set` holds, for the life of the scope; the old value
// comes back on the way out, also when the node's rewrite fails.
class FlagScope {
 public:
  FlagScope(bool& flag, bool set) noexcept : flag_(flag), saved_(flag) {
    if (set) flag_ = true;
  }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;
  ~FlagScope() { flag_ = saved_; }

 private:
  bool& flag_;
  bool saved_;
};

// The default hook of a mutator whose overrides are statement kinds only.
// Expressions hold no statements, so they come back as they are without
// being walked; every other value takes the shared statement and
// expression default.
frame::MutateResult statements_only_default(frame::Mutator& mutator, frame::AnyView value,
                                            uint32_t kind);

// `visit_fn()` of the value `ctx` visits, unless it is an expression or a
// statement that several parents share and that was last visited in the
// same `state`. For visits whose findings inside a node depend on that
// state alone, so that a graph sharing subgraphs costs one visit per object;
// a node is kept as visited in the state it was met in. The visited set is
// the frame's (`frame::VisitMemo`), which charges each further walk of a
// node to the node net.
template <class State, class F>
tvm_ffi::extra::VisitOutcome visit_shared_once(tvm_ffi::extra::VisitContext<State>& ctx,
                                               frame::VisitMemo& visited, uint64_t state, F&& visit_fn) {
  const tvm_ffi::AnyView value = ctx.value();
  if (!visited.worth(value)) return visit_fn();
  if (visited.walked_under(value, state)) return tvm_ffi::extra::VisitOutcome::proceed();
  visited.start_walk(value);
  tvm_ffi::extra::VisitOutcome outcome = visit_fn();
  if (outcome.is_not_handled()) outcome = ctx.visit_children();
  if (outcome.is_continue()) visited.walked(value, state);
  return outcome;
}

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_
