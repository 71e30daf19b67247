// "vura.LowerTVMBuiltin": packed calls, stack descriptors and allocations of
// host functions lowered onto stack frames and backend calls.
#ifndef TALVEX_PASSES_HOST_DEVICE_LOWER_TVM_BUILTIN_H_
#define TALVEX_PASSES_HOST_DEVICE_LOWER_TVM_BUILTIN_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// The host function with its builtins lowered (see lower_tvm_builtin.cc);
// any other function comes back as it is.
tvm::vura::stmt::PrimFunc lower_tvm_builtin_prim_func(tvm::vura::stmt::PrimFunc func);
// The function-level pass "vura.LowerTVMBuiltin".
tvm::transform::Pass lower_tvm_builtin_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_LOWER_TVM_BUILTIN_H_
