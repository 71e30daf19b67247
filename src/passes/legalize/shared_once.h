// Shared objects rewritten once per state by the legalisation mutators. A
// graph may hold one expression or statement under many parents; a mutator
// whose answer for a node depends only on the node, the definition-region
// kind in force and a state its `Version` tells apart answers the later
// meetings of the node from the first.
//
// A mutator type M using these rows has the members
//
//   OnceAnswers<V> once;          // its kept answers
//   V state_version() const;      // the state its answers depend on
//   bool remembers() const;       // false while no answer may be kept or reused
//
// where V is any type compared with `==`.
#ifndef TALVEX_PASSES_LEGALIZE_SHARED_ONCE_H_
#define TALVEX_PASSES_LEGALIZE_SHARED_ONCE_H_

#include <cstdint>
#include <utility>

#include "extra/visit_chain.h"
#include "ffi/any.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/node.h"

namespace passes::legalize {

// Whether an answer for `value` is worth keeping: a statement or an
// expression other than a variable (whose answer is a lookup) that more
// than one reference holds, met under no definition-region kind.
inline bool kept_once(tvm_ffi::AnyView value, uint32_t kind) noexcept {
  if (kind != 0 || !defaults::is_shared(value)) return false;
  const int32_t index = value.type_index();
  if (tvm::ir::is_kind(index, tvm::ir::Kind::Var)) return false;
  return tvm::ir::is_kind(index, tvm::ir::Kind::Expr) || tvm::ir::is_kind(index, tvm::ir::Kind::Stmt);
}

template <class V>
class OnceAnswers {
 public:
  // `rewrite()` of `value`, or the answer kept for it under the same
  // state. An answer is kept only when the state after it is the state
  // before it (a rewrite that left a record behind is made again).
  template <class VersionFn, class Rewrite>
  frame::MutateResult answer(tvm_ffi::AnyView value, uint32_t kind, VersionFn&& version,
                             Rewrite&& rewrite) {
    if (!kept_once(value, kind)) return rewrite();
    const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
    V before = version();
    if (const Kept* kept = answers_.find(key); kept != nullptr && kept->state == before) {
      if (kept->unchanged) return frame::MutateResult::unchanged();
      return frame::MutateResult::value(kept->value);
    }
    frame::MutateResult result = rewrite();
    if ((result.is_value() || result.is_unchanged()) && version() == before) {
      answers_.set(key, Kept{std::move(before), result.is_unchanged(),
                             result.is_unchanged() ? tvm_ffi::Any() : tvm_ffi::Any(result.view())});
    }
    return result;
  }

 private:
  struct Kept {
    V state;
    bool unchanged;
    tvm_ffi::Any value;
  };
  defaults::IdentityMap<Kept> answers_;
};

namespace once_detail {

template <class M>
frame::MutateResult answer_of(frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t kind,
                              frame::MutateResult (*rewrite)(frame::Mutator&, tvm_ffi::AnyView,
                                                             uint32_t)) {
  M& self = static_cast<M&>(mutator);
  if (!self.remembers()) return rewrite(mutator, value, kind);
  return self.once.answer(
      value, kind, [&] { return self.state_version(); },
      [&] { return rewrite(mutator, value, kind); });
}

template <class M, auto kMethod>
frame::MutateResult method_once(frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t kind) {
  return answer_of<M>(mutator, value, kind, &frame::detail::call_method<kMethod>);
}

}  // namespace once_detail

// The override rows of `kMethod` whose answers M keeps as above.
template <class M, auto kMethod>
inline constexpr frame::Override once_exact{frame::detail::kMethodKind<kMethod>,
                                            frame::KindTest::kExact,
                                            &once_detail::method_once<M, kMethod>};
template <class M, auto kMethod>
inline constexpr frame::Override once_subtype{frame::detail::kMethodKind<kMethod>,
                                              frame::KindTest::kSubtype,
                                              &once_detail::method_once<M, kMethod>};

// The default hook `kFallback` of M, its answers kept as above; a kept
// value it does not handle takes the framework default (never in place).
template <class M, frame::DefaultHook kFallback>
frame::MutateResult once_default(frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  if (!self.remembers() || !kept_once(value, kind)) return kFallback(mutator, value, kind);
  return self.once.answer(
      value, kind, [&] { return self.state_version(); },
      [&] {
        frame::MutateResult answer = kFallback(mutator, value, kind);
        if (answer.is_not_handled()) answer = frame::default_mutate(mutator, value, kind);
        return answer;
      });
}

// The shared objects a read-only walk went through, each with the state
// (and kind) it was walked under, and the object it is about to walk.
struct OnceVisits {
  defaults::IdentityMap<uint64_t> walked;
  const TVMFFIObject* entering = nullptr;
};

// The first link of a walk's chain: a shared statement or expression walked
// before under the same state and kind is not walked again, since it would
// find nothing new; one met for the first time goes through the whole chain
// and is kept when the walk left the state as it found it. `version()`
// counts the changes of the state the walk's findings depend on.
template <class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_per_state(tvm_ffi::extra::VisitContext<State>& ctx,
                                                  tvm_ffi::AnyView value, OnceVisits& once,
                                                  Version&& version) {
  using tvm_ffi::extra::VisitOutcome;
  const TVMFFIObject* object = value.object();
  if (object != nullptr && object == once.entering) {
    once.entering = nullptr;
    return VisitOutcome::not_handled();
  }
  if (!kept_once(value, 0)) return VisitOutcome::not_handled();
  const auto stamp = [&] { return uint64_t{version()} << 2 | (ctx.kind() & 3); };
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  const uint64_t before = stamp();
  if (const uint64_t* walked = once.walked.find(key); walked != nullptr && *walked == before) {
    return VisitOutcome::proceed();
  }
  once.entering = object;
  VisitOutcome outcome = ctx.visit_raw(value, ctx.kind());
  if (outcome.is_continue() && stamp() == before) once.walked.set(key, before);
  return outcome;
}

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_SHARED_ONCE_H_
