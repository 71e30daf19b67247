// Pieces the host/device passes share while they walk a body: which
// statements open device code, a flag set for the extent of one node, and
// the default hook of mutators that rewrite statement kinds only.
#ifndef TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_
#define TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_

#include <cstdint>
#include <string_view>

#include "extra/visit_chain.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/shared_once.h"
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

// `rewrite()` (an expression) of a call handed to a mutator's own method,
// made once for a call that several parents share while `version()` stays
// the same. The method's handle is a reference of the dispatch, so the call
// is shared when more than two references hold it.
template <class Version, class Rewrite>
frame::MutateResult rewrite_call_once(defaults::OnceAnswers<>& shared, const tvm::ir::Call& call,
                                      Version&& version, Rewrite&& rewrite) {
  auto answer = [&] { return frame::MutateResult::value(tvm_ffi::Any(rewrite())); };
  if (call.use_count() <= 2) return answer();
  return shared.answer_any(frame::AnyView(call), version, answer);
}

// `visit_fn()` of the value `ctx` visits, unless it is an expression or a
// statement that several parents share and that was last visited in the
// same `state`. For visits whose findings inside a node depend on that
// state alone, so that a graph sharing subgraphs costs one visit per object.
template <class State, class F>
tvm_ffi::extra::VisitOutcome visit_shared_once(tvm_ffi::extra::VisitContext<State>& ctx,
                                               defaults::IdentityMap<uint64_t>& visited,
                                               uint64_t state, F&& visit_fn) {
  const tvm_ffi::AnyView value = ctx.value();
  if (!defaults::is_shared(value) || !(tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr) ||
                                       tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Stmt))) {
    return visit_fn();
  }
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  if (const uint64_t* last = visited.find(key); last && *last == state) {
    return tvm_ffi::extra::VisitOutcome::proceed();
  }
  tvm_ffi::extra::VisitOutcome outcome = visit_fn();
  if (outcome.is_not_handled()) outcome = ctx.visit_children();
  if (outcome.is_continue()) visited.set(key, state);
  return outcome;
}

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_DEVICE_CODE_H_
