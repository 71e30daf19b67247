// "s_tir.DecorateDeviceScope": a whole function body declared device code.
#ifndef TALVEX_PASSES_HOST_DEVICE_DECORATE_DEVICE_SCOPE_H_
#define TALVEX_PASSES_HOST_DEVICE_DECORATE_DEVICE_SCOPE_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// The function with its body inside one "device_scope" attribute (node
// None, value int32 0); every other field unchanged.
tvm::vura::stmt::PrimFunc decorate_device_scope_prim_func(tvm::vura::stmt::PrimFunc func);
// The function-level pass "s_tir.DecorateDeviceScope".
tvm::transform::Pass decorate_device_scope_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_DECORATE_DEVICE_SCOPE_H_
