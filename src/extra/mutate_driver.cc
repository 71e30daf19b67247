#include "extra/mutate_driver.h"

#include <string>

#include "extra/meeting.h"
#include "extra/mutate_host_calls.h"
#include "extra/type_plan.h"
#include "support/inplace_changes.h"

namespace tvm_ffi::extra {
namespace {

// Exposes the driver's state to the host for one hook call, however the
// call ends.
class ExposeState {
 public:
  ExposeState(RuntimeStructuralMutatorObj* mutator, void* state) noexcept : mutator_(mutator) {
    mutator_->state = state;
  }
  ExposeState(const ExposeState&) = delete;
  ExposeState& operator=(const ExposeState&) = delete;
  ~ExposeState() { mutator_->state = nullptr; }

 private:
  RuntimeStructuralMutatorObj* mutator_;
};

// The active run when `driver` drives it and holds its state; null with
// `failure` set otherwise.
RuntimeStructuralMutatorObj* driving_run(const MutationDriver& driver, MutateResult& failure) {
  RuntimeStructuralMutatorObj* mutator = active_mutator(failure);
  if (mutator == nullptr) return nullptr;
  if (mutator->driver != driver.state) {
    failure = MutateResult::error(
        runtime_error("structural mutator helper called on a non-active mutator"));
    return nullptr;
  }
  if (mutator->state != nullptr) {
    failure = MutateResult::error(runtime_error("structural mutator driver context is already exposed"));
    return nullptr;
  }
  return mutator;
}

// The in-place hook for a uniquely held object when permitted and usable,
// else the plain hook; null when the type has neither.
const TVMFFIAny* select_hook(AnyView value, bool inplace) noexcept {
  if (Permit::inplace_mode(inplace, value)) {
    const TVMFFIAny* e = kStructuralMaybeInplaceMutateColumn.entry(value.type_index());
    if (e != nullptr && (e->type_index == kTVMFFIOpaquePtr || e->type_index == kTVMFFIFunction)) {
      support::note_inplace_change();
      return e;
    }
  }
  return kStructuralMutateColumn.entry(value.type_index());
}

MutateResult call_hook_exposed(RuntimeStructuralMutatorObj* mutator, void* state, AnyView value,
                               uint32_t kind, const TVMFFIAny& entry) {
  const TVMFFIAny entry_copy = entry;  // the column may grow while the hook runs
  ExposeState expose(mutator, state);
  return call_structural_mutate_hook(mutator, value, kind, entry_copy);
}

MutateResult null_object_error() {
  return MutateResult::error(
      runtime_error("native structural map: object-backed value has a null pointer"));
}

MutateResult with_field_context(MutateResult failure, const TVMFFIFieldInfo& field) {
  return with_error_context(std::move(failure), "field `" + std::string(field_name(field)) + "`");
}

// The rebuild of one object: the original, the type's copy function and the
// copy once made (unchanged until then).
struct LazyCopy {
  AnyView original;
  TVMFFIObject* copy_function;
  MutateResult copy;
};

// A field value read through its getter, owned for the field's step; the
// reference is dropped inline, as each field of each node pays it.
struct FieldValue {
  TVMFFIAny cell{};
  FieldValue() = default;
  FieldValue(const FieldValue&) = delete;
  FieldValue& operator=(const FieldValue&) = delete;
  ~FieldValue() {
    if (cell.type_index >= kTVMFFIStaticObjectBegin) dec_ref(cell.v_obj);
  }
};

// Maps one field of the original, writing a changed value into the copy
// (made here when it is the first change) through the field's setter; null,
// or the error with the field's context line.
ObjectRef map_reflected_field(const MutationDriver& driver, LazyCopy& copy, const TypePlan& plan,
                              const TVMFFIFieldInfo& field, uint32_t kind) {
  FieldValue old;
  ObjectRef error;
  if (!read_planned_field(plan, copy.original.object(), field, kMapPhase, old.cell, error)) return error;
  if (driver.plain_values_unchanged && is_plain_index(old.cell.type_index)) return ObjectRef();
  const AnyView value(old.cell);
  // The field and `old` hold the value, and so does the copy once made.
  const MeetingScope meeting(driver.thread_meeting != nullptr ? driver.thread_meeting : this_thread_meeting(),
                             value.object(), copy.copy.is_unchanged() ? 2 : 3);
  MutateResult mapped = driver.dispatch_field(driver.state, value, child_def_region(kind, field.flags));
  if (mapped.is_error()) return with_field_context(std::move(mapped), field).take_error();
  if (!mapped.is_value() || identical(mapped.raw(), old.cell)) return ObjectRef();
  if (copy.copy.is_unchanged()) {
    copy.copy = call_shallow_copy(copy.copy_function, copy.original);
    if (copy.copy.is_error()) return copy.copy.take_error();
  }
  void* addr = reinterpret_cast<char*>(copy.copy.raw().v_obj) + field.offset;
  if (ObjectRef failed = call_field_setter(field, addr, mapped.view())) {
    return with_field_context(MutateResult::error(std::move(failed)), field).take_error();
  }
  return ObjectRef();
}

// Rebuilds `value` (an object of the plan's type) copy-on-write: fields are
// read from `value`, and the type's shallow copy is made at the first field
// that changes. Answers the copy, or unchanged when no field changed (no
// copy is made then).
MutateResult map_reflected(const MutationDriver& driver, AnyView value, uint32_t kind,
                           const TypePlan& plan) {
  const uint32_t field_kind = fields_def_region(plan, kind);
  // A type without a usable copy function fails here, whether or not a field
  // changes; the copy itself is made only once one does.
  TVMFFIObject* copy_function = usable_shallow_copy_function(value.type_index());
  if (copy_function == nullptr) {
    MutateResult usable = shallow_copy_function(value.type_index(), copy_function);
    if (usable.is_error()) return usable;
  }
  LazyCopy copy{value, copy_function, MutateResult::unchanged()};
  for (const TVMFFIFieldInfo* field : plan.fields) {
    if (ObjectRef error = map_reflected_field(driver, copy, plan, *field, field_kind)) {
      return MutateResult::error(std::move(error));
    }
  }
  return std::move(copy.copy);
}

}  // namespace

MutateResult default_mutate_driver(const MutationDriver& driver, AnyView value, uint32_t kind,
                                   bool inplace) {
  MutateResult result = default_mutate_driver_impl(driver, value, kind, inplace);
  if (!result.is_error()) return result;  // every mapped value: no call on success
  return with_value_context(std::move(result), value);
}

MutateResult default_mutate_driver_impl(const MutationDriver& driver, AnyView value,
                                        uint32_t kind, bool inplace) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = driving_run(driver, failure);
  if (mutator == nullptr) return failure;
  if (const TVMFFIAny* hook = select_hook(value, inplace)) {
    return call_hook_exposed(mutator, driver.state, value, kind, *hook);
  }
  const int32_t type_index = value.type_index();
  if (type_index < kTVMFFIStaticObjectBegin) return owned_from_raw(value);
  if (value.raw().v_obj == nullptr) return null_object_error();
  const TypePlan* plan = type_plan(type_index);
  if (plan == nullptr) return MutateResult::error(unregistered_type_error(type_index));
  const int32_t skind = plan->structural_kind;
  const bool free_var = skind == kTVMFFISEqHashKindFreeVar;
  if (!free_var && skind != kTVMFFISEqHashKindDAGNode) return map_reflected(driver, value, kind, *plan);

  MutateResult recorded = mutator->var_remap_get(mutator->driver, value);
  if (recorded.is_error()) return recorded;
  if (recorded.is_value() && recorded.raw().type_index != kTVMFFINone) {
    return MutateResult::from_raw(recorded.take_value().release());
  }
  // A variable used before any definition of it is left alone.
  if (free_var && kind == kDefRegionNone) return MutateResult::unchanged();
  MutateResult result = map_reflected(driver, value, kind, *plan);
  if (result.is_error()) return result;
  if (!free_var || kind == kDefRegionRecursive || !result.is_unchanged()) {
    TVMFFIAny record = result.is_unchanged() ? MutateResult::unchanged().into_raw() : result.raw();
    if (ObjectRef error = mutator->var_remap_set(mutator->driver, value, record)) {
      return MutateResult::error(std::move(error));
    }
  }
  return result;
}

MutateResult call_registered_hook(const MutationDriver& driver, AnyView value, uint32_t kind,
                                  bool inplace) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = driving_run(driver, failure);
  if (mutator == nullptr) return failure;
  const TVMFFIAny* hook = select_hook(value, inplace);
  if (hook == nullptr) return MutateResult::not_handled();
  return call_hook_exposed(mutator, driver.state, value, kind, *hook);
}

}  // namespace tvm_ffi::extra
