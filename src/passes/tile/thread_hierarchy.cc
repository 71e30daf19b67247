/*
 * Builds launch-variable tags and int32 literals, raises ValueErrors and finds a function's target
 * for the tile passes.
 */
#include "passes/tile/thread_hierarchy.h"

#include "ffi/error.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/literal.h"

namespace passes::tile {

// Counts up from 'x', so 2 gives 'z'; `dim` must stay below 3, as 3 would give '{'.
std::string axis_tag(std::string_view prefix, size_t dim) {
  return std::string(prefix) + static_cast<char>('x' + dim);
}

tvm::ir::PrimExpr i32(int64_t value) {
  return tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", value));
}

void refuse(const std::string& message) { throw tvm_ffi::Error("ValueError", message); }

std::optional<tvm::target::Target> function_target(const tvm::vura::stmt::PrimFunc& func) {
  if (std::optional<tvm_ffi::Any> target = func->attrs->dict.get(tvm_ffi::String("target"))) {
    // Once the attribute is present, the current target is never consulted.
    return tvm_ffi::convert<tvm::target::Target>(target->view());
  }
  return tvm::target::Target::current();
}

}  // namespace passes::tile
