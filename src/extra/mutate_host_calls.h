// The host calls the default mutation path rests on: the type-attribute
// columns of the mutation hooks, calling a hook, the shallow copy of an
// object and the setter of a reflected field.
#ifndef TALVEX_EXTRA_MUTATE_HOST_CALLS_H_
#define TALVEX_EXTRA_MUTATE_HOST_CALLS_H_

#include <cstdint>

#include "extra/structural_mutate.h"

namespace tvm_ffi::extra {

inline constinit const TypeAttrColumn kStructuralMutateColumn{"__s_mutate__"};
inline constinit const TypeAttrColumn kStructuralMaybeInplaceMutateColumn{
    "__s_maybe_inplace_mutate__"};
inline constinit const TypeAttrColumn kShallowCopyColumn{"__ffi_shallow_copy__"};

inline const TVMFFITypeAttrColumn* structural_mutate_column() noexcept {
  return kStructuralMutateColumn.column();
}
inline const TVMFFITypeAttrColumn* structural_maybe_inplace_mutate_column() noexcept {
  return kStructuralMaybeInplaceMutateColumn.column();
}

// Calls a hook (an "ffi.Function" or an opaque C function pointer) with the
// run object and the value, the object's kind set to `kind` for the call (a
// stored 1 stays). Its answer: a value, unchanged, or an error.
MutateResult call_structural_mutate_hook(RuntimeStructuralMutatorObj* mutator, AnyView value,
                                         uint32_t kind, const TVMFFIAny& entry);
// A distinct object of the value's type made by the type's
// "__ffi_shallow_copy__" function, or an error.
MutateResult shallow_copy(AnyView value);
// The two halves of `shallow_copy`: the type's function (borrowed from the
// column; answers unchanged, or the error of a type without a usable one),
// and its call on `value`.
MutateResult shallow_copy_function(int32_t type_index, TVMFFIObject*& function);
// The type's function when it has a usable one, read inline (every rebuilt
// node asks); null otherwise, and `shallow_copy_function` tells why.
inline TVMFFIObject* usable_shallow_copy_function(int32_t type_index) noexcept {
  const TVMFFIAny* entry = kShallowCopyColumn.cell(type_index);
  return entry != nullptr && entry->type_index == kTVMFFIFunction ? entry->v_obj : nullptr;
}
MutateResult call_shallow_copy(TVMFFIObject* function, AnyView value);
// Writes `value` into the field at `field_addr` through the record's setter;
// null on success, else the error.
ObjectRef call_field_setter(const TVMFFIFieldInfo& field, void* field_addr, AnyView value);
// "native structural map: unregistered type index N".
ObjectRef unregistered_type_error(int32_t type_index);

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_MUTATE_HOST_CALLS_H_
