// "vura.BindTarget": every function of a module gets its "target".
#ifndef TALVEX_PASSES_HOST_DEVICE_BIND_TARGET_H_
#define TALVEX_PASSES_HOST_DEVICE_BIND_TARGET_H_

#include "tvm/ir/module.h"
#include "tvm/target/target.h"
#include "tvm/transform/pass.h"

namespace passes::host_device {

// The module with a target on every function (see bind_target.cc); a new
// module, the input left unchanged.
tvm::ir::IRModule bind_target_module(tvm::ir::IRModule module, tvm::target::Target target);
// The module pass "vura.BindTarget", which keeps `target`.
tvm::transform::Pass bind_target_pass(tvm::target::Target target);

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_BIND_TARGET_H_
