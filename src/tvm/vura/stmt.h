// The statement base "vura.Stmt": every statement kind starts with its span.
#ifndef TALVEX_TVM_VURA_STMT_H_
#define TALVEX_TVM_VURA_STMT_H_

#include <vector>

#include "tvm/ir/node.h"
#include "tvm/ir/span.h"

namespace tvm::vura {

struct StmtObj {
  TALVEX_IR_PAYLOAD(Stmt)
  TVMFFIObject header;
  ir::OptionalRef<ir::Span> span;
};
TALVEX_IR_ASSERT_SIZE(StmtObj, 32);
TALVEX_IR_ASSERT_FIELD(StmtObj, span, 24);

class Stmt : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Stmt, tvm_ffi::ObjectRef)
  // The statements in normal form (stmt_nodes.h): Evaluate(0) when none is
  // left, the one statement left, or a sequence with `span`.
  static Stmt sequence_with_span(std::vector<Stmt> stmts, const ir::OptionalRef<ir::Span>& span);
};

}  // namespace tvm::vura

#endif  // TALVEX_TVM_VURA_STMT_H_
