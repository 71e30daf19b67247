// The default rebuild of statements: one row per statement kind it knows,
// tested in order, each mutating the kind's rewritable children in a fixed
// order; every other statement goes to the framework default.
#include <utility>
#include <vector>

#include "ffi/map.h"
#include "passes/defaults/kind_rows.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/store_rebuild.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace passes::defaults {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using ir::Expr;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::ObjectRef;
using tvm_ffi::TypedArray;
using vura::Stmt;

// An optional child, offered as None when absent; None back is absent.
template <class H>
ir::OptionalRef<H> mutate_optional(Mutator& mutator, const ir::OptionalRef<H>& child,
                                   uint32_t kind) {
  return ir::OptionalRef<H>(frame::mutate_to<std::optional<H>>(mutator, AnyView(child.ref()), kind));
}

Stmt keep(Mutator&, Stmt stmt, uint32_t) { return stmt; }

Stmt rebuild_bind(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& bind = payload<vura::BindObj>(stmt);
  Expr value = mutate_child<Expr>(mutator, bind.value, kind);
  if (value.same_as(bind.value)) return stmt;
  return ir::make_node<vura::Bind>(bind.span, bind.var, std::move(value));
}

Stmt rebuild_attr(Mutator& mutator, Stmt stmt, uint32_t kind) {
  auto attr = vura::AttrStmt::unchecked(std::move(stmt));
  Expr value = mutate_child<Expr>(mutator, attr->value, kind);
  Stmt body = mutate_child<Stmt>(mutator, attr->body, kind);
  if (value.same_as(attr->value) && body.same_as(attr->body)) return attr;
  return vura::AttrStmt::copy_with(attr, attr->node, attr->attr_key, std::move(value),
                                   std::move(body));
}

// The step before the body, unlike the fields' order.
Stmt rebuild_for(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& loop = payload<vura::ForObj>(stmt);
  PrimExpr min = mutate_child<PrimExpr>(mutator, loop.min, kind);
  PrimExpr extent = mutate_child<PrimExpr>(mutator, loop.extent, kind);
  ir::OptionalRef<PrimExpr> step = mutate_optional(mutator, loop.step, kind);
  Stmt body = mutate_child<Stmt>(mutator, loop.body, kind);
  return vura::For::rebuilt(vura::For::unchecked(std::move(stmt)), std::move(min),
                            std::move(extent), std::move(step), std::move(body));
}

Stmt rebuild_while(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& loop = payload<vura::WhileObj>(stmt);
  PrimExpr condition = mutate_child<PrimExpr>(mutator, loop.condition, kind);
  Stmt body = mutate_child<Stmt>(mutator, loop.body, kind);
  if (condition.same_as(loop.condition) && body.same_as(loop.body)) return stmt;
  return ir::make_node<vura::While>(loop.span, std::move(condition), std::move(body));
}

Stmt rebuild_return(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& ret = payload<vura::ReturnObj>(stmt);
  Expr value = mutate_child<Expr>(mutator, ret.value, kind);
  if (value.same_as(ret.value)) return stmt;
  return ir::make_node<vura::Return>(ret.span, std::move(value));
}

Stmt rebuild_decl(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& decl = payload<vura::DeclBufferObj>(stmt);
  Expr data = mutate_child<Expr>(mutator, decl.data, kind);
  if (data.same_as(decl.data)) return stmt;
  return ir::make_node<vura::DeclBuffer>(decl.span, decl.buffer, std::move(data));
}

Stmt rebuild_store(Mutator& mutator, Stmt stmt, uint32_t kind) {
  vura::BufferVar buffer = payload<vura::BufferStoreObj>(stmt).buffer;
  return mutate_store_with_buffer(mutator, std::move(stmt), std::move(buffer), kind);
}

Stmt rebuild_if(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& branch = payload<vura::IfThenElseObj>(stmt);
  PrimExpr condition = mutate_child<PrimExpr>(mutator, branch.condition, kind);
  Stmt then_branch = mutate_child<Stmt>(mutator, branch.then_branch, kind);
  ir::OptionalRef<Stmt> else_branch = mutate_optional(mutator, branch.else_branch, kind);
  if (condition.same_as(branch.condition) && then_branch.same_as(branch.then_branch) &&
      else_branch.ref().same_as(branch.else_branch.ref())) {
    return stmt;
  }
  return ir::make_node<vura::IfThenElse>(branch.span, std::move(condition), std::move(then_branch),
                                         std::move(else_branch));
}

Stmt rebuild_assert(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& check = payload<vura::AssertStmtObj>(stmt);
  PrimExpr condition = mutate_child<PrimExpr>(mutator, check.condition, kind);
  auto error_kind = mutate_child<ir::StringImm>(mutator, check.error_kind, kind);
  auto parts = mutate_child<TypedArray<ir::StringImm>>(mutator, check.message_parts, kind);
  if (condition.same_as(check.condition) && error_kind.same_as(check.error_kind) &&
      array_same_as(parts, check.message_parts)) {
    return stmt;
  }
  return ir::make_node<vura::AssertStmt>(check.span, std::move(condition), std::move(error_kind),
                                         std::move(parts));
}

// Comes back in normal form even when no statement changed. A sequence
// rebuilt first among the statements is usually the one just put in normal
// form below, held by nothing else once the rewritten array is gone: the
// mutator's run (frame::run) lets its list be taken over
// (vura::stmt::MadeSequences), so a chain of sequences nested through their
// first statements is rebuilt in time linear in its length.
Stmt rebuild_seq(Mutator& mutator, Stmt stmt, uint32_t kind) {
  auto seq = vura::SeqStmt::unchecked(std::move(stmt));
  std::vector<Stmt> items;
  {
    auto stmts = mutate_child<TypedArray<Stmt>>(mutator, seq->stmts, kind);
    if (array_same_as(stmts, seq->stmts)) return vura::SeqStmt::flatten(std::move(seq));
    items.reserve(static_cast<size_t>(stmts.size()));
    for (int64_t i = 0; i < stmts.size(); ++i) items.push_back(stmts[i]);
  }  // the rewritten array goes, leaving each statement to `items`
  return Stmt::sequence_with_span(std::move(items), seq->span);
}

Stmt rebuild_evaluate(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& evaluate = payload<vura::EvaluateObj>(stmt);
  Expr value = mutate_child<Expr>(mutator, evaluate.value, kind);
  if (value.same_as(evaluate.value)) return stmt;
  return vura::Evaluate::from_complete_fields(evaluate.span, std::move(value));
}

// Absent on both sides, or present on both with the same elements.
bool same_optional_array(const std::optional<TypedArray<PrimExpr>>& a,
                         const std::optional<TypedArray<PrimExpr>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || array_same_as(*a, *b);
}

template <class T>
std::vector<T> elements(const TypedArray<T>& items) {
  return try_map_array(items, [](T item) { return item; });
}

std::optional<std::vector<PrimExpr>> optional_elements(
    const std::optional<TypedArray<PrimExpr>>& items) {
  if (!items) return std::nullopt;
  return elements(*items);
}

// The definition's variables and binding stay; a changed definition is
// checked again by its constructor (as many extents as variables).
Stmt rebuild_scope_id_def(Mutator& mutator, Stmt stmt, uint32_t kind) {
  const auto& def_stmt = payload<vura::ScopeIdDefStmtObj>(stmt);
  const vura::ScopeIdDefObj& def = *def_stmt.def.get();
  const auto old_extents = def.extent_array();
  const auto old_preferred = def.preferred_extent_array();
  auto extents = mutate_optional_prim_exprs(mutator, old_extents, kind);
  auto preferred = mutate_optional_prim_exprs(mutator, old_preferred, kind);
  if (same_optional_array(extents, old_extents) && same_optional_array(preferred, old_preferred)) {
    return stmt;
  }
  vura::ScopeIdDef new_def = vura::ScopeIdDef::new_(elements(def.vars), optional_elements(extents),
                                                    def.binding, optional_elements(preferred));
  return ir::make_node<vura::ScopeIdDefStmt>(def_stmt.span, std::move(new_def));
}

// The arguments, then each configuration value in the map's order.
Stmt rebuild_tile_call(Mutator& mutator, Stmt stmt, uint32_t kind) {
  auto call = vura::TilePrimitiveCall::unchecked(std::move(stmt));
  Rewritten<tvm_ffi::Array> args = mutate_tile_values(mutator, call->args, kind);
  std::vector<tvm_ffi::Map::Entry> config = call->config.items();
  bool config_changed = false;
  for (tvm_ffi::Map::Entry& entry : config) {
    Rewritten<Any> value = mutate_tile_value(mutator, entry.second.view(), kind);
    config_changed = config_changed || value.changed;
    entry.second = std::move(value.value);
  }
  if (!args.changed && !config_changed) return call;
  tvm_ffi::Map new_config = config_changed ? tvm_ffi::Map::from(config) : call->config;
  return vura::TilePrimitiveCall::copy_with(call, std::move(args.value), std::move(new_config));
}

struct StmtRow {
  Kind kind;
  Stmt (*rebuild)(Mutator& mutator, Stmt stmt, uint32_t kind);
};

// Exact kinds only: a kind derived from one of these is not taken here.
constexpr StmtRow kStmtRows[] = {
    {Kind::Bind, &rebuild_bind},
    {Kind::AttrStmt, &rebuild_attr},
    {Kind::For, &rebuild_for},
    {Kind::While, &rebuild_while},
    {Kind::Return, &rebuild_return},
    {Kind::Break, &keep},
    {Kind::Continue, &keep},
    {Kind::AllocBuffer, &keep},
    {Kind::DeclBuffer, &rebuild_decl},
    {Kind::BufferStore, &rebuild_store},
    {Kind::IfThenElse, &rebuild_if},
    {Kind::AssertStmt, &rebuild_assert},
    {Kind::SeqStmt, &rebuild_seq},
    {Kind::Evaluate, &rebuild_evaluate},
    {Kind::ScopeIdDefStmt, &rebuild_scope_id_def},
    {Kind::TilePrimitiveCall, &rebuild_tile_call},
};

}  // namespace

Stmt mutate_store_with_buffer(Mutator& mutator, Stmt stmt, vura::BufferVar buffer, uint32_t kind) {
  const auto& store = payload<vura::BufferStoreObj>(stmt);
  PrimExpr value = mutate_child<PrimExpr>(mutator, store.value, kind);
  auto indices = mutate_child<TypedArray<PrimExpr>>(mutator, store.indices, kind);
  if (buffer.same_as(store.buffer) && value.same_as(store.value) &&
      array_same_as(indices, store.indices)) {
    return stmt;
  }
  return ir::make_node<vura::BufferStore>(store.span, std::move(buffer), std::move(value),
                                          std::move(indices));
}

Stmt mutate_stmt_default(Mutator& mutator, Stmt stmt, uint32_t kind) {
  if (const StmtRow* row = first_row_of(kStmtRows, stmt.type_index())) {
    return row->rebuild(mutator, std::move(stmt), kind);
  }
  return frame::default_mutate_to<Stmt>(mutator, AnyView(stmt), kind);
}

}  // namespace passes::defaults
