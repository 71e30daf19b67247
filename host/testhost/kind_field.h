// A reflected field of one node kind, found by name once, for host
// functions that read the same fields of many nodes. Reading it from a node
// of the kind (or of a kind derived from it) calls the field's getter
// directly; any other value is read by name, so it fails as a read by name
// fails.
#ifndef TALVEX_TESTHOST_KIND_FIELD_H_
#define TALVEX_TESTHOST_KIND_FIELD_H_

#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace testhost {

class KindField {
 public:
  // The lookup's error for an unknown kind; an AttributeError for a field
  // the kind does not have.
  KindField(std::string_view kind, std::string_view field);

  // The kind's type index.
  int32_t kind() const { return kind_; }
  ffi_host::Any Read(const ffi_host::Any& node) const;
  // For a node already known to be of the kind (or derived from it).
  ffi_host::Any ReadOwn(const ffi_host::Any& node) const;

 private:
  std::string_view name_;
  int32_t kind_;
  const TVMFFIFieldInfo* field_ = nullptr;
};

}  // namespace testhost

#endif  // TALVEX_TESTHOST_KIND_FIELD_H_
