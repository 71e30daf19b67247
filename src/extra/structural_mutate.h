// Copy-on-write rewriting of host object graphs: the mutation run.
//
// A run rewrites one root value with one driver (a pass's mutator, or the
// closure-chain mapper of `structural_map`). It hands the host a runtime
// mutator object ("ffi.StructuralMutator") whose callback table has four
// slots: `mutate` and `maybe_inplace_mutate` (map one value; the second
// permits in-place change of a uniquely held object), `var_remap_get` and
// `var_remap_set` (the run's variable remap). The host's `__s_mutate__` and
// `__s_maybe_inplace_mutate__` hooks rebuild a node by calling back through
// that table; a type without a hook is rebuilt from a shallow copy, field by
// field, and kept only when a field changed.
//
// The driver's state is in exactly one place at a time: exposed in the run
// object (only while a hook the library called runs, and at the root call),
// or lent to the one library callback at work. Runs nest on one thread: the
// thread's active run is saved and restored around each root call.
//
// Nothing is thrown across the table: failures travel as error values, and
// an exception that escapes a callback is kept in the run object and thrown
// again by the run once the host's frames have returned. Each object mapped
// (through a slot or `run_under_kind`) is one level of the stack guard; past
// the depth limit the level fails with the limit's RuntimeError.
#ifndef TALVEX_EXTRA_STRUCTURAL_MUTATE_H_
#define TALVEX_EXTRA_STRUCTURAL_MUTATE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "extra/mutate_result.h"
#include "extra/structural_common.h"
#include "extra/structural_var_remap.h"
#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

// ---------------------------------------------------------------- host-facing layout
// Slots 1 and 2, and the signature of a hook given as a C function:
// (mutator object, value) -> new value, the unchanged marker (index 13) or an
// "ffi.Error" (owned by the caller). The value is borrowed.
using MutateEntry = TVMFFIAny (*)(TVMFFIObjectHandle mutator, TVMFFIAny value);
using VarRemapGetEntry = TVMFFIAny (*)(TVMFFIObjectHandle mutator, TVMFFIAny key);
using VarRemapSetEntry = TVMFFIAny (*)(TVMFFIObjectHandle mutator, TVMFFIAny key, TVMFFIAny value);

struct MutatorCallbackTable {
  MutateEntry mutate;
  MutateEntry maybe_inplace_mutate;
  VarRemapGetEntry var_remap_get;
  VarRemapSetEntry var_remap_set;
};

// The run's variable-remap functions, given the driver's state: a lookup
// answers the recorded value, not handled (no record) or an error; a record
// answers null or the error.
using VarRemapGetFn = MutateResult (*)(void* state, AnyView key);
using VarRemapSetFn = ObjectRef (*)(void* state, AnyView key, const TVMFFIAny& value);

struct RuntimeStructuralMutatorObj {
  TVMFFIObject header;
  const MutatorCallbackTable* table;  // read by host hooks
  uint32_t def_region_kind;           // the kind of the value being mutated
  // Private to the library.
  void* state;   // the driver's state while exposed; null while lent and after the run
  void* driver;  // the driver's state for the whole run; null once it has ended
  uint64_t owner_thread;
  VarRemapGetFn var_remap_get;
  VarRemapSetFn var_remap_set;
  int64_t remap_borrow;  // 0 free, n > 0 lookups, -1 a record in progress
  StructuralVarRemap var_remap;
  std::exception_ptr caught_failure;

  // The host's index of "ffi.StructuralMutator", asked at the first run; a
  // failed lookup is asked again by the next run.
  static int32_t type_index();
};
static_assert(offsetof(RuntimeStructuralMutatorObj, table) == 24);
static_assert(offsetof(RuntimeStructuralMutatorObj, def_region_kind) == 32);

// ---------------------------------------------------------------- runs
// Rewrites `root` (consumed) with the driver whose state is `state` behind
// `table`. Returns the new root, or the root itself when nothing changed; a
// failure is thrown as tvm_ffi::Error (the error object, context included),
// an exception a callback threw is thrown again as it was.
Any run_structural_mutator_with_context(Any root, void* state, VarRemapGetFn var_remap_get,
                                        VarRemapSetFn var_remap_set,
                                        const MutatorCallbackTable* table);

// The thread's innermost run; null with `failure` set outside any run.
// These throw only when the host cannot make an error object.
RuntimeStructuralMutatorObj* active_mutator(MutateResult& failure);
// Admits a callback on `mutator` and takes the driver's state out of it; null
// with `failure` set when refused (nothing is taken then).
void* take_runtime_context(RuntimeStructuralMutatorObj* mutator, MutateResult& failure);
// The kind stored in a run object, or false with `failure` set.
bool def_region_from_raw(uint32_t raw, MutateResult& failure);

// In-place change of `value` is permitted when the caller's flag is set and
// the value is an object held by exactly one strong reference.
struct Permit {
  static bool inplace_mode(bool flag, AnyView value) noexcept {
    return flag && value.type_index() >= kTVMFFIStaticObjectBegin && value.raw().v_obj != nullptr &&
           strong_count(value.raw().v_obj) == 1;
  }
};
struct InplaceMode {
  static bool permit_if_unique(bool flag, AnyView value) noexcept {
    return Permit::inplace_mode(flag, value);
  }
};

// ---------------------------------------------------------------- values and errors
// An owned copy of a borrowed value: plain values bit for bit, objects with a
// new reference, other views converted by the host.
MutateResult owned_from_raw(AnyView value);
// A raw result with the unchanged marker turned into an owned copy of `input`.
MutateResult resolve_result(MutateResult raw, AnyView input);
// The refusal of a callback on an object that is not the thread's active run.
ObjectRef inactive_mutator_error(const RuntimeStructuralMutatorObj* mutator);
// Keeps a callback's exception in the run object (dropping an earlier one)
// and answers the RuntimeError `message`.
ObjectRef mutation_failure_result(RuntimeStructuralMutatorObj* mutator,
                                  std::exception_ptr exception,
                                  std::string_view message = "panic in structural mutator callback");
// Map-phase error context: an object value is recorded in the error's
// failing path and gains the line "[native structural map] object `KEY`";
// other values leave the error as it is.
ObjectRef with_value_context(ObjectRef error, AnyView value);
MutateResult with_value_context(MutateResult result, AnyView value);
// The line "[native structural map] DETAIL" alone.
MutateResult with_error_context(MutateResult result, std::string_view detail);

// ---------------------------------------------------------------- variable remap
// The remap functions of pass mutators: the active run's own remap, for the
// run whose driver is `state`, under the remap's borrow counter.
MutateResult runtime_var_remap_get(void* state, AnyView key);
ObjectRef runtime_var_remap_set(void* state, AnyView key, const TVMFFIAny& value);

// ---------------------------------------------------------------- slots
// What slots 1 and 2 of a driver type run once the callback is admitted: the
// value under the run object's kind, with the slot's in-place flag (set only
// by slot 2, for an object held by one strong reference).
using EntryStep = MutateResult (*)(void* state, AnyView value, uint32_t kind, bool inplace);

// Runs `step` for `value` with `kind` made the active run's kind for the
// call (a stored 1 stays and is passed on instead); outside a run, the error
// of `active_mutator`.
MutateResult run_under_kind(void* state, AnyView value, uint32_t kind, bool inplace,
                            EntryStep step);

namespace detail {
TVMFFIAny mutate_entry(TVMFFIObjectHandle self, TVMFFIAny value, bool inplace_slot,
                       EntryStep step) noexcept;
}  // namespace detail

TVMFFIAny table_var_remap_get(TVMFFIObjectHandle self, TVMFFIAny key) noexcept;
TVMFFIAny table_var_remap_set(TVMFFIObjectHandle self, TVMFFIAny key, TVMFFIAny value) noexcept;

template <EntryStep kStep>
TVMFFIAny table_mutate(TVMFFIObjectHandle self, TVMFFIAny value) noexcept {
  return detail::mutate_entry(self, value, false, kStep);
}
template <EntryStep kStep>
TVMFFIAny table_maybe_inplace_mutate(TVMFFIObjectHandle self, TVMFFIAny value) noexcept {
  return detail::mutate_entry(self, value, true, kStep);
}
// The table of a driver type whose slots run `kStep`.
template <EntryStep kStep>
inline constexpr MutatorCallbackTable kMutatorTable{&table_mutate<kStep>,
                                                    &table_maybe_inplace_mutate<kStep>,
                                                    &table_var_remap_get, &table_var_remap_set};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_MUTATE_H_
