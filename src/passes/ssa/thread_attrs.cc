/*
 * Tests an attribute's key by exact match and, separately, extracts the variable from its node
 * without looking at the key.
 */
#include "passes/ssa/thread_attrs.h"

#include "tvm/ir/reflection.h"
#include "tvm/vura/iter_var.h"

namespace passes::ssa {

bool binds_thread_variable(std::string_view attr_key) {
  return attr_key == "thread_extent" || attr_key == "virtual_thread";
}

tvm::ir::PrimVar thread_variable(tvm_ffi::AnyView node) {
  auto iter_var = tvm_ffi::convert<tvm::vura::IterVar>(node);
  tvm_ffi::Any var = tvm::ir::read_reflected_field(iter_var, "var");
  // The result is dropped; this runs for its type check, so a non-primitive field fails here,
  // before the narrower variable conversion.
  tvm_ffi::convert<tvm::ir::PrimExpr>(var.view());
  return tvm_ffi::convert<tvm::ir::PrimVar>(var.view());
}

}  // namespace passes::ssa
