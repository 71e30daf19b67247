// Readers of pure intrinsic calls that kernel analysis shares with the
// call lowering: the operands of an if_then_else and the short source text
// of an address-of call.
#ifndef TALVEX_FRONTEND_EMIT_PURE_H_
#define TALVEX_FRONTEND_EMIT_PURE_H_

#include <optional>
#include <string>

#include "ffi/object.h"
#include "frontend/analyze/failure.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::pure {

struct ConditionalOperands {
  tvm::ir::Expr condition;
  tvm::ir::Expr true_value;
  tvm::ir::Expr false_value;
};

// The three arguments of a "prim.if_then_else" call; none for any other
// expression. Such a call with another argument count is NotCovered
// "malformed if_then_else in a static launch extent".
analyze::Result<std::optional<ConditionalOperands>> conditional_operands(
    const tvm_ffi::ObjectRef& expr);

// "T.address_of(<printed load>)" for a "vura.address_of" call of one
// "ir.TensorLoad"; none for any other expression.
analyze::Result<std::optional<std::string>> source_text(const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::emit::pure

#endif  // TALVEX_FRONTEND_EMIT_PURE_H_
