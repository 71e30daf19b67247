// The kernel's Bind definitions, checked for consistency, with its shape
// context: compile-time expressions are resolved through them.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_EXPRESSION_BINDINGS_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_EXPRESSION_BINDINGS_H_

#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/layout/shapes.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/var.h"

namespace frontend::analyze {

class ExpressionBindings {
 public:
  // One definition per variable, in order of first definition; a variable
  // bound again to a structurally different value is Unsupported
  // "Bind(<variable>): one variable has conflicting definitions".
  static Result<ExpressionBindings> build(const tvm::analysis::Analyzer& analyzer,
                                          const tvm_ffi::Array& statements,
                                          const BufferBindings& bindings);
  // The same with the statements' shape context already built.
  static Result<ExpressionBindings> build(const tvm_ffi::Array& statements, ShapeExpressionContext shapes);

  // resolve_expression_with the substitutions of the scalar bindings.
  Result<tvm::ir::PrimExpr> resolve_expression(const tvm::ir::Expr& expr) const;
  // `expr` substituted with `map` until it stops changing (not at all
  // without definitions), then simplified by a fresh analyzer. Unsupported
  // "compile-time expression proof encountered cyclic Bind definitions"
  // after more changing passes than there are definitions.
  Result<tvm::ir::PrimExpr> resolve_expression_with(const tvm::ir::Expr& expr,
                                                    const tvm_ffi::Map& map) const;

  const std::vector<std::pair<tvm::ir::Var, tvm::ir::Expr>>& definitions() const noexcept {
    return definitions_;
  }
  const ShapeExpressionContext& shapes() const noexcept { return shapes_; }

 private:
  std::vector<std::pair<tvm::ir::Var, tvm::ir::Expr>> definitions_;
  ShapeExpressionContext shapes_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_EXPRESSION_BINDINGS_H_
