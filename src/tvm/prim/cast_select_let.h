// Casts, lane-wise selects and let expressions.
#ifndef TALVEX_TVM_PRIM_CAST_SELECT_LET_H_
#define TALVEX_TVM_PRIM_CAST_SELECT_LET_H_

#include "tvm/ir/expr.h"
#include "tvm/ir/typed.h"

namespace tvm::prim {

struct CastObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Cast)
  ir::PrimExpr value;
};
TALVEX_IR_ASSERT_SIZE(CastObj, 48);
TALVEX_IR_ASSERT_FIELD(CastObj, value, 40);

class Cast : public ir::Expr {
  TALVEX_IR_HANDLE(Cast, ir::Expr)
  // Any data type to any other with the same lanes field; nothing folded.
  static Cast with_span(ir::PrimType target, ir::Expr value, const ir::OptionalRef<ir::Span>& span);
  static Cast from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty, ir::PrimExpr value);
};

// `ty` is the true value's type object.
struct SelectObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Select)
  ir::PrimExpr condition;
  ir::PrimExpr true_value;
  ir::PrimExpr false_value;
};
TALVEX_IR_ASSERT_SIZE(SelectObj, 64);
TALVEX_IR_ASSERT_FIELD(SelectObj, condition, 40);
TALVEX_IR_ASSERT_FIELD(SelectObj, true_value, 48);
TALVEX_IR_ASSERT_FIELD(SelectObj, false_value, 56);

class Select : public ir::Expr {
  TALVEX_IR_HANDLE(Select, ir::Expr)
  // A boolean condition, scalar or with the values' lane count or factor,
  // and two values of one data type.
  static Select with_span(ir::Expr condition, ir::Expr true_value, ir::Expr false_value,
                          const ir::OptionalRef<ir::Span>& span);
  // Keeps `select`'s span; the type follows the new true value.
  static Select copy_with(const Select& select, ir::PrimExpr condition, ir::PrimExpr true_value,
                          ir::PrimExpr false_value);
  static Select from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty,
                                     ir::PrimExpr condition, ir::PrimExpr true_value,
                                     ir::PrimExpr false_value);
};

// `ty` is the body's type object.
struct LetObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Let)
  ir::PrimVar var;
  ir::PrimExpr value;
  ir::PrimExpr body;
};
TALVEX_IR_ASSERT_SIZE(LetObj, 64);
TALVEX_IR_ASSERT_FIELD(LetObj, var, 40);
TALVEX_IR_ASSERT_FIELD(LetObj, value, 48);
TALVEX_IR_ASSERT_FIELD(LetObj, body, 56);

class Let : public ir::Expr {
  TALVEX_IR_HANDLE(Let, ir::Expr)
  // The value's data type must be the variable's; the body is not examined.
  static Let with_span(ir::Var var, ir::Expr value, ir::Expr body,
                       const ir::OptionalRef<ir::Span>& span);
  // Keeps `let`'s span; the type follows the new body.
  static Let copy_with(const Let& let, ir::PrimVar var, ir::PrimExpr value, ir::PrimExpr body);
};

}  // namespace tvm::prim

#endif  // TALVEX_TVM_PRIM_CAST_SELECT_LET_H_
