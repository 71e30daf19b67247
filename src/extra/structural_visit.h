// Read-only structural traversal of host object graphs.
//
// A run visits one root value. It hands the host a runtime visitor object
// ("ffi.StructuralVisitor") whose callback table holds the `visit` entry, and
// publishes itself in a thread-local slot, so that the host's `__s_visit__`
// hooks can visit a node's children by calling back through the table. A
// type without a hook is traversed through its reflected fields. Two kinds of
// visitors run:
//   - walkers (dispatch.h): one decision per value, carried out in pre-order
//     or post-order by `structural_walk` / `run_structural_visitor`;
//   - callback-chain visitors (visit_chain.h): `structural_visit` offers each
//     value to an ordered chain of typed callbacks.
// A run answers "completed" (nullopt), an interrupt with its payload, or
// throws the run's error (with the failing path in its extra context and one
// backtrace line per level). An exception that a callback throws never
// crosses the host's frames: it is kept in the run object and thrown again
// when the run ends. Each object visited (through the `visit` entry or a
// field step) is one level of the stack guard; past the depth limit the
// level fails like any other, with the limit's RuntimeError.
#ifndef TALVEX_EXTRA_STRUCTURAL_VISIT_H_
#define TALVEX_EXTRA_STRUCTURAL_VISIT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "extra/dispatch.h"
#include "extra/meeting.h"
#include "extra/structural_common.h"
#include "extra/visit_outcome.h"
#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

// ---------------------------------------------------------------- host-facing layout
// The `visit` entry, and the signature of a host hook given as a C function:
// (visitor object, value) -> None, an "ffi.VisitInterrupt" or an "ffi.Error"
// (owned by the caller). The value is borrowed.
using VisitEntry = TVMFFIAny (*)(TVMFFIObjectHandle visitor, TVMFFIAny value);

struct VisitorCallbackTable {
  VisitEntry visit;
};

struct RuntimeStructuralVisitorObj {
  TVMFFIObject header;
  const VisitorCallbackTable* table;  // read by host hooks
  uint32_t def_region_kind;           // the kind of the value being visited
  // Private to the library.
  void* state;  // the run's visitor or walker; null once the run has ended
  uint64_t owner_thread;
  std::exception_ptr caught;

  // The host's index of "ffi.StructuralVisitor", asked once per process.
  static int32_t type_index();
};
static_assert(offsetof(RuntimeStructuralVisitorObj, table) == 24);
static_assert(offsetof(RuntimeStructuralVisitorObj, def_region_kind) == 32);

// "ffi.VisitInterrupt", a fixed index that is never looked up.
inline constexpr int32_t kVisitInterruptIndex = kTVMFFIVisitInterrupt;
struct RuntimeVisitInterruptObj {
  TVMFFIObject header;
  TVMFFIAny payload;  // owned
};
static_assert(sizeof(RuntimeVisitInterruptObj) == 40);

// The innermost run of a thread; lives in the run's frame.
struct ActiveVisitorRecord {
  RuntimeStructuralVisitorObj* visitor;
  void* exposed_state;   // lent to the next `visit` entry; null while held
  void* state_identity;  // the state the run started with
};

ActiveVisitorRecord* active_visitor_record() noexcept;

// ---------------------------------------------------------------- runs
// The core of every run: visits `root` (None completes at once) with `state`
// behind `table`. A callback's exception is thrown again here.
VisitOutcome run_structural_visitor(AnyView root, void* state, const VisitorCallbackTable* table);
// Completed -> nullopt, interrupted -> the interrupt; an error is thrown as
// tvm_ffi::Error (the error object itself, context included).
std::optional<VisitInterrupt> into_run_result(VisitOutcome outcome);

// ---------------------------------------------------------------- framework operations
// The visitor of the thread's innermost run; null with `failure` set outside
// any run.
RuntimeStructuralVisitorObj* active_structural_visitor(VisitOutcome& failure);
// The active record when `visitor` is the active one, `identity` its state and
// the state not lent out; null with `failure` set otherwise.
ActiveVisitorRecord* checked_visitor_context(RuntimeStructuralVisitorObj* visitor, void* identity,
                                             VisitOutcome& failure);
// Visits one value through the visitor's table under `kind`.
VisitOutcome call_visitor(RuntimeStructuralVisitorObj* visitor, AnyView value, uint32_t kind);
// The outcome of a `visit` entry's or hook's result, which it takes over.
VisitOutcome visit_result_from_any(Any result);
// Keeps a callback's exception in the visitor object (dropping an earlier
// one) and answers the RuntimeError "panic in structural visitor callback".
ObjectRef visit_panic_result(RuntimeStructuralVisitorObj* visitor, std::exception_ptr exception);
// `what` is "callback" or "helper".
ObjectRef inactive_structural_visitor_error(RuntimeStructuralVisitorObj* visitor,
                                            std::string_view what);

// The host's `__s_visit__` column.
inline constinit const TypeAttrColumn kStructuralVisitColumn{"__s_visit__"};
inline bool has_registered_visit_hook(int32_t type_index) noexcept {
  return kStructuralVisitColumn.entry(type_index) != nullptr;
}
// Calls a hook (an "ffi.Function" or an opaque C function pointer) with the
// visitor and the value, the object's kind set to `kind` for the call.
VisitOutcome call_structural_visit_hook(RuntimeStructuralVisitorObj* visitor, AnyView value,
                                        uint32_t kind, const TVMFFIAny& entry);

// Error context of the visiting side: an error gains the failing path and
// the line "[native structural visit] object `KEY`" (objects only);
// interrupts pass unchanged.
VisitOutcome with_value_context(VisitOutcome halt, AnyView value);
VisitOutcome with_error_context(VisitOutcome halt, std::string_view detail);

// ---------------------------------------------------------------- children
// One value visited by a visitor's own step, with the value's context already
// added to its errors. `state` is the run's state (a walker, or the
// callback-chain visitor that drives the run).
using ValueStep = VisitOutcome (*)(void* state, AnyView value, uint32_t kind);

// The children of `value` under `kind`: the type's hook when it has one,
// else its reflected fields, each field value through `field_step`. A halt
// leaves without the value's own context.
VisitOutcome visit_children_raw(AnyView value, void* state, uint32_t kind, ValueStep field_step);
// The same for callback-chain visitors; every halt gains the value's context.
VisitOutcome default_user_visit_children(void* driver, AnyView value, uint32_t kind,
                                         ValueStep field_step);
// Visits `value` through the active run's table, lending it `driver`.
VisitOutcome visit_raw(void* driver, AnyView value, uint32_t kind);

// What a walk reads of the calling thread at every value: its meeting
// (extra/meeting.h) and its stack as the guard sees it.
struct ThreadParts {
  detail::Meeting* meeting;
  support::detail::ThreadStack* stack;
};
inline ThreadParts this_thread_parts() noexcept {
  return ThreadParts{this_thread_meeting(), &support::this_thread_stack()};
}

namespace detail {

// visit_children_raw given the value's hook entry (null: none); `thread`,
// when given, is the calling thread's (this_thread_parts).
VisitOutcome visit_children_given_hook(AnyView value, void* state, uint32_t kind,
                                       ValueStep field_step, const TVMFFIAny* hook,
                                       const ThreadParts* thread = nullptr);

// The `visit` entry's checks, state lending and result; `step` visits.
TVMFFIAny visit_entry(TVMFFIObjectHandle self, TVMFFIAny value, ValueStep step) noexcept;
// Carries out a decision that does not descend.
VisitOutcome finish_walk_decision(WalkDecision decision, AnyView value);

// A pre-order walker may also be told when the children of a value it let
// descend have all been visited: `after_children(value)`.
template <class W>
concept AfterChildren = requires(W& w, AnyView v) { w.after_children(v); };

// A walker may hold the walking thread's parts (`const ThreadParts* thread`,
// this_thread_parts as the walk starts), so that its walk looks them up
// once instead of at every value.
template <class W>
concept HoldsThreadParts = requires(W& w) { { w.thread } -> std::convertible_to<const ThreadParts*>; };

template <WalkDispatch W, bool kPostOrder>
VisitOutcome walk_value(void* state, AnyView value, uint32_t kind) {
  W& walker = *static_cast<W*>(state);
  const TVMFFIAny* hook = kStructuralVisitColumn.entry(value.type_index());
  const bool may_have_children = value.is_object() || hook != nullptr;
  if constexpr (!kPostOrder) {
    WalkDecision decision = walker.dispatch_walk(value, kind);
    if (decision.step() == WalkStep::kSkipChildren) return {};  // the usual answer, settled here
    if (decision.step() != WalkStep::kDescend && decision.step() != WalkStep::kNotHandled) {
      return finish_walk_decision(std::move(decision), value);
    }
  }
  if (may_have_children) {
    const ThreadParts* thread = nullptr;
    if constexpr (HoldsThreadParts<W>) thread = walker.thread;
    VisitOutcome children =
        visit_children_given_hook(value, state, kind, &walk_value<W, kPostOrder>, hook, thread);
    if (!children.is_continue()) return with_value_context(std::move(children), value);
  }
  if constexpr (kPostOrder) {
    WalkDecision decision = walker.dispatch_walk(value, kind);
    if (decision.step() == WalkStep::kSkipChildren || decision.step() == WalkStep::kDescend) return {};
    return finish_walk_decision(std::move(decision), value);
  } else if constexpr (AfterChildren<W>) {
    walker.after_children(value);
  }
  return {};
}

template <WalkDispatch W, bool kPostOrder>
TVMFFIAny walk_entry(TVMFFIObjectHandle self, TVMFFIAny value) noexcept {
  return visit_entry(self, value, &walk_value<W, kPostOrder>);
}

template <WalkDispatch W, bool kPostOrder>
inline constexpr VisitorCallbackTable kWalkTable{&walk_entry<W, kPostOrder>};

}  // namespace detail

// The tables of a walker type: its decision before (pre-order) or after
// (post-order) the children of each value.
template <WalkDispatch W>
const VisitorCallbackTable* pre_order_table() noexcept {
  return &detail::kWalkTable<W, false>;
}
template <WalkDispatch W>
const VisitorCallbackTable* post_order_table() noexcept {
  return &detail::kWalkTable<W, true>;
}

// Walks `root` with a copy of `walker` (walkers hold references to what they
// fill).
template <WalkDispatch W>
std::optional<VisitInterrupt> structural_walk(const ObjectRef& root, const W& walker,
                                              bool post_order) {
  W run_copy = walker;
  return into_run_result(run_structural_visitor(
      AnyView(root), &run_copy, post_order ? post_order_table<W>() : pre_order_table<W>()));
}

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_VISIT_H_
