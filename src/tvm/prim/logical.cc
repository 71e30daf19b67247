#include "tvm/prim/logical.h"

#include "ffi/error.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/semantic.h"

namespace tvm::prim {

TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(And)
TALVEX_PRIM_DEFINE_BINARY_FROM_COMPLETE_FIELDS(And)

Not Not::with_span(ir::Expr operand, const ir::OptionalRef<ir::Span>& span) {
  ir::PrimType ty = semantic::primitive_type(operand, "logical negation operand");
  if (ty->dtype.code() != kDLBool) {
    throw tvm_ffi::Error("TypeError", "logical negation operand must have bool type");
  }
  return ir::make_node<Not>(span, std::move(ty), ir::narrow<ir::PrimExpr>(operand));
}

BitwiseNot BitwiseNot::copy_with(const BitwiseNot& node, ir::PrimExpr operand) {
  ir::PrimType ty = operand.ty();
  return ir::make_node<BitwiseNot>(node->span, std::move(ty), std::move(operand));
}

}  // namespace tvm::prim
