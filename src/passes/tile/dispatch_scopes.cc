// The facts the dispatch keeps on its way through a function: the value
// ranges of loop and bound variables (never forgotten, so a tile call after
// a loop still sees the loop variable's range), the scope-id definitions in
// force inside each kernel, and the narrowed execution context of a
// conditional's then-branch (its else-branch runs under the outer one).
#include <utility>

#include "passes/defaults/mutate.h"
#include "passes/tile/thread_hierarchy.h"
#include "passes/tile/tile_dispatcher.h"
#include "tvm/ir/narrow.h"

namespace passes::tile {

using vura::Stmt;

void TileDispatcher::record_range(const ir::Var& var, ir::Range range) {
  auto [slot, recorded] = var_ranges.index.try_emplace(var, var_ranges.entries.size());
  if (recorded) {
    var_ranges.entries.emplace_back(var, std::move(range));
  } else {
    var_ranges.entries[*slot].second = std::move(range);
  }
  var_range_cache_.reset();
  state_changed();
}

Stmt TileDispatcher::mutate_scope_definition(vura::ScopeIdDefStmt node, uint32_t kind) {
  if (!scope_def_stack.empty()) {
    scope_def_stack.back().push_back(node->def);
    state_changed();
  }
  return defaults::mutate_stmt_default(*this, std::move(node), kind);
}

// The loop's own bounds, recorded before its body is lowered.
Stmt TileDispatcher::mutate_loop(vura::For node, uint32_t kind) {
  record_range(node->loop_var,
               ir::Range::from_min_extent_with_span(node->min, node->extent, std::nullopt));
  return defaults::mutate_stmt_default(*this, std::move(node), kind);
}

// A primitive value v gives its variable the single point [v, v + 1).
Stmt TileDispatcher::mutate_binding(vura::Bind node, uint32_t kind) {
  auto bound = ir::narrow<vura::Bind>(defaults::mutate_stmt_default(*this, std::move(node), kind));
  if (auto value = tvm_ffi::try_convert<ir::PrimExpr>(tvm_ffi::AnyView(bound->value))) {
    record_range(bound->var, ir::Range::from_min_extent_with_span(*value, i32(1), std::nullopt));
  }
  return bound;
}

Stmt TileDispatcher::mutate_conditional(vura::IfThenElse node, uint32_t kind) {
  const size_t narrowed = push_predicate_context(node->condition);
  if (narrowed > 0) state_changed();
  ir::PrimExpr condition = rewrite_filter_calls(
      frame::mutate_to<ir::PrimExpr>(*this, tvm_ffi::AnyView(node->condition), kind));
  Stmt then_branch = frame::mutate_to<Stmt>(*this, tvm_ffi::AnyView(node->then_branch), kind);
  const auto popped = static_cast<std::ptrdiff_t>(std::min(narrowed, exec_stack.size()));
  exec_stack.erase(exec_stack.end() - popped, exec_stack.end());
  if (popped > 0) state_changed();
  std::optional<Stmt> else_branch = node->else_branch.value();
  if (else_branch)
    else_branch = frame::mutate_to<Stmt>(*this, tvm_ffi::AnyView(*else_branch), kind);
  if (condition.same_as(node->condition) && then_branch.same_as(node->then_branch) &&
      (else_branch ? else_branch->same_as(node->else_branch.ref()) : !node->else_branch)) {
    return node;
  }
  return vura::IfThenElse::with_span(std::move(condition), std::move(then_branch),
                                     std::move(else_branch), node->span);
}

}  // namespace passes::tile
