// The default child visit: one row per node kind it knows, tested in order
// (leaves first), each visiting the kind's children in a fixed order.
#include "passes/defaults/visit.h"

#include <initializer_list>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/kind_rows.h"
#include "support/stack_guard.h"
#include "tvm/ir/call.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/layout.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::defaults {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;
using ir::Kind;
using tvm_ffi::AnyView;

VisitOutcome visit(VisitContextBase& ctx, AnyView child) { return ctx.visit_raw(child, ctx.kind()); }

VisitOutcome visit_all(VisitContextBase& ctx, std::initializer_list<AnyView> children) {
  for (AnyView child : children) {
    VisitOutcome outcome = visit(ctx, child);
    if (!outcome.is_continue()) return outcome;
  }
  return {};
}

VisitOutcome visit_each(VisitContextBase& ctx, const tvm_ffi::Array& items) {
  for (AnyView item : items) {
    VisitOutcome outcome = visit(ctx, item);
    if (!outcome.is_continue()) return outcome;
  }
  return {};
}

// `next()` when `first` continues, else `first`.
template <class F>
VisitOutcome and_then(VisitOutcome first, F&& next) {
  return first.is_continue() ? next() : std::move(first);
}

VisitOutcome leaf(VisitContextBase&, AnyView) { return {}; }

VisitOutcome visit_load(VisitContextBase& ctx, AnyView v) {
  return visit_each(ctx, payload<ir::TensorLoadObj>(v).indices);
}

VisitOutcome visit_ranges(VisitContextBase& ctx, const tvm_ffi::TypedArray<ir::Range>& ranges) {
  for (int64_t i = 0; i < ranges.size(); ++i) {
    ir::Range range = ranges[i];
    VisitOutcome outcome = visit_all(ctx, {range->min, range->extent});
    if (!outcome.is_continue()) return outcome;
  }
  return {};
}

VisitOutcome visit_region(VisitContextBase& ctx, AnyView v) {
  return visit_ranges(ctx, payload<ir::TensorRegionObj>(v).region);
}

VisitOutcome visit_tuple(VisitContextBase& ctx, AnyView v) {
  return visit_each(ctx, payload<ir::TupleObj>(v).fields);
}

VisitOutcome visit_tuple_item(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<ir::TupleGetItemObj>(v).tuple);
}

// An operator or global callee is never offered.
VisitOutcome visit_call(VisitContextBase& ctx, AnyView v) {
  const auto& call = payload<ir::CallObj>(v);
  VisitOutcome callee;
  if (ir::is_kind(call.op.type_index(), Kind::OpaqueExpr)) callee = visit(ctx, call.op);
  return and_then(std::move(callee), [&] { return visit_each(ctx, call.args); });
}

VisitOutcome visit_let(VisitContextBase& ctx, AnyView v) {
  const auto& let = payload<prim::LetObj>(v);
  return visit_all(ctx, {let.value, let.body});
}

VisitOutcome visit_select(VisitContextBase& ctx, AnyView v) {
  const auto& select = payload<prim::SelectObj>(v);
  return visit_all(ctx, {select.condition, select.true_value, select.false_value});
}

VisitOutcome visit_binary(VisitContextBase& ctx, AnyView v) {
  const auto& op = payload<prim::BinaryOpObj>(v);
  return visit_all(ctx, {op.lhs, op.rhs});
}

VisitOutcome visit_cast(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<prim::CastObj>(v).value);
}

VisitOutcome visit_not(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<prim::NotObj>(v).operand);
}

VisitOutcome visit_ramp(VisitContextBase& ctx, AnyView v) {
  const auto& ramp = payload<prim::RampObj>(v);
  return visit_all(ctx, {ramp.base, ramp.stride});
}

VisitOutcome visit_broadcast(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<prim::BroadcastObj>(v).value);
}

VisitOutcome visit_shuffle(VisitContextBase& ctx, AnyView v) {
  const auto& shuffle = payload<prim::ShuffleObj>(v);
  return and_then(visit_each(ctx, shuffle.indices), [&] { return visit_each(ctx, shuffle.vectors); });
}

VisitOutcome visit_bind(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<vura::BindObj>(v).value);
}

VisitOutcome visit_attr(VisitContextBase& ctx, AnyView v) {
  const auto& attr = payload<vura::AttrStmtObj>(v);
  return visit_all(ctx, {attr.value, attr.body});
}

VisitOutcome visit_for(VisitContextBase& ctx, AnyView v) {
  const auto& loop = payload<vura::ForObj>(v);
  return visit_all(ctx, {loop.min, loop.extent, loop.step.ref(), loop.body});
}

VisitOutcome visit_while(VisitContextBase& ctx, AnyView v) {
  const auto& loop = payload<vura::WhileObj>(v);
  return visit_all(ctx, {loop.condition, loop.body});
}

VisitOutcome visit_return(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<vura::ReturnObj>(v).value);
}

VisitOutcome visit_alloc(VisitContextBase& ctx, AnyView v) {
  return visit_buffer_definition(ctx, payload<vura::AllocBufferObj>(v).buffer);
}

VisitOutcome visit_decl(VisitContextBase& ctx, AnyView v) {
  const auto& decl = payload<vura::DeclBufferObj>(v);
  return and_then(visit(ctx, decl.data), [&] { return visit_buffer_definition(ctx, decl.buffer); });
}

VisitOutcome visit_store(VisitContextBase& ctx, AnyView v) {
  const auto& store = payload<vura::BufferStoreObj>(v);
  return and_then(visit(ctx, store.value), [&] { return visit_each(ctx, store.indices); });
}

VisitOutcome visit_if(VisitContextBase& ctx, AnyView v) {
  const auto& branch = payload<vura::IfThenElseObj>(v);
  return visit_all(ctx, {branch.condition, branch.then_branch, branch.else_branch.ref()});
}

VisitOutcome visit_assert(VisitContextBase& ctx, AnyView v) {
  const auto& check = payload<vura::AssertStmtObj>(v);
  return and_then(visit_all(ctx, {check.condition, check.error_kind}),
                  [&] { return visit_each(ctx, check.message_parts); });
}

VisitOutcome visit_seq(VisitContextBase& ctx, AnyView v) {
  return visit_each(ctx, payload<vura::SeqStmtObj>(v).stmts);
}

VisitOutcome visit_evaluate(VisitContextBase& ctx, AnyView v) {
  return visit(ctx, payload<vura::EvaluateObj>(v).value);
}

VisitOutcome visit_scope_id_def(VisitContextBase& ctx, AnyView v) {
  return visit_scope_id_definition(ctx, payload<vura::ScopeIdDefStmtObj>(v).def);
}

// The arguments, then the configuration values in the map's order.
VisitOutcome visit_tile_call(VisitContextBase& ctx, AnyView v) {
  const auto& call = payload<vura::TilePrimitiveCallObj>(v);
  for (AnyView arg : call.args) {
    VisitOutcome outcome = visit_tile_value(ctx, arg);
    if (!outcome.is_continue()) return outcome;
  }
  for (const tvm_ffi::Map::Entry& entry : call.config.items()) {
    VisitOutcome outcome = visit_tile_value(ctx, entry.second.view());
    if (!outcome.is_continue()) return outcome;
  }
  return {};
}

struct VisitRow {
  Kind kind;
  VisitOutcome (*visit_children)(VisitContextBase& ctx, AnyView value);
};

// "ir.Var" and "ir.OpaqueExpr" take their derived kinds too; the other rows
// only their own kind. The leaves come first: they are most of the nodes.
constexpr VisitRow kVisitRows[] = {
    {Kind::Var, &leaf},
    {Kind::OpaqueExpr, &leaf},
    {Kind::GlobalVar, &leaf},
    {Kind::Op, &leaf},
    {Kind::IntImm, &leaf},
    {Kind::FloatImm, &leaf},
    {Kind::StringImm, &leaf},
    {Kind::TensorLoad, &visit_load},
    {Kind::TensorRegion, &visit_region},
    {Kind::Tuple, &visit_tuple},
    {Kind::TupleGetItem, &visit_tuple_item},
    {Kind::Call, &visit_call},
    {Kind::Let, &visit_let},
    {Kind::Select, &visit_select},
    {Kind::Add, &visit_binary},
    {Kind::Sub, &visit_binary},
    {Kind::Mul, &visit_binary},
    {Kind::Div, &visit_binary},
    {Kind::Mod, &visit_binary},
    {Kind::FloorDiv, &visit_binary},
    {Kind::FloorMod, &visit_binary},
    {Kind::Min, &visit_binary},
    {Kind::Max, &visit_binary},
    {Kind::EQ, &visit_binary},
    {Kind::NE, &visit_binary},
    {Kind::LT, &visit_binary},
    {Kind::LE, &visit_binary},
    {Kind::GT, &visit_binary},
    {Kind::GE, &visit_binary},
    {Kind::And, &visit_binary},
    {Kind::Or, &visit_binary},
    {Kind::Cast, &visit_cast},
    {Kind::Not, &visit_not},
    {Kind::Ramp, &visit_ramp},
    {Kind::Broadcast, &visit_broadcast},
    {Kind::Shuffle, &visit_shuffle},
    {Kind::Bind, &visit_bind},
    {Kind::AttrStmt, &visit_attr},
    {Kind::For, &visit_for},
    {Kind::While, &visit_while},
    {Kind::Return, &visit_return},
    {Kind::Break, &leaf},
    {Kind::Continue, &leaf},
    {Kind::AllocBuffer, &visit_alloc},
    {Kind::DeclBuffer, &visit_decl},
    {Kind::BufferStore, &visit_store},
    {Kind::IfThenElse, &visit_if},
    {Kind::AssertStmt, &visit_assert},
    {Kind::SeqStmt, &visit_seq},
    {Kind::Evaluate, &visit_evaluate},
    {Kind::ScopeIdDefStmt, &visit_scope_id_def},
    {Kind::TilePrimitiveCall, &visit_tile_call},
};

// Each iterator's extent, then its stride.
VisitOutcome visit_iters(VisitContextBase& ctx, const tvm_ffi::TypedArray<vura::Iter>& iters) {
  for (int64_t i = 0; i < iters.size(); ++i) {
    vura::Iter iter = iters[i];
    VisitOutcome outcome = visit_all(ctx, {iter->extent, iter->stride});
    if (!outcome.is_continue()) return outcome;
  }
  return {};
}

// The iterators of a tile layout; other layouts hold nothing visited here.
VisitOutcome visit_layout(VisitContextBase& ctx, const tvm_ffi::ObjectRef& layout) {
  if (!layout.defined() || layout.type_index() != vura::TileLayoutObj::type_index()) return {};
  const auto tile = vura::TileLayout::unchecked(layout);
  tvm_ffi::TypedArray<vura::Iter> shard, replica;
  try {
    shard = tile.shard();
    replica = tile.replica();
  } catch (const tvm_ffi::Error& e) {
    return VisitOutcome::error(e);
  }
  return and_then(visit_iters(ctx, shard), [&] { return visit_iters(ctx, replica); });
}

}  // namespace

VisitOutcome visit_stmt_expr_default(VisitContextBase& ctx, AnyView value) {
  if (const VisitRow* row = first_row_of(kVisitRows, value.type_index())) {
    return row->visit_children(ctx, value);
  }
  return ctx.default_visit_children_raw(ctx.value(), ctx.kind());
}

VisitOutcome visit_buffer_definition(VisitContextBase& ctx, const vura::BufferVar& buffer) {
  const vura::BufferTypeObj& type = buffer.ty_in_place();
  VisitOutcome outcome = visit_each(ctx, type.shape);
  if (outcome.is_continue()) outcome = visit_each(ctx, type.strides);
  if (outcome.is_continue()) outcome = visit(ctx, type.elem_offset);
  if (outcome.is_continue()) outcome = visit_each(ctx, type.allocated_addr);
  if (outcome.is_continue()) outcome = visit_layout(ctx, type.layout);
  return outcome;
}

VisitOutcome visit_tile_value(VisitContextBase& ctx, AnyView value) {
  const int32_t index = value.type_index();
  if (index == ir::TensorRegionObj::type_index()) return visit_region(ctx, value);
  if (tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(value)) return {};
  if (tvm_ffi::TypeTraits<ir::PrimExpr>::check_any_strict(value) || ir::is_kind(index, Kind::Stmt)) {
    return visit(ctx, value);
  }
  if (index != kTVMFFIArray) return {};
  // Arrays nest to any depth outside the visitor's own descent.
  try {
    return support::guard_recursion([&] {
      for (AnyView element : tvm_ffi::convert<tvm_ffi::Array>(value)) {
        VisitOutcome outcome = visit_tile_value(ctx, element);
        if (!outcome.is_continue()) return outcome;
      }
      return VisitOutcome();
    });
  } catch (const support::DepthLimitError& e) {
    return VisitOutcome::error(tvm_ffi::Error("RuntimeError", e.what()));
  }
}

VisitOutcome visit_scope_id_definition(VisitContextBase& ctx, const vura::ScopeIdDef& def) {
  VisitOutcome outcome;
  if (auto extents = def->extent_array()) outcome = visit_each(ctx, *extents);
  if (!outcome.is_continue()) return outcome;
  if (auto preferred = def->preferred_extent_array()) return visit_each(ctx, *preferred);
  return outcome;
}

}  // namespace passes::defaults
