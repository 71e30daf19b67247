#include "tvm/prim/cast_select_let.h"

#include "ffi/error.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/semantic.h"

namespace tvm::prim {
namespace {

[[noreturn]] void throw_type_error(const char* message) { throw tvm_ffi::Error("TypeError", message); }

}  // namespace

Cast Cast::with_span(ir::PrimType target, ir::Expr value, const ir::OptionalRef<ir::Span>& span) {
  ir::PrimExpr checked = ir::narrow<ir::PrimExpr>(value);
  if (checked.dtype().lanes() != target->dtype.lanes()) {
    throw_type_error("Cast must preserve the operand lane count");
  }
  return from_complete_fields(span, std::move(target), std::move(checked));
}

Cast Cast::from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty, ir::PrimExpr value) {
  return ir::make_node<Cast>(std::move(span), std::move(ty), std::move(value));
}

Select Select::with_span(ir::Expr condition, ir::Expr true_value, ir::Expr false_value,
                         const ir::OptionalRef<ir::Span>& span) {
  tvm_ffi::DataType cond = semantic::primitive_type(condition, "Select condition")->dtype;
  if (cond.code() != kDLBool) throw_type_error("Select condition must have bool type");
  ir::PrimType ty = semantic::matching_binary_type(true_value, false_value);
  tvm_ffi::DataType values = ty->dtype;
  if (cond.lanes() == -1 || values.lanes() == -1) throw_type_error("Invalid vector lane encoding");
  // Counts and factors are compared, so a fixed condition may choose
  // between scalable values of the same factor, and the reverse.
  if (cond.lanes() != 1 &&
      semantic::lanes_or_vscale_factor(cond) != semantic::lanes_or_vscale_factor(values)) {
    throw_type_error("Select condition lanes must match the selected values");
  }
  return from_complete_fields(span, std::move(ty), ir::narrow<ir::PrimExpr>(condition),
                              ir::narrow<ir::PrimExpr>(true_value),
                              ir::narrow<ir::PrimExpr>(false_value));
}

Select Select::copy_with(const Select& select, ir::PrimExpr condition, ir::PrimExpr true_value,
                         ir::PrimExpr false_value) {
  ir::PrimType ty = true_value.ty();
  return from_complete_fields(select->span, std::move(ty), std::move(condition),
                              std::move(true_value), std::move(false_value));
}

Select Select::from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty,
                                    ir::PrimExpr condition, ir::PrimExpr true_value,
                                    ir::PrimExpr false_value) {
  return ir::make_node<Select>(std::move(span), std::move(ty), std::move(condition),
                               std::move(true_value), std::move(false_value));
}

Let Let::with_span(ir::Var var, ir::Expr value, ir::Expr body,
                   const ir::OptionalRef<ir::Span>& span) {
  if (var->ty.type_index() != ir::PrimTypeObj::type_index()) {
    throw_type_error("Let variable must have a primitive type");
  }
  ir::PrimExpr checked_value = ir::narrow<ir::PrimExpr>(value);
  ir::PrimExpr checked_body = ir::narrow<ir::PrimExpr>(body);
  ir::PrimVar checked_var = ir::narrow<ir::PrimVar>(var);
  if (checked_value.dtype() != checked_var.dtype()) {
    throw_type_error("Let value type must match the bound variable type");
  }
  ir::PrimType ty = checked_body.ty();
  return ir::make_node<Let>(span, std::move(ty), std::move(checked_var), std::move(checked_value),
                            std::move(checked_body));
}

Let Let::copy_with(const Let& let, ir::PrimVar var, ir::PrimExpr value, ir::PrimExpr body) {
  ir::PrimType ty = body.ty();
  return ir::make_node<Let>(let->span, std::move(ty), std::move(var), std::move(value),
                            std::move(body));
}

}  // namespace tvm::prim
