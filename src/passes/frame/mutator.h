// The mutator dispatch frame: how a pass's mutator type meets a mutation run.
//
// A mutator type derives from `Mutator`, holds the pass's state, and names
// its `MutatorType`: the node kinds it overrides, in order, each with its
// kind test and per-node method, and its default hook for every other value.
//
//   struct Renamer : frame::Mutator {
//     Renamer() : Mutator(kType) {}
//     static const frame::MutatorType kType;
//     ir::Expr mutate_variable(ir::Var var);                       // no kind
//     vura::Stmt mutate_loop(vura::For loop, uint32_t kind);      // common form
//   };
//   constexpr frame::Override kRenamerOverrides[] = {
//       frame::subtype<&Renamer::mutate_variable>,  // "ir.Var" and derived kinds
//       frame::exact<&Renamer::mutate_loop>,        // "vura.For" only
//   };
//   const frame::MutatorType Renamer::kType{kRenamerOverrides, &some_default_hook};
//
//   Renamer renamer;
//   tvm_ffi::Any rewritten = frame::run(renamer, tvm_ffi::Any(body));
//
// A per-node method takes its node as an owned handle (`T`) or borrowed
// (`const T&`), with or without the definition-region kind in force, and
// answers a handle (throwing tvm_ffi::Error to fail) or a MutateResult. It
// may also be a free function taking the mutator first. The node kind comes
// from the handle type. Methods rewrite children with `mutate` or
// `mutate_to<H>`, so the traversal is the nesting of these calls.
//
// A mutator type whose answer for a shared node depends only on the node,
// the kind and a state it versions declares so in its `MutatorType` (memo.h),
// and the frame keeps the answer for each shared expression and statement.
//
// Everything else is written once, in dispatch.cc, against `Mutator&`: the
// override walk, the default hook, the framework default, the memo, the
// run's definition-region kind and the error context. Defaults shared by all passes
// are plain functions of `Mutator&` as well.
#ifndef TALVEX_PASSES_FRAME_MUTATOR_H_
#define TALVEX_PASSES_FRAME_MUTATOR_H_

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "extra/meeting.h"
#include "extra/mutate_result.h"
#include "ffi/any.h"
#include "passes/frame/memo.h"
#include "tvm/ir/node.h"

namespace passes::frame {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::MutateResult;

class Mutator;

// How an override recognises its node kind: the value's type index equals
// the kind's, or (subtype) the value's type derives from the kind.
enum class KindTest : uint8_t { kExact, kSubtype };

// A per-node method as the dispatch calls it: the node borrowed (the method
// adapter takes the one reference the method receives) and the kind in force.
using OverrideFn = MutateResult (*)(Mutator& mutator, AnyView node, uint32_t kind);

// One row of a mutator type's override table.
struct Override {
  tvm::ir::Kind kind;
  KindTest test;
  OverrideFn method;
  RowMemo memo = RowMemo::kKept;  // whether the type's memo keeps its answers (memo.h)
};

// The mutator type's answer for a value no override takes: a value,
// unchanged, an error, or not handled (the framework default then runs).
using DefaultHook = MutateResult (*)(Mutator& mutator, AnyView value, uint32_t kind);

// How the expressions inside a tile layout are rewritten for this mutator
// type: in the active run, or each in a mutation run of its own.
enum class ValueRewrite : uint8_t { kInRun, kNestedRun };

struct MutatorType {
  std::span<const Override> overrides;  // tried in order; the first match wins
  DefaultHook default_hook = nullptr;   // null: straight to the framework default
  ValueRewrite value_rewrite = ValueRewrite::kInRun;
  // Which answers for shared nodes the frame keeps, under which state
  // (memo.h): none by default.
  Memo memo = kPerOccurrence;
};

// The base of every pass mutator: it carries the mutator's type, so that the
// dispatch needs no per-type code.
class Mutator {
 public:
  const MutatorType& type() const noexcept { return *type_; }
  // The row of the type's override table that takes values of `type_index`
  // (-1: none), looked up once per type index and mutator.
  int32_t override_row(int32_t type_index);

  // The frame's memo of this mutator (memo.h): its kept answers, made at
  // the first shared node met, the version of a state-free type's runs (a
  // new one at each run and at each record in the run's remap), and the
  // `MeetAgainScope`s open. A copy starts with none.
  struct MemoState {
    MemoTablePtr table;
    uint64_t free_version = 0;
    uint64_t next_free_version = 0;
    uint32_t meets_again = 0;
  };
  MemoState& memo_state() noexcept { return memo_; }
  // The thread's meeting (extra/meeting.h), looked up once per run.
  tvm_ffi::extra::detail::Meeting* thread_meeting() const noexcept {
    return thread_meeting_ != nullptr ? thread_meeting_ : tvm_ffi::extra::this_thread_meeting();
  }
  void set_thread_meeting(tvm_ffi::extra::detail::Meeting* meeting) noexcept { thread_meeting_ = meeting; }
  // The same, or null outside a run (for tests that must not look it up).
  tvm_ffi::extra::detail::Meeting* run_meeting() const noexcept { return thread_meeting_; }

 protected:
  explicit Mutator(const MutatorType& type) noexcept : type_(&type) {}
  Mutator(const Mutator& other) : type_(other.type_), override_rows_(other.override_rows_) {}
  Mutator& operator=(const Mutator& other) {
    type_ = other.type_;
    override_rows_ = other.override_rows_;
    memo_.table.reset();  // made for another state
    return *this;
  }
  ~Mutator() = default;

 private:
  const MutatorType* type_;
  std::vector<int16_t> override_rows_;  // by type index; kUnknownRow until looked up
  MemoState memo_;
  tvm_ffi::extra::detail::Meeting* thread_meeting_ = nullptr;
};

// ---------------------------------------------------------------- provided operations
// Rewrites `root` (consumed) in a mutation run of its own with `mutator`
// (runs nest: an outer run stays intact). Returns the new root, or the root
// itself when nothing changed; a failure is thrown as tvm_ffi::Error.
Any run(Mutator& mutator, Any root);

// The mutator's rewrite of `value` under definition-region kind `kind`
// (kind 1 already in force stays): its override, else its default hook,
// else the framework default. Unchanged comes back as the value itself;
// errors carry the value's context. Needs an active run on the thread.
MutateResult mutate(Mutator& mutator, AnyView value, uint32_t kind);
// The framework default alone (host hook or reflected-field rebuild, the
// children still dispatched), never in place.
MutateResult default_mutate(Mutator& mutator, AnyView value, uint32_t kind);
// The framework default, in place when requested and `value` is an object
// held by one strong reference; the answer is raw (unchanged not resolved).
MutateResult user_default_mutate(Mutator& mutator, AnyView value, uint32_t kind,
                                 bool inplace_request);

// The value of a result; its error thrown as tvm_ffi::Error.
Any value_or_throw(MutateResult result);

// `mutate` converted back to H: the conversion's TypeError for an answer of
// another kind; errors thrown.
template <class H>
H mutate_to(Mutator& mutator, AnyView value, uint32_t kind) {
  return tvm_ffi::convert<H>(value_or_throw(mutate(mutator, value, kind)).view());
}
template <class H>
H default_mutate_to(Mutator& mutator, AnyView value, uint32_t kind) {
  return tvm_ffi::convert<H>(value_or_throw(default_mutate(mutator, value, kind)).view());
}

// ---------------------------------------------------------------- override rows
namespace detail {

// The calling form of a per-node method, read from its signature.
template <class Fn>
struct MethodForm;

template <class M, class R, class P, bool kNoexcept>
struct MethodForm<R (M::*)(P, uint32_t) noexcept(kNoexcept)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
  static constexpr bool kWithKind = true;
};
template <class M, class R, class P, bool kNoexcept>
struct MethodForm<R (M::*)(P) noexcept(kNoexcept)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
  static constexpr bool kWithKind = false;
};
template <class M, class R, class P, bool kNoexcept>
struct MethodForm<R (*)(M&, P, uint32_t) noexcept(kNoexcept)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
  static constexpr bool kWithKind = true;
};
template <class M, class R, class P, bool kNoexcept>
struct MethodForm<R (*)(M&, P) noexcept(kNoexcept)> {
  using Self = M;
  using Node = std::remove_cvref_t<P>;
  static constexpr bool kWithKind = false;
};

inline MutateResult method_answer(MutateResult answer) noexcept { return answer; }
template <std::derived_from<tvm_ffi::ObjectRef> H>
MutateResult method_answer(H&& replacement) noexcept {
  return MutateResult::value(Any(tvm_ffi::ObjectRef(std::forward<H>(replacement))));
}

template <auto kMethod>
MutateResult call_method(Mutator& mutator, AnyView node, uint32_t kind) {
  using Form = MethodForm<decltype(kMethod)>;
  auto& self = static_cast<typename Form::Self&>(mutator);
  auto handle = Form::Node::unchecked(tvm_ffi::ObjectRef::borrow(node.object()));
  if constexpr (std::is_member_function_pointer_v<decltype(kMethod)>) {
    if constexpr (Form::kWithKind) {
      return method_answer((self.*kMethod)(std::move(handle), kind));
    } else {
      return method_answer((self.*kMethod)(std::move(handle)));
    }
  } else if constexpr (Form::kWithKind) {
    return method_answer(kMethod(self, std::move(handle), kind));
  } else {
    return method_answer(kMethod(self, std::move(handle)));
  }
}

template <auto kMethod>
inline constexpr tvm::ir::Kind kMethodKind = MethodForm<decltype(kMethod)>::Node::ContainerType::kKind;

}  // namespace detail

// The override of `kMethod`'s node kind by exact type index. Its answers
// for shared nodes are kept by the type's memo unless `kMemo` says
// `kEachMeeting`.
template <auto kMethod, RowMemo kMemo = RowMemo::kKept>
inline constexpr Override exact{detail::kMethodKind<kMethod>, KindTest::kExact,
                                &detail::call_method<kMethod>, kMemo};

// The override of `kMethod`'s node kind and every kind derived from it.
template <auto kMethod, RowMemo kMemo = RowMemo::kKept>
  requires(tvm::ir::kind_depth(detail::kMethodKind<kMethod>) != tvm::ir::kFinal)
inline constexpr Override subtype{detail::kMethodKind<kMethod>, KindTest::kSubtype,
                                  &detail::call_method<kMethod>, kMemo};

}  // namespace passes::frame

#endif  // TALVEX_PASSES_FRAME_MUTATOR_H_
