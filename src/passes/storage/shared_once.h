// Shared subgraphs met once per state by the storage passes. The host's
// graph may hold one expression or statement under many parents; a mutator
// or collector whose work on a node depends only on the node, the
// definition-region kind and a state its version counts does that work once
// per object and version, and later meetings take the first answer.
#ifndef TALVEX_PASSES_STORAGE_SHARED_ONCE_H_
#define TALVEX_PASSES_STORAGE_SHARED_ONCE_H_

#include <cstdint>
#include <type_traits>
#include <utility>

#include "extra/visit_chain.h"
#include "ffi/any.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/node.h"

namespace passes::storage {

// Whether work on `value` is worth remembering: an expression or statement
// (not a variable, whose work is a lookup) that more than `holders`
// references hold.
inline bool worth_remembering(tvm_ffi::AnyView value, uint32_t holders) noexcept {
  const TVMFFIObject* object = value.object();
  if (object == nullptr || tvm_ffi::strong_count(object) <= holders) return false;
  const int32_t index = value.type_index();
  if (tvm::ir::is_kind(index, tvm::ir::Kind::Var)) return false;
  return tvm::ir::is_kind(index, tvm::ir::Kind::Expr) || tvm::ir::is_kind(index, tvm::ir::Kind::Stmt);
}

// A mutator's answers for shared objects, each with the version of the
// state (and the kind) it was made under.
class OnceAnswers {
 public:
  // `rewrite()` of `value`, whose caller's frames hold `holders` references
  // to it, or the answer kept for it under the same state. An answer is kept
  // only when the state did not change while it was made.
  template <class Version, class Rewrite>
  frame::MutateResult answer(tvm_ffi::AnyView value, uint32_t holders, uint32_t kind,
                             Version&& version, Rewrite&& rewrite) {
    if (!worth_remembering(value, holders)) return rewrite();
    const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
    const uint64_t before = stamp(version(), kind);
    if (const Kept* kept = answers_.find(key); kept != nullptr && kept->stamp == before) {
      if (kept->unchanged) return frame::MutateResult::unchanged();
      return frame::MutateResult::value(kept->value);
    }
    frame::MutateResult result = rewrite();
    if ((result.is_value() || result.is_unchanged()) && stamp(version(), kind) == before) {
      answers_.set(key, result.is_unchanged() ? Kept{before, true, tvm_ffi::Any()}
                                              : Kept{before, false, tvm_ffi::Any(result.view())});
    }
    return result;
  }

 private:
  static uint64_t stamp(uint64_t version, uint32_t kind) noexcept { return (version << 2) | (kind & 3); }
  struct Kept {
    uint64_t stamp;
    bool unchanged;
    tvm_ffi::Any value;
  };
  defaults::IdentityMap<Kept> answers_;
};

// The calling form of an override method `H M::method(Node, uint32_t)`.
template <class Fn>
struct OnceMethodForm;
template <class M, class R, class P>
struct OnceMethodForm<R (M::*)(P, uint32_t)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
};

// The override method `kMethod` of a mutator M (with the members
// `OnceAnswers once` and `uint64_t state_version() const`), its answer for
// a shared node kept as above. The node's handle and its copy here are two
// holders beside its parents.
template <auto kMethod>
frame::MutateResult once_per_state(typename OnceMethodForm<decltype(kMethod)>::Self& self,
                                   typename OnceMethodForm<decltype(kMethod)>::Node node,
                                   uint32_t kind) {
  const tvm_ffi::ObjectRef held = node;
  return self.once.answer(
      tvm_ffi::AnyView(held), 3, kind, [&] { return self.state_version(); },
      [&] {
        return frame::MutateResult::value(
            tvm_ffi::Any(tvm_ffi::ObjectRef((self.*kMethod)(std::move(node), kind))));
      });
}

// The default hook `kFallback` of M, its answer for a shared node kept as
// above.
template <class M, frame::DefaultHook kFallback>
frame::MutateResult once_per_state_default(frame::Mutator& mutator, tvm_ffi::AnyView value,
                                           uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  return self.once.answer(
      value, 1, kind, [&] { return self.state_version(); },
      [&] { return kFallback(mutator, value, kind); });
}

// The shared objects a collector walked, each with the state it was walked
// under, and the object it is about to walk through its chain.
struct OnceVisits {
  defaults::IdentityMap<uint64_t> walked;
  const TVMFFIObject* entering = nullptr;
};

// Whether a collector keeps the state a walk ended in, when the walk
// changed it, as the state that makes a repeat needless.
enum class KeepWalk : uint8_t { kUnchangedOnly, kLeftState };

// The first link of a collector's chain: a shared node walked before, whose
// walk left the state (and kind) as it is now, is not walked again; one met
// for the first time goes through the whole chain (and its children) as
// before. `version()` counts the changes of the state the collector's
// findings depend on.
template <KeepWalk kKeep, class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_keeping(tvm_ffi::extra::VisitContext<State>& ctx,
                                                tvm_ffi::AnyView value, OnceVisits& once,
                                                Version&& version) {
  using tvm_ffi::extra::VisitOutcome;
  const TVMFFIObject* object = value.object();
  if (object != nullptr && object == once.entering) {
    once.entering = nullptr;
    return VisitOutcome::not_handled();
  }
  if (!worth_remembering(value, 1)) return VisitOutcome::not_handled();
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  auto stamp = [&] { return (version() << 2) | (ctx.kind() & 3); };
  const uint64_t before = stamp();
  if (const uint64_t* walked = once.walked.find(key); walked != nullptr && *walked == before) {
    return VisitOutcome::proceed();
  }
  once.entering = object;
  VisitOutcome outcome = ctx.visit_raw(value, ctx.kind());
  const uint64_t after = stamp();
  if (outcome.is_continue() && (kKeep == KeepWalk::kLeftState || after == before)) {
    once.walked.set(key, after);
  }
  return outcome;
}

// A shared node walked again only under another state: kept when the walk
// left the state as it found it.
template <class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_per_state(tvm_ffi::extra::VisitContext<State>& ctx,
                                                  tvm_ffi::AnyView value, OnceVisits& once,
                                                  Version&& version) {
  return visit_once_keeping<KeepWalk::kUnchangedOnly>(ctx, value, once, version);
}

// For a collector whose walk of a node may change the state but finds
// nothing new when repeated right after itself: a shared node is walked
// again only once the state moved on from where its last walk left it.
template <class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_since(tvm_ffi::extra::VisitContext<State>& ctx,
                                              tvm_ffi::AnyView value, OnceVisits& once,
                                              Version&& version) {
  return visit_once_keeping<KeepWalk::kLeftState>(ctx, value, once, version);
}

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_SHARED_ONCE_H_
