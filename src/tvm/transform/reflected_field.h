// Reading a field of a host object by name through TVM FFI reflection, for
// the service kinds whose layout belongs to the host (targets, pass
// contexts, pass configurations).
#ifndef TALVEX_TVM_TRANSFORM_REFLECTED_FIELD_H_
#define TALVEX_TVM_TRANSFORM_REFLECTED_FIELD_H_

#include <string_view>

#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm::transform {

// The value of the field `name` of `obj` (declared by its type or one of its
// ancestors), read through the field's getter at each call. A type without
// the field is the TypeError "Cannot find reflected field `NAME` in type
// `KEY`"; a failing getter raises its own error.
tvm_ffi::Any read_reflected_field(const tvm_ffi::ObjectRef& obj, std::string_view name);

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_REFLECTED_FIELD_H_
