/*
 * Collects the variable definitions of a kernel and uses them to reduce expressions to a
 * simplified form. Building rejects contradictory definitions and attaches the shape context,
 * whose substitution map `resolve_expression` then applies. Resolution repeats the substitution
 * until the expression is stable, with a pass limit that stops cycles.
 */
#include "frontend/analyze/layout/expression_bindings.h"

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/util.h"
#include "frontend/ir_queries.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::analyze {

Result<ExpressionBindings> ExpressionBindings::build(const tvm::analysis::Analyzer& analyzer,
                                                     const tvm_ffi::Array& statements,
                                                     const BufferBindings& bindings) {
  // The definitions are checked with an empty shape context first, so a conflicting Bind is
  // reported before any failure of the shape analysis.
  Result<ExpressionBindings> out = build(statements, ShapeExpressionContext());
  if (!out.ok()) return out;
  Result<ShapeExpressionContext> shapes = ShapeExpressionContext::build(analyzer, statements, bindings);
  if (!shapes.ok()) return std::move(shapes).failure();
  out.value().shapes_ = std::move(shapes).value();
  return out;
}

Result<ExpressionBindings> ExpressionBindings::build(const tvm_ffi::Array& statements,
                                                     ShapeExpressionContext shapes) {
  ExpressionBindings out;
  IdMap<size_t> first_definition;
  const int32_t bind_index = tvm::ir::type_index(tvm::ir::Kind::Bind);
  for (const tvm_ffi::AnyView statement : statements) {
    if (statement.type_index() != bind_index) continue;
    const auto* bind = reinterpret_cast<const tvm::vura::BindObj*>(statement.object());
    // Only the first definition is kept. A structurally equal repeat is skipped, so `definitions_`
    // holds one entry per variable and its size can bound the passes in `resolve_expression_with`.
    if (const size_t* earlier = first_definition.get(bind->var)) {
      Result<bool> equal = structural_equal(out.definitions_[*earlier].second, bind->value);
      if (!equal.ok()) return std::move(equal).failure();
      if (equal.value()) continue;
      Result<std::string> name = repr_text(bind->var);
      if (!name.ok()) return std::move(name).failure();
      return Failure::unsupported("Bind(" + name.value() + "): one variable has conflicting definitions");
    }
    first_definition.insert(bind->var, out.definitions_.size());
    out.definitions_.emplace_back(bind->var, bind->value);
  }
  out.shapes_ = std::move(shapes);
  return out;
}

Result<tvm::ir::PrimExpr> ExpressionBindings::resolve_expression(const tvm::ir::Expr& expr) const {
  Result<tvm_ffi::Map> map = shapes_.substitutions();
  if (!map.ok()) return std::move(map).failure();
  return resolve_expression_with(expr, map.value());
}

Result<tvm::ir::PrimExpr> ExpressionBindings::resolve_expression_with(const tvm::ir::Expr& expr,
                                                                      const tvm_ffi::Map& map) const {
  Result<tvm::ir::PrimExpr> current = prim(expr);
  if (!current.ok()) return current;
  if (!definitions_.empty()) {
    // Each pass can expose variables that the next one replaces. Two definitions give a budget of
    // 3: two changing passes are allowed, and a third fails as cyclic. The pass that finds nothing
    // to change leaves the loop before the budget is touched.
    size_t budget = definitions_.size() + 1;
    while (true) {
      Result<tvm_ffi::ObjectRef> substituted = catch_host([&] { return substitute(current.value(), map); });
      if (!substituted.ok()) return std::move(substituted).failure();
      Result<tvm::ir::PrimExpr> next = prim(substituted.value());
      if (!next.ok()) return next;
      Result<bool> stable = structural_equal(next.value(), current.value());
      if (!stable.ok()) return std::move(stable).failure();
      current = std::move(next);
      if (stable.value()) break;
      if (--budget == 0) {
        return Failure::unsupported("compile-time expression proof encountered cyclic Bind definitions");
      }
    }
  }
  // The new analyzer carries none of the facts a caller may have bound in its own, so the result
  // rests on the substitutions alone.
  return catch_host([&] { return tvm::analysis::Analyzer::new_().simplify(current.value()); });
}

}  // namespace frontend::analyze
