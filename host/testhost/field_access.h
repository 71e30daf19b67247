// Storage of node fields by kind: reflected getters and setters, and the
// reference work a deleter or a shallow copy does on each field.
#ifndef TALVEX_TESTHOST_FIELD_ACCESS_H_
#define TALVEX_TESTHOST_FIELD_ACCESS_H_

#include "node_rows.h"

namespace testhost {

struct FieldKindInfo {
  int64_t size;
  int64_t alignment;
  int32_t static_type_index;  // the type hint serialisation reads
  TVMFFIFieldGetter getter;
  TVMFFIFieldSetter setter;
};

const FieldKindInfo& KindInfo(FieldKind kind);
// Releases what the field at `addr` owns and clears it.
void ReleaseField(FieldKind kind, void* addr);
// Takes one more reference on what the field at `addr` holds.
void RetainField(FieldKind kind, void* addr);
// True for the kinds that may own a reference.
bool HoldsReference(FieldKind kind);

}  // namespace testhost

#endif  // TALVEX_TESTHOST_FIELD_ACCESS_H_
