// The children of a visited value: the host's hook for its type, else its
// reflected fields level by level; and the operations through which
// callback-chain visitors drive them.
#include <string>

#include "extra/meeting.h"
#include "extra/type_plan.h"
#include "extra/visit_chain.h"

namespace tvm_ffi::extra {
namespace {

// Lends the run's state to a hook or a nested `visit` entry for one call.
class LendState {
 public:
  LendState(ActiveVisitorRecord* record, void* state) noexcept : record_(record) {
    record_->exposed_state = state;
  }
  LendState(const LendState&) = delete;
  LendState& operator=(const LendState&) = delete;
  // Goes back to null, not to a saved value: both users first pass checked_visitor_context, which
  // requires that the state is not lent out. As a destructor it also runs when the call throws.
  ~LendState() { record_->exposed_state = nullptr; }

 private:
  ActiveVisitorRecord* record_;
};

VisitOutcome visit_through_hook(AnyView value, void* state, uint32_t kind, const TVMFFIAny& entry) {
  VisitOutcome failure;
  RuntimeStructuralVisitorObj* visitor = active_structural_visitor(failure);
  if (visitor == nullptr) return failure;
  ActiveVisitorRecord* record = checked_visitor_context(visitor, state, failure);
  if (record == nullptr) return failure;
  // The hook runs host code, so the call works on a local copy instead of a reference into the
  // host's column.
  const TVMFFIAny entry_copy = entry;
  LendState lend(record, state);
  return call_structural_visit_hook(visitor, value, kind, entry_copy);
}

VisitOutcome visit_field(const ThreadParts& thread, TVMFFIObject* obj, const TypePlan& plan,
                         const TVMFFIFieldInfo& field, uint32_t field_kind, void* state,
                         ValueStep field_step) {
  TVMFFIAny slot;
  ObjectRef error;
  if (!read_planned_field(plan, obj, field, kVisitPhase, slot, error)) {
    return VisitOutcome::error(std::move(error));
  }
  if (slot.type_index == kTVMFFINone) return {};
  // Takes over the reference that the read produced, so the child stays alive during its visit and
  // is released on every return below.
  const Any value = Any::adopt(slot);
  const uint32_t kind = child_def_region(field_kind, field.flags);
  // The field and `value` hold the child: more holders, more parents.
  const MeetingScope meeting(thread.meeting, value.view().object(), 2);
  VisitOutcome outcome = guarded_level<VisitOutcome>(
      *thread.stack, value.view(), [&] { return field_step(state, value.view(), kind); });
  // The field name is built into a string only for errors; completed visits and interrupts leave
  // unchanged.
  if (!outcome.is_error()) return outcome;
  return with_error_context(std::move(outcome), "field `" + std::string(field_name(field)) + "`");
}

}  // namespace

VisitOutcome visit_children_raw(AnyView value, void* state, uint32_t kind, ValueStep field_step) {
  return detail::visit_children_given_hook(value, state, kind, field_step,
                                           kStructuralVisitColumn.entry(value.type_index()));
}

// A hook wins over the fields and is tried before the object test, so a type that is not an object
// can have one too. On the hook path neither `field_step` nor `thread` is used, because the hook
// reaches children through the visitor's table.
VisitOutcome detail::visit_children_given_hook(AnyView value, void* state, uint32_t kind,
                                               ValueStep field_step, const TVMFFIAny* hook,
                                               const ThreadParts* thread) {
  const int32_t type_index = value.type_index();
  if (hook != nullptr) return visit_through_hook(value, state, kind, *hook);
  // Values below this index hold no object, so they must leave before the plan lookup and
  // `value.object()`.
  if (type_index < kTVMFFIStaticObjectBegin) return {};
  const TypePlan* plan = type_plan(type_index);
  if (plan == nullptr) {
    return VisitOutcome::error(
        runtime_error("native visitor: unregistered type index " + std::to_string(type_index)));
  }
  const uint32_t field_kind = fields_def_region(*plan, kind);
  TVMFFIObject* obj = value.object();
  const ThreadParts parts = thread != nullptr ? *thread : this_thread_parts();
  // A nested visit may replace the plan of this same type; type_plan retires the old one instead
  // of freeing it, which keeps this loop valid. The first field that does not answer continue ends
  // the loop, and later fields are not visited.
  for (const TVMFFIFieldInfo* field : plan->fields) {
    VisitOutcome halt = visit_field(parts, obj, *plan, *field, field_kind, state, field_step);
    if (!halt.is_continue()) return halt;
  }
  return {};
}

VisitOutcome default_user_visit_children(void* driver, AnyView value, uint32_t kind,
                                         ValueStep field_step) {
  VisitOutcome outcome = visit_children_raw(value, driver, kind, field_step);
  if (!outcome.is_error()) return outcome;  // every visited value: no call on success
  return with_value_context(std::move(outcome), value);
}

// Goes through the visitor's table, not straight to the driver, so the state has to be lent first
// for the `visit` entry to find it. None completes even outside a run, as it is answered before
// the run is looked up.
VisitOutcome visit_raw(void* driver, AnyView value, uint32_t kind) {
  if (value.is_none()) return {};
  VisitOutcome failure;
  RuntimeStructuralVisitorObj* visitor = active_structural_visitor(failure);
  if (visitor == nullptr) return failure;
  ActiveVisitorRecord* record = checked_visitor_context(visitor, driver, failure);
  if (record == nullptr) return failure;
  LendState lend(record, driver);
  return call_visitor(visitor, value, kind);
}

VisitOutcome VisitContextBase::default_visit_children_raw(AnyView value, uint32_t kind) {
  if (value.is_none()) return {};
  // A recursive region cannot be left from inside: when this context's kind is recursive, a
  // callback asking for kDefRegionNone still gets kDefRegionRecursive.
  const uint32_t used = kind_ == kDefRegionRecursive ? kDefRegionRecursive : kind;
  VisitOutcome failure;
  RuntimeStructuralVisitorObj* visitor = active_structural_visitor(failure);
  if (visitor == nullptr) return failure;
  // The kind is also set on the visitor object for the length of the call, since chain_field_value
  // takes each field's kind from there after applying its own.
  ScopedDefRegion scoped(visitor->def_region_kind, used);
  return driver_.visit_children_raw(value, used);
}

namespace detail {

// Called when the thread has no active record, so the lookup is made only for the error it leaves
// in `failure`; its returned pointer is not needed.
VisitOutcome chain_field_refused(AnyView value) {
  VisitOutcome failure;
  active_structural_visitor(failure);
  return with_value_context(std::move(failure), value);
}

VisitOutcome descend_not_handled(void* driver, AnyView value, uint32_t kind, ValueStep field_step) {
  if (value.is_none()) return {};
  VisitOutcome failure;
  RuntimeStructuralVisitorObj* visitor = active_structural_visitor(failure);
  if (visitor == nullptr) return failure;
  ScopedDefRegion scoped(visitor->def_region_kind, kind);
  // Errors gain the value's context inside this call, while a missing run is returned above
  // without it.
  return default_user_visit_children(driver, value, kind, field_step);
}

}  // namespace detail
}  // namespace tvm_ffi::extra
