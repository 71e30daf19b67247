// Storage of node fields by kind: reflected getters and setters, and the
// reference work a deleter or a shallow copy does on each field.
#ifndef TALVEX_TESTHOST_FIELD_ACCESS_H_
#define TALVEX_TESTHOST_FIELD_ACCESS_H_

#include "field_types.h"
#include "node_rows.h"

namespace testhost {

// Converts a borrowed value to a field's storage and stores it at `addr`,
// releasing what was there; throws ffi_host::Error.
using FieldStore = void (*)(void* addr, const TVMFFIAny& value);

struct FieldKindInfo {
  int64_t size;
  int64_t alignment;
  int32_t static_type_index;  // the type hint serialisation reads
  TVMFFIFieldGetter getter;
  FieldStore store;
  TVMFFIFieldSetter setter;  // the store as the ABI calls it, without a type check
};

const FieldKindInfo& KindInfo(FieldKind kind);
// The setter of one registered field: it refuses a value that the field's
// declared type does not accept with a TypeError naming the node's kind, the
// field and the kind found, and stores any other as the field's storage kind
// does. `name` and `type` must live for the process.
TVMFFIFieldSetter TypedFieldSetter(const char* name, int32_t offset, FieldKind kind,
                                   const DeclaredType* type);
// Releases what the field at `addr` owns and clears it.
void ReleaseField(FieldKind kind, void* addr);
// Takes one more reference on what the field at `addr` holds.
void RetainField(FieldKind kind, void* addr);
// True for the kinds that may own a reference.
bool HoldsReference(FieldKind kind);

}  // namespace testhost

#endif  // TALVEX_TESTHOST_FIELD_ACCESS_H_
