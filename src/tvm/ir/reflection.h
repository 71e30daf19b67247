// Reading host objects by reflected field name, for the kinds whose byte
// layout belongs to the host alone (operators, iteration variables).
#ifndef TALVEX_TVM_IR_REFLECTION_H_
#define TALVEX_TVM_IR_REFLECTION_H_

#include <string_view>

#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm::ir {

// The value of the field `name` of `obj` (declared by its type or one of its
// ancestors), read through the field's getter, which is looked up at each
// call since the host may register fields late. A type without the field is
// the TypeError "Cannot find reflected field `NAME` in type `KEY`"; a
// failing getter raises its own error.
tvm_ffi::Any read_reflected_field(const tvm_ffi::ObjectRef& obj, std::string_view name);

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_REFLECTION_H_
