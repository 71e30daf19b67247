// The dispatch of every pass mutator, written once against `Mutator&`: the
// override walk, the default hook and the framework default, under the
// run's definition-region kind, with the value's error context and the
// unchanged marker resolved. All mutator types share one callback table, the
// run's state being the `Mutator` itself.
#include "passes/frame/mutator.h"

#include "extra/mutate_driver.h"
#include "extra/structural_mutate.h"
#include "ffi/error.h"
#include "tvm/ir/type_index.h"

namespace passes::frame {
namespace {

namespace extra = tvm_ffi::extra;

bool matches(const Override& row, int32_t value_index) {
  if (value_index == tvm::ir::type_index(row.kind)) return true;
  return row.test == KindTest::kSubtype && tvm::ir::is_kind(value_index, row.kind);
}

const Override* first_match(const MutatorType& type, int32_t value_index) {
  for (const Override& row : type.overrides) {
    if (matches(row, value_index)) return &row;
  }
  return nullptr;
}

MutateResult dispatch(Mutator& mutator, AnyView value, uint32_t kind, bool inplace);

// The slots' step and the reflected-field step of every mutator type; the
// run's state is the `Mutator*`.
MutateResult entry_step(void* state, AnyView value, uint32_t kind, bool inplace) {
  return dispatch(*static_cast<Mutator*>(state), value, kind, inplace);
}

MutateResult field_step(void* state, AnyView value, uint32_t kind) {
  return extra::run_under_kind(state, value, kind, false, &entry_step);
}

constexpr const extra::MutatorCallbackTable* kCallbackTable = &extra::kMutatorTable<&entry_step>;

void* state_of(Mutator& mutator) noexcept { return static_cast<void*>(&mutator); }

// The override's or the default hook's answer; not handled when neither
// takes the value. Errors thrown by methods and kind lookups become values.
MutateResult mutator_answer(Mutator& mutator, AnyView value, uint32_t kind) {
  const MutatorType& type = mutator.type();
  try {
    if (const Override* row = first_match(type, value.type_index())) {
      return row->method(mutator, value, kind);
    }
    if (type.default_hook != nullptr) return type.default_hook(mutator, value, kind);
  } catch (const tvm_ffi::Error& e) {
    return MutateResult::error(e.to_object());
  }
  return MutateResult::not_handled();
}

// One level of every pass walk: the value under the kind in force, answered
// raw (unchanged not resolved). Every way in (`run_under_kind`, the callback
// table's entries) is already a guarded level of the stack guard.
MutateResult dispatch(Mutator& mutator, AnyView value, uint32_t kind, bool inplace) {
  if (extra::is_null_object(value)) return extra::owned_from_raw(value);  // its refusal
  MutateResult answer = mutator_answer(mutator, value, kind);
  if (answer.is_not_handled()) answer = user_default_mutate(mutator, value, kind, inplace);
  return extra::with_value_context(std::move(answer), value);
}

}  // namespace

Any run(Mutator& mutator, Any root) {
  return extra::run_structural_mutator_with_context(std::move(root), state_of(mutator),
                                                    &extra::runtime_var_remap_get,
                                                    &extra::runtime_var_remap_set, kCallbackTable);
}

MutateResult mutate(Mutator& mutator, AnyView value, uint32_t kind) {
  return extra::resolve_result(
      extra::run_under_kind(state_of(mutator), value, kind, false, &entry_step), value);
}

MutateResult default_mutate(Mutator& mutator, AnyView value, uint32_t kind) {
  return extra::resolve_result(user_default_mutate(mutator, value, kind, false), value);
}

MutateResult user_default_mutate(Mutator& mutator, AnyView value, uint32_t kind,
                                 bool inplace_request) {
  MutateResult failure = MutateResult::unchanged();
  extra::RuntimeStructuralMutatorObj* active = extra::active_mutator(failure);
  if (active == nullptr) return extra::with_value_context(std::move(failure), value);
  extra::ScopedDefRegion scoped(active->def_region_kind, kind);
  const extra::MutationDriver driver{state_of(mutator), &field_step};
  return extra::with_value_context(
      extra::default_mutate_driver(driver, value, active->def_region_kind,
                                   extra::Permit::inplace_mode(inplace_request, value)),
      value);
}

Any value_or_throw(MutateResult result) {
  if (result.is_error()) throw tvm_ffi::Error::from_object(result.take_error());
  return result.take_value();
}

}  // namespace passes::frame
