// Narrowing a handle to a more specific handle through TVM FFI's conversion,
// whose TypeError names the object's type key and the target's type string.
#ifndef TALVEX_TVM_IR_NARROW_H_
#define TALVEX_TVM_IR_NARROW_H_

#include "ffi/any.h"

namespace tvm::ir {

template <class T>
T narrow(const tvm_ffi::ObjectRef& ref) {
  return tvm_ffi::AnyView(ref).as<T>();
}

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_NARROW_H_
