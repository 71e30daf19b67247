// Two-operand arithmetic and comparison operators. The constructors check
// operand types and allocate; they fold, reorder, cast and broadcast nothing.
#ifndef TALVEX_TVM_PRIM_BINARY_H_
#define TALVEX_TVM_PRIM_BINARY_H_

#include <utility>

#include "tvm/ir/expr.h"
#include "tvm/ir/typed.h"

namespace tvm::prim {

// The payload every two-operand kind shares (logical, bitwise and shift
// kinds included).
struct BinaryOpObj : ir::ExprObj {
  ir::PrimExpr lhs;
  ir::PrimExpr rhs;
};
TALVEX_IR_ASSERT_SIZE(BinaryOpObj, 56);
TALVEX_IR_ASSERT_FIELD(BinaryOpObj, lhs, 40);
TALVEX_IR_ASSERT_FIELD(BinaryOpObj, rhs, 48);

// A two-operand kind: its payload and its handle, with the members given.
#define TALVEX_PRIM_BINARY_KIND(Name, ...)                   \
  struct Name##Obj : BinaryOpObj {                           \
    TALVEX_IR_PAYLOAD(Name)                                  \
  };                                                         \
  TALVEX_IR_ASSERT_SIZE(Name##Obj, 56);                      \
  class Name : public ir::Expr {                             \
    TALVEX_IR_HANDLE(Name, ir::Expr)                         \
    __VA_ARGS__                                              \
  };

// Checks the operands and returns the node, or the TypeError of the first
// rule broken; both operands are consumed either way.
#define TALVEX_PRIM_BINARY_WITH_SPAN(Name) \
  static Name with_span(ir::Expr lhs, ir::Expr rhs, const ir::OptionalRef<ir::Span>& span);
// Stores the fields as given, without checks.
#define TALVEX_PRIM_BINARY_FROM_COMPLETE_FIELDS(Name)                                   \
  static Name from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty, \
                                   ir::PrimExpr lhs, ir::PrimExpr rhs);

// The arithmetic kinds share the left operand's type object; the
// comparisons get a new boolean type with the operands' lanes.
TALVEX_PRIM_BINARY_KIND(Add, TALVEX_PRIM_BINARY_WITH_SPAN(Add) TALVEX_PRIM_BINARY_FROM_COMPLETE_FIELDS(Add))
TALVEX_PRIM_BINARY_KIND(Sub, TALVEX_PRIM_BINARY_WITH_SPAN(Sub))
TALVEX_PRIM_BINARY_KIND(Mul, TALVEX_PRIM_BINARY_WITH_SPAN(Mul))
TALVEX_PRIM_BINARY_KIND(Div, TALVEX_PRIM_BINARY_WITH_SPAN(Div))
TALVEX_PRIM_BINARY_KIND(Mod)  // only the host builds these
TALVEX_PRIM_BINARY_KIND(FloorDiv, TALVEX_PRIM_BINARY_WITH_SPAN(FloorDiv))
TALVEX_PRIM_BINARY_KIND(FloorMod, TALVEX_PRIM_BINARY_WITH_SPAN(FloorMod))
TALVEX_PRIM_BINARY_KIND(Min, TALVEX_PRIM_BINARY_WITH_SPAN(Min))
TALVEX_PRIM_BINARY_KIND(Max, TALVEX_PRIM_BINARY_WITH_SPAN(Max))
TALVEX_PRIM_BINARY_KIND(EQ, TALVEX_PRIM_BINARY_WITH_SPAN(EQ))
TALVEX_PRIM_BINARY_KIND(NE, TALVEX_PRIM_BINARY_WITH_SPAN(NE))
TALVEX_PRIM_BINARY_KIND(LT, TALVEX_PRIM_BINARY_WITH_SPAN(LT))
TALVEX_PRIM_BINARY_KIND(LE, TALVEX_PRIM_BINARY_WITH_SPAN(LE))
TALVEX_PRIM_BINARY_KIND(GT, TALVEX_PRIM_BINARY_WITH_SPAN(GT))
TALVEX_PRIM_BINARY_KIND(GE, TALVEX_PRIM_BINARY_WITH_SPAN(GE))

namespace detail {

struct BinaryFields {
  ir::OptionalRef<ir::Span> span;
  ir::Type ty;
  ir::PrimExpr lhs;
  ir::PrimExpr rhs;
};

// The checked fields of a new node of `kind`, by the kind's row of the
// operator table.
BinaryFields checked_binary_fields(ir::Kind kind, ir::Expr lhs, ir::Expr rhs,
                                   const ir::OptionalRef<ir::Span>& span);

template <class H>
H make_binary(BinaryFields fields) {
  return ir::make_node<H>(std::move(fields.span), std::move(fields.ty), std::move(fields.lhs),
                          std::move(fields.rhs));
}

}  // namespace detail

#define TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Name)                                              \
  Name Name::with_span(ir::Expr lhs, ir::Expr rhs, const ir::OptionalRef<ir::Span>& span) { \
    return detail::make_binary<Name>(                                                          \
        detail::checked_binary_fields(ir::Kind::Name, std::move(lhs), std::move(rhs), span));  \
  }

#define TALVEX_PRIM_DEFINE_BINARY_FROM_COMPLETE_FIELDS(Name)                                 \
  Name Name::from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty,              \
                                  ir::PrimExpr lhs, ir::PrimExpr rhs) {                      \
    return detail::make_binary<Name>(                                                        \
        detail::BinaryFields{std::move(span), std::move(ty), std::move(lhs), std::move(rhs)}); \
  }

}  // namespace tvm::prim

#endif  // TALVEX_TVM_PRIM_BINARY_H_
