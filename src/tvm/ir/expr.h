// The expression base "ir.Expr" (span and type of every expression), the
// function base "ir.BaseFunc" and the host's opaque expressions.
#ifndef TALVEX_TVM_IR_EXPR_H_
#define TALVEX_TVM_IR_EXPR_H_

#include "tvm/ir/node.h"
#include "tvm/ir/span.h"
#include "tvm/ir/type.h"

namespace tvm::ir {

struct ExprObj {
  TALVEX_IR_PAYLOAD(Expr)
  TVMFFIObject header;
  OptionalRef<Span> span;
  Type ty;
};
TALVEX_IR_ASSERT_SIZE(ExprObj, 40);
TALVEX_IR_ASSERT_FIELD(ExprObj, span, 24);
TALVEX_IR_ASSERT_FIELD(ExprObj, ty, 32);

class Expr : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Expr, tvm_ffi::ObjectRef)
};

// Only tested as a kind (a module's function values); no field is read.
struct BaseFuncObj : ExprObj {
  TALVEX_IR_PAYLOAD(BaseFunc)
};

class BaseFunc : public Expr {
  TALVEX_IR_HANDLE(BaseFunc, Expr)
};

// A leaf for the library: nothing inside it is read, visited or rewritten.
struct OpaqueExprObj : ExprObj {
  TALVEX_IR_PAYLOAD(OpaqueExpr)
};

class OpaqueExpr : public Expr {
  TALVEX_IR_HANDLE(OpaqueExpr, Expr)
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_EXPR_H_
