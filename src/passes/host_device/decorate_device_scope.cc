// Device-scope decoration declares a whole function body to be device code
// by wrapping it in one "device_scope" attribute. The host runs it before
// the host/device split, which starts a device region at the outermost
// such attribute, so the whole body of a decorated function becomes one
// kernel. It wraps unconditionally: applied twice, it nests two attributes.
#include "passes/host_device/decorate_device_scope.h"

#include <utility>

#include "passes/host_device/functions.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {

PrimFunc decorate_device_scope_prim_func(PrimFunc func) {
  tvm::vura::Stmt wrapped = tvm::vura::AttrStmt::with_span(
      tvm_ffi::Any(), "device_scope", tvm::ir::IntImm::new_("int32", 0), function_body(func),
      std::nullopt);
  return tvm::transform::utils::with_prim_func_body(func, std::move(wrapped));
}

tvm::transform::Pass decorate_device_scope_pass() {
  return tvm::transform::create_prim_func_pass(
      "s_tir.DecorateDeviceScope",
      [](PrimFunc func) { return decorate_device_scope_prim_func(std::move(func)); });
}

}  // namespace passes::host_device
