// Logical, bitwise and shift operators. The library builds conjunctions,
// negations and bitwise negations; the other kinds come from the host and
// are only read.
#ifndef TALVEX_TVM_PRIM_LOGICAL_H_
#define TALVEX_TVM_PRIM_LOGICAL_H_

#include "tvm/prim/binary.h"

namespace tvm::prim {

// A conjunction's type is a new boolean type with its operands' lanes.
TALVEX_PRIM_BINARY_KIND(And, TALVEX_PRIM_BINARY_WITH_SPAN(And) TALVEX_PRIM_BINARY_FROM_COMPLETE_FIELDS(And))
TALVEX_PRIM_BINARY_KIND(Or)
TALVEX_PRIM_BINARY_KIND(BitwiseAnd)
TALVEX_PRIM_BINARY_KIND(BitwiseOr)
TALVEX_PRIM_BINARY_KIND(BitwiseXor)
TALVEX_PRIM_BINARY_KIND(LShift)
TALVEX_PRIM_BINARY_KIND(RShift)

// The payload of the one-operand kinds.
struct UnaryOpObj : ir::ExprObj {
  ir::PrimExpr operand;
};
TALVEX_IR_ASSERT_SIZE(UnaryOpObj, 48);
TALVEX_IR_ASSERT_FIELD(UnaryOpObj, operand, 40);

struct NotObj : UnaryOpObj {
  TALVEX_IR_PAYLOAD(Not)
};

class Not : public ir::Expr {
  TALVEX_IR_HANDLE(Not, ir::Expr)
  // A boolean operand; the node shares the operand's type object.
  static Not with_span(ir::Expr operand, const ir::OptionalRef<ir::Span>& span);
};

struct BitwiseNotObj : UnaryOpObj {
  TALVEX_IR_PAYLOAD(BitwiseNot)
};

class BitwiseNot : public ir::Expr {
  TALVEX_IR_HANDLE(BitwiseNot, ir::Expr)
  // Keeps `node`'s span; the type follows the new operand. Checks nothing.
  static BitwiseNot copy_with(const BitwiseNot& node, ir::PrimExpr operand);
};

}  // namespace tvm::prim

#endif  // TALVEX_TVM_PRIM_LOGICAL_H_
