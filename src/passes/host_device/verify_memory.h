// "vura.VerifyMemory": host code of a GPU-like function must not touch the
// memory of the function's buffer arguments.
#ifndef TALVEX_PASSES_HOST_DEVICE_VERIFY_MEMORY_H_
#define TALVEX_PASSES_HOST_DEVICE_VERIFY_MEMORY_H_

#include <string>
#include <vector>

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// One message per offending access in visit order ("Variable `A` is
// directly accessed by host memory outside a thread environment."); empty
// when the function passes or is not examined (no "target", a device type
// other than CUDA, OpenCL, Vulkan, Metal or ROCm, or a "calling_conv" other
// than 0).
std::vector<std::string> memory_errors(const tvm::vura::stmt::PrimFunc& func);
// The apply export: whether the function passes.
bool verify_memory(tvm::vura::stmt::PrimFunc func);
// The module pass "vura.VerifyMemory": the module itself when every function
// passes, else the RuntimeError listing the first failing function's
// messages.
tvm::transform::Pass verify_memory_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_VERIFY_MEMORY_H_
