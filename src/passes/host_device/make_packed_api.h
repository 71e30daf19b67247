// "vura.MakePackedAPI": externally visible host functions take the packed
// calling convention.
#ifndef TALVEX_PASSES_HOST_DEVICE_MAKE_PACKED_API_H_
#define TALVEX_PASSES_HOST_DEVICE_MAKE_PACKED_API_H_

#include "tvm/ir/module.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// The function in the packed convention (see make_packed_api.cc), or the
// function itself when it does not qualify or its target has no host.
tvm::vura::stmt::PrimFunc make_packed_api_prim_func(tvm::vura::stmt::PrimFunc func);
// Every function of the module rewritten, calls between packed functions
// included; a new module.
tvm::ir::IRModule make_packed_api_module(tvm::ir::IRModule module);
// The module pass "vura.MakePackedAPI".
tvm::transform::Pass make_packed_api_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_MAKE_PACKED_API_H_
