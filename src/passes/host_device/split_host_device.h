// "vura.SplitHostDevice": device regions cut out of host functions into
// kernels of their own, and the calls of kernels lowered to launches.
#ifndef TALVEX_PASSES_HOST_DEVICE_SPLIT_HOST_DEVICE_H_
#define TALVEX_PASSES_HOST_DEVICE_SPLIT_HOST_DEVICE_H_

#include "tvm/ir/module.h"
#include "tvm/target/target.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// The whole pass: every region extracted, the module converted to SSA form,
// then the kernel calls lowered. A new module; the input is left unchanged.
tvm::ir::IRModule split_host_device_module(tvm::ir::IRModule module);
// The module pass "vura.SplitHostDevice".
tvm::transform::Pass split_host_device_pass();

// The last step (kernel_launch.cc): each call of a function of the module
// becomes a launch ("vura.call_ffi_kernel" with the kernel's thread extents
// and dynamic shared-memory size), an external call ("vura.call_extern")
// or stays, by the caller's and the callee's targets; launched kernels get
// the launch calling convention.
tvm::ir::IRModule lower_device_kernel_launches(tvm::ir::IRModule module);

// "target" of a function of the module being split: the ValueError
// "SplitHostDevice requires the target attribute" when absent.
tvm::target::Target split_function_target(const tvm::vura::stmt::PrimFunc& func);

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_SPLIT_HOST_DEVICE_H_
