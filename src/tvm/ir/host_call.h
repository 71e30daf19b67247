// Calling the host's global functions from the IR model. Each operation
// owns its process-wide cell, declared static where it is used:
//
//   static tvm_ffi::GlobalFunction get_op("ir.GetOp");
//   Op op = call_host<Op>(get_op, tvm_ffi::String(name));
//
// The cell is filled at the first call (a host without the function is the
// RuntimeError "global function `NAME` is not registered", and a later call
// looks again); arguments go as TVM FFI values, an error the host raises
// reaches the caller unchanged, and a result of another kind than R is TVM
// FFI's TypeError "Cannot convert from type `GIVEN` to `R`".
#ifndef TALVEX_TVM_IR_HOST_CALL_H_
#define TALVEX_TVM_IR_HOST_CALL_H_

#include "ffi/any.h"
#include "ffi/function.h"

namespace tvm::ir {

template <class R, class... Args>
R call_host(const tvm_ffi::GlobalFunction& function, const Args&... args) {
  return tvm_ffi::convert<R>(function(args...).view());
}

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_HOST_CALL_H_
