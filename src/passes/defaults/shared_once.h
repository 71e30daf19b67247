// Shared objects met once per state. The host's graph may hold one
// expression or statement under many parents; a mutator or read-only walk
// whose work on a node depends only on the node, the definition-region kind
// in force and a state its version tells apart does that work once per
// object and version, and later meetings take the first answer.
//
// A mutator type M using the rows below has the members
//
//   OnceAnswers<V, kKinds> once;  // its kept answers
//   V state_version() const;      // the state its answers depend on
//   bool remembers() const;       // optional: false while no answer may be
//                                 // kept or reused
//
// where V is any type compared with `==` (a counter, most often). A mutator
// that asks for its answers itself calls `answer` (the same keep test as the
// rows) or `answer_any` (any shared object, whatever the kind in force).
#ifndef TALVEX_PASSES_DEFAULTS_SHARED_ONCE_H_
#define TALVEX_PASSES_DEFAULTS_SHARED_ONCE_H_

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "extra/meeting.h"
#include "extra/occurrences.h"
#include "extra/visit_chain.h"
#include "ffi/any.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/node.h"
#include "tvm/ir/node_net.h"

namespace passes::defaults {

// Whether work on an object of type index `index` is worth keeping, as far
// as its kind tells (the frame's test, memo.h).
using frame::kind_worth_keeping;
namespace once_detail {
using frame::memo_detail::kKindNotWorth;
using frame::memo_detail::known_kind_worth;
}  // namespace once_detail

// Whether work on `value` is worth keeping: an expression or statement (not
// a variable, whose work is a lookup, nor a constant, whose work is the same
// along any number of paths) that more than `holders` references hold (more
// than the walk's own, for the object it meets now).
inline bool worth_keeping(const tvm_ffi::extra::detail::Meeting& thread_meeting, tvm_ffi::AnyView value,
                          uint32_t holders) noexcept {
  if (!tvm_ffi::extra::may_meet_again(thread_meeting, value.object(), holders)) return false;
  return kind_worth_keeping(value.type_index());
}
inline bool worth_keeping(tvm_ffi::AnyView value, uint32_t holders) noexcept {
  return worth_keeping(*tvm_ffi::extra::this_thread_meeting(), value, holders);
}

// Under which definition-region kinds answers are kept: under each kind
// apart, or only where no kind is in force.
enum class OnceKinds : uint8_t { kEachKind, kOutsideRegions };

// A mutator's answers for shared objects, each with the state (and the kind)
// it was made under.
template <class V = uint64_t, OnceKinds kKinds = OnceKinds::kEachKind>
class OnceAnswers {
 public:
  // Whether an answer for `value`, whose caller's frames hold `holders`
  // references to it, met under `kind`, is kept.
  // (The mutator's dispatch hands the thread's meeting on.)
  static bool keeps(const frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t holders,
                    uint32_t kind) noexcept {
    if (kKinds == OnceKinds::kOutsideRegions && kind != 0) return false;
    return worth_keeping(*mutator.thread_meeting(), value, holders);
  }
  // False when `keeps` is, for most values met once, without a call (the
  // rows' way to their rewrite); true otherwise, `keeps` then deciding.
  static bool may_keep(const frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t holders,
                       uint32_t kind) noexcept {
    if (kKinds == OnceKinds::kOutsideRegions && kind != 0) return false;
    const tvm_ffi::extra::detail::Meeting* meeting = mutator.run_meeting();
    if (meeting == nullptr) return true;
    if (!tvm_ffi::extra::may_meet_again(*meeting, value.object(), holders)) return false;
    return once_detail::known_kind_worth(value.type_index()) != once_detail::kKindNotWorth;
  }

  // `rewrite()` of `value`, met by `mutator`'s dispatch, or the answer kept
  // for it under the same state and kind. An answer is kept only when the
  // state after it is the state before it (a rewrite that left a record
  // behind is made again).
  template <class Version, class Rewrite>
  frame::MutateResult answer(const frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t holders,
                             uint32_t kind, Version&& version, Rewrite&& rewrite) {
    if (!keeps(mutator, value, holders, kind)) return rewrite();
    return kept_or_made(value, kind & 3, version, rewrite, true);
  }

  // `rewrite()` of `value`, or the answer kept for it when it is a shared
  // object of any kind rewritten before under the same `version()`, whatever
  // the definition-region kind (the caller tells the meetings apart). Only
  // a rewritten value is kept, made while the version did not change.
  template <class Version, class Rewrite>
  frame::MutateResult answer_any(tvm_ffi::AnyView value, Version&& version, Rewrite&& rewrite) {
    if (!is_shared(value)) return rewrite();
    return kept_or_made(value, 0, version, rewrite, false);
  }

  void clear() noexcept {
    answers_.clear();
    walked_.clear();
  }

 private:
  // Out of line: the rows call it for the few objects met again, and their
  // way for every other object stays short.
  template <class Version, class Rewrite>
  [[gnu::noinline]] frame::MutateResult kept_or_made(tvm_ffi::AnyView value, uint32_t region, Version& version,
                                                     Rewrite& rewrite, bool keep_unchanged) {
    // Each meeting of a shared node is work the pass's node net counts, as
    // a node built: a graph met along many paths under states that keep
    // changing builds little but is walked per path. A meeting under a
    // state not met before walks the node again, up to the shared nodes
    // below it (their own meetings count for them), and counts that.
    tvm::ir::NodeNet::count_node();
    const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
    V before = version();
    if (const Kept* kept = answers_.find(key);
        kept != nullptr && kept->region == region && kept->state == before) {
      if (kept->unchanged) return frame::MutateResult::unchanged();
      return frame::MutateResult::value(kept->value);
    }
    if (auto [walked, first] = walked_.try_emplace(key, kNotMeasured); !first) {
      // Measured at the first walk again, which it costs about as much as.
      if (*walked == kNotMeasured) *walked = tvm_ffi::extra::unshared_size(value);
      tvm::ir::NodeNet::count_nodes(*walked);
    }
    frame::MutateResult result = rewrite();
    if ((result.is_value() || (keep_unchanged && result.is_unchanged())) && version() == before) {
      answers_.set(key, Kept{std::move(before), region, result.is_unchanged(),
                             result.is_unchanged() ? tvm_ffi::Any() : tvm_ffi::Any(result.view())});
    }
    return result;
  }

  struct Kept {
    V state;
    uint32_t region;
    bool unchanged;
    tvm_ffi::Any value;
  };
  IdentityMap<Kept> answers_;
  // What a walk of each node met costs, up to the shared nodes below it,
  // once it is walked again.
  static constexpr uint64_t kNotMeasured = ~uint64_t{0};
  IdentityMap<uint64_t> walked_;
};

namespace once_detail {

// Whether M keeps or reuses answers now (always, unless it says otherwise).
template <class M>
bool remembering(const M& self) noexcept {
  if constexpr (requires { self.remembers(); }) {
    return self.remembers();
  } else {
    return true;
  }
}

template <class M>
using AnswersOf = std::remove_cvref_t<decltype(std::declval<M&>().once)>;

template <class M, auto kMethod>
[[gnu::noinline]] frame::MutateResult method_kept(frame::Mutator& mutator, tvm_ffi::AnyView value,
                                                  uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  const auto rewrite = [&] { return frame::detail::call_method<kMethod>(mutator, value, kind); };
  return self.once.answer(mutator, value, 1, kind, [&] { return self.state_version(); }, rewrite);
}

// The method's answer; a value met for the only time (most of them) goes
// straight to the method.
template <class M, auto kMethod>
frame::MutateResult method_once(frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t kind) {
  if (remembering(static_cast<M&>(mutator)) && AnswersOf<M>::may_keep(mutator, value, 1, kind)) {
    return method_kept<M, kMethod>(mutator, value, kind);
  }
  return frame::detail::call_method<kMethod>(mutator, value, kind);
}

// The calling form of an override method `H M::method(Node, uint32_t)`.
template <class Fn>
struct MethodForm;
template <class M, class R, class P>
struct MethodForm<R (M::*)(P, uint32_t)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
};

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

// The override method `kMethod` of M in method form (for a `frame::exact`
// row), its answer for a shared node kept as above. The node's handle and
// its copy here are two holders beside its parents.
template <auto kMethod>
frame::MutateResult once_per_state(typename once_detail::MethodForm<decltype(kMethod)>::Self& self,
                                   typename once_detail::MethodForm<decltype(kMethod)>::Node node,
                                   uint32_t kind) {
  const tvm_ffi::ObjectRef held = node;
  const auto rewrite = [&] {
    return frame::MutateResult::value(
        tvm_ffi::Any(tvm_ffi::ObjectRef((self.*kMethod)(std::move(node), kind))));
  };
  if (!once_detail::remembering(self)) return rewrite();
  return self.once.answer(
      self, tvm_ffi::AnyView(held), 3, kind, [&] { return self.state_version(); }, rewrite);
}

// What a kept default answer is when the hook does not handle the value:
// left to the framework (and not kept), or the framework default made here
// and kept (never in place).
enum class OnceUnhandled : uint8_t { kLeave, kFrameworkDefault };

namespace once_detail {
template <class M, frame::DefaultHook kFallback, OnceUnhandled kUnhandled>
[[gnu::noinline]] frame::MutateResult default_kept(frame::Mutator& mutator, tvm_ffi::AnyView value,
                                                   uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  if (!AnswersOf<M>::keeps(mutator, value, 1, kind)) return kFallback(mutator, value, kind);
  return self.once.answer(
      mutator, value, 1, kind, [&] { return self.state_version(); },
      [&] {
        frame::MutateResult answer = kFallback(mutator, value, kind);
        if (kUnhandled == OnceUnhandled::kFrameworkDefault && answer.is_not_handled()) {
          answer = frame::default_mutate(mutator, value, kind);
        }
        return answer;
      });
}
}  // namespace once_detail

// The default hook `kFallback` of M, its answer for a shared node kept as
// above.
template <class M, frame::DefaultHook kFallback, OnceUnhandled kUnhandled = OnceUnhandled::kLeave>
frame::MutateResult once_default(frame::Mutator& mutator, tvm_ffi::AnyView value, uint32_t kind) {
  if (once_detail::remembering(static_cast<M&>(mutator)) &&
      once_detail::AnswersOf<M>::may_keep(mutator, value, 1, kind)) {
    return once_detail::default_kept<M, kFallback, kUnhandled>(mutator, value, kind);
  }
  return kFallback(mutator, value, kind);
}

// `rewrite()`, an expression handle, as M's answer for `expr` met under
// `kind`, kept as the rows keep theirs (for M's own methods of expression
// kinds).
template <class M, class Rewrite>
frame::MutateResult expression_once(M& self, const tvm_ffi::ObjectRef& expr, uint32_t kind,
                                    Rewrite&& rewrite) {
  if (kind != 0 || !tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::Expr)) {
    return frame::MutateResult::value(tvm_ffi::Any(rewrite()));
  }
  return self.once.answer(
      self, tvm_ffi::AnyView(expr), 1, kind, [&] { return self.state_version(); },
      [&] { return frame::MutateResult::value(tvm_ffi::Any(rewrite())); });
}

// `rewrite()` of `value` with `answers`, kept for a shared expression
// rewritten under no definition-region kind while `version()` keeps its
// value (for a second set of answers beside the rows').
template <class Answers, class Version, class Rewrite>
frame::MutateResult rewrite_expression_once(Answers& answers, tvm_ffi::AnyView value, uint32_t kind,
                                            Version&& version, Rewrite&& rewrite) {
  if (kind != 0 || !tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr)) return rewrite();
  return answers.answer_any(value, version, rewrite);
}

// The shared objects a read-only walk went through (the frame's, memo.h).
using OnceVisits = frame::VisitMemo;

// A shared node walked again only under another state: kept when the walk
// left the state as it found it.
template <class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_per_state(tvm_ffi::extra::VisitContext<State>& ctx,
                                                  tvm_ffi::AnyView value, OnceVisits& once,
                                                  Version&& version) {
  return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, once, version);
}

// For a walk that may change the state but finds nothing new when repeated
// right after itself: a shared node is walked again only once the state
// moved on from where its last walk left it.
template <class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once_since(tvm_ffi::extra::VisitContext<State>& ctx,
                                              tvm_ffi::AnyView value, OnceVisits& once,
                                              Version&& version) {
  return frame::visit_once<frame::KeepWalk::kLeftState>(ctx, value, once, version);
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_SHARED_ONCE_H_
