#include "tvm/prim/semantic.h"

#include <string>

#include "ffi/error.h"

namespace tvm::prim::semantic {

ir::PrimType primitive_type(const ir::Expr& expr, std::string_view context) {
  const ir::Type& ty = expr->ty;
  if (ty.type_index() != ir::PrimTypeObj::type_index()) {
    throw tvm_ffi::Error("TypeError", std::string(context) + " must have a primitive type");
  }
  return ir::PrimType::unchecked(ty);
}

ir::PrimType matching_binary_type(const ir::Expr& lhs, const ir::Expr& rhs) {
  ir::PrimType left = primitive_type(lhs, "left binary operand");
  ir::PrimType right = primitive_type(rhs, "right binary operand");
  if (left->dtype != right->dtype) {
    throw tvm_ffi::Error("TypeError", "mismatched binary operand types: " + left->dtype.str() +
                                          " vs. " + right->dtype.str());
  }
  return left;
}

uint32_t lanes_or_vscale_factor(tvm_ffi::DataType dtype) {
  int32_t lanes = dtype.lanes();
  if (lanes == -1) throw tvm_ffi::Error("TypeError", "Invalid vector lane encoding");
  return static_cast<uint32_t>(lanes < 0 ? -lanes : lanes);
}

}  // namespace tvm::prim::semantic
