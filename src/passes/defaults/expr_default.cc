// The default node mutation and the default rebuild of expressions: one
// row per expression kind the rebuild knows, tested in order; every other
// expression goes to the framework default.
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/kind_rows.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/store_rebuild.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"

namespace passes::defaults {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
using ir::Expr;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::ObjectRef;
using tvm_ffi::TypedArray;

// Returns the node itself without visiting anything below it, so expressions inside a variable's
// type, for example, are not reached from a use of the variable.
Expr keep(Mutator&, Expr expr, uint32_t) { return expr; }

// Only the indices are rewritten and the buffer is carried over. A mutator that replaces buffers
// has to go through mutate_load_with_buffer instead, as BufferRemaps does.
Expr rebuild_load(Mutator& mutator, Expr expr, uint32_t kind) {
  auto load = ir::TensorLoad::unchecked(std::move(expr));
  auto indices = mutate_child<TypedArray<PrimExpr>>(mutator, load->indices, kind);
  // Returning the original node when no child changed is what lets the parent's same_as test
  // succeed in turn, so an untouched tree keeps its identity up to the root. The other rebuild
  // functions follow the same rule.
  if (array_same_as(indices, load->indices)) return load;
  return ir::TensorLoad::copy_with(load, load->buffer, std::move(indices));
}

Expr rebuild_region(Mutator& mutator, Expr expr, uint32_t kind) {
  auto region = ir::TensorRegion::unchecked(std::move(expr));
  // The buffer is copied out first: region->buffer written as an argument beside std::move(region)
  // could be read after the move, as the order of arguments is unspecified.
  tvm::vura::BufferVar buffer = region->buffer;
  return mutate_buffer_region_with_buffer(mutator, std::move(region), std::move(buffer), kind);
}

Expr rebuild_tuple(Mutator& mutator, Expr expr, uint32_t kind) {
  auto tuple = ir::Tuple::unchecked(std::move(expr));
  auto fields = mutate_child<TypedArray<Expr>>(mutator, tuple->fields, kind);
  if (array_same_as(fields, tuple->fields)) return tuple;
  return ir::Tuple::copy_with(tuple, std::move(fields));
}

Expr rebuild_tuple_item(Mutator& mutator, Expr expr, uint32_t kind) {
  auto item = ir::TupleGetItem::unchecked(std::move(expr));
  Expr tuple = mutate_child<Expr>(mutator, item->tuple, kind);
  if (tuple.same_as(item->tuple)) return item;
  return ir::TupleGetItem::copy_with(item, std::move(tuple));
}

// The type of a "vura.buffer_data" call over `args`: a pointer to the
// element type of its buffer, in the buffer's scope.
ir::Type buffer_data_type(const TypedArray<Expr>& args) {
  // Checked before args[0] is read. The arguments are the rewritten ones, so a rewrite that
  // empties the list ends here as well.
  if (args.empty()) {
    throw tvm_ffi::Error("ValueError", "vura.buffer_data requires a buffer variable argument");
  }
  const auto buffer = tvm_ffi::convert<tvm::vura::BufferVar>(args[0]);
  const tvm::vura::BufferTypeObj& type = buffer.ty_in_place();
  return ir::PointerType::new_(type.dtype, type.scope.view());
}

Expr rebuild_call(Mutator& mutator, Expr expr, uint32_t kind) {
  auto call = ir::Call::unchecked(std::move(expr));
  ObjectRef callee = call->op;
  // Only an opaque expression is rewritten as a callee. Any other callee, such as an operator or a
  // global variable, is carried over without the mutator seeing it.
  if (ir::is_kind(callee.type_index(), Kind::OpaqueExpr)) {
    callee = mutate_child<Expr>(mutator, call->op, kind);
  }
  auto args = mutate_child<TypedArray<Expr>>(mutator, call->args, kind);
  if (callee.same_as(call->op) && array_same_as(args, call->args)) return call;
  // A call reading a buffer's data is typed by the buffer it reads.
  const bool reads_buffer_data = call->op.same_as(ir::Op::get("vura.buffer_data"));
  // If a pass swaps a float32 buffer for an int32 one, the old call type would still be a pointer
  // to float32; deriving it from the new argument gives a pointer to int32. Other calls keep their
  // type, even when their arguments changed.
  ir::Type type = reads_buffer_data ? buffer_data_type(args) : call->ty;
  return ir::Call::copy_with(call, std::move(type), std::move(callee), std::move(args));
}

// The value is rewritten before the body, and the bound variable is passed on as it is, so uses of
// it in the body still refer to this binding.
Expr rebuild_let(Mutator& mutator, Expr expr, uint32_t kind) {
  auto let = prim::Let::unchecked(std::move(expr));
  PrimExpr value = mutate_child<PrimExpr>(mutator, let->value, kind);
  PrimExpr body = mutate_child<PrimExpr>(mutator, let->body, kind);
  if (value.same_as(let->value) && body.same_as(let->body)) return let;
  return prim::Let::copy_with(let, let->var, std::move(value), std::move(body));
}

// Ramps, broadcasts and shuffles are rebuilt through their validating
// constructors, without a span.
Expr rebuild_ramp(Mutator& mutator, Expr expr, uint32_t kind) {
  auto ramp = prim::Ramp::unchecked(std::move(expr));
  PrimExpr base = mutate_child<PrimExpr>(mutator, ramp->base, kind);
  PrimExpr stride = mutate_child<PrimExpr>(mutator, ramp->stride, kind);
  PrimExpr lanes = mutate_child<PrimExpr>(mutator, ramp->lanes, kind);
  // An unchanged ramp returns here and so keeps its span; only a rebuilt one loses it. Broadcasts
  // and shuffles behave alike.
  if (base.same_as(ramp->base) && stride.same_as(ramp->stride) && lanes.same_as(ramp->lanes)) {
    return ramp;
  }
  return prim::Ramp::with_span(std::move(base), std::move(stride), std::move(lanes), {});
}

Expr rebuild_broadcast(Mutator& mutator, Expr expr, uint32_t kind) {
  auto broadcast = prim::Broadcast::unchecked(std::move(expr));
  PrimExpr value = mutate_child<PrimExpr>(mutator, broadcast->value, kind);
  PrimExpr lanes = mutate_child<PrimExpr>(mutator, broadcast->lanes, kind);
  if (value.same_as(broadcast->value) && lanes.same_as(broadcast->lanes)) return broadcast;
  return prim::Broadcast::with_span(std::move(value), std::move(lanes), {});
}

Expr rebuild_shuffle(Mutator& mutator, Expr expr, uint32_t kind) {
  auto shuffle = prim::Shuffle::unchecked(std::move(expr));
  auto vectors = mutate_child<TypedArray<PrimExpr>>(mutator, shuffle->vectors, kind);
  auto indices = mutate_child<TypedArray<PrimExpr>>(mutator, shuffle->indices, kind);
  if (array_same_as(vectors, shuffle->vectors) && array_same_as(indices, shuffle->indices)) {
    return shuffle;
  }
  // The indices are rewritten as primitive expressions, but the constructor takes an array of
  // general ones, hence the conversion.
  return prim::Shuffle::with_span(std::move(vectors), TypedArray<Expr>(std::move(indices)), {});
}

// One row of the dispatch table. The common signature lets every rebuild function stand in it, and
// each takes the expression by value and casts it unchecked, so a row must pair a kind with the
// function written for that kind.
struct ExprRow {
  Kind kind;
  Expr (*rebuild)(Mutator& mutator, Expr expr, uint32_t kind);
};

// "ir.Var" and "ir.OpaqueExpr" take their derived kinds too; the other rows
// only their own kind.
constexpr ExprRow kExprRows[] = {
    {Kind::Var, &keep},
    {Kind::TensorLoad, &rebuild_load},
    {Kind::TensorRegion, &rebuild_region},
    {Kind::Tuple, &rebuild_tuple},
    {Kind::TupleGetItem, &rebuild_tuple_item},
    {Kind::Call, &rebuild_call},
    {Kind::Let, &rebuild_let},
    {Kind::OpaqueExpr, &keep},
    {Kind::GlobalVar, &keep},
    {Kind::Op, &keep},
    {Kind::IntImm, &keep},
    {Kind::FloatImm, &keep},
    {Kind::StringImm, &keep},
    {Kind::Ramp, &rebuild_ramp},
    {Kind::Broadcast, &rebuild_broadcast},
    {Kind::Shuffle, &rebuild_shuffle},
};

}  // namespace

// Rewrites the indices and puts `buffer`, chosen by the caller, in place of the load's own. The
// load is rebuilt if either changed, so a new buffer alone is enough even when the indices are the
// same objects.
Expr mutate_load_with_buffer(Mutator& mutator, ir::TensorLoad load, tvm::vura::BufferVar buffer,
                             uint32_t kind) {
  auto indices = mutate_child<TypedArray<PrimExpr>>(mutator, load->indices, kind);
  if (buffer.same_as(load->buffer) && array_same_as(indices, load->indices)) return load;
  // The constructor takes a vector of general expressions; the identity function only widens each
  // index from PrimExpr to Expr.
  std::vector<Expr> index_exprs = try_map_array(indices, [](Expr e) { return e; });
  return ir::TensorLoad::from_buffer_with_span(std::move(buffer), std::move(index_exprs),
                                               load->span);
}

Expr mutate_expr_default(Mutator& mutator, Expr expr, uint32_t kind) {
  // The first matching row wins, so a row for a kind derived from Var or OpaqueExpr has an effect
  // only if it stands before the row of its base. The type index is read here, before the
  // expression is moved into the row's function.
  if (const ExprRow* row = first_row_of(kExprRows, expr.type_index())) {
    return row->rebuild(mutator, std::move(expr), kind);
  }
  // A kind without a row is not an error: the framework rewrites it in its generic way, and the
  // result must again be an expression.
  return frame::default_mutate_to<Expr>(mutator, AnyView(expr), kind);
}

// Sends a value of unknown type to the expression or the statement default by its kind. It keeps
// no record of replaced buffers; a mutator that needs one uses BufferRemaps::mutate_default, which
// has the same shape.
MutateResult mutate_stmt_expr_default(Mutator& mutator, AnyView value, uint32_t kind) {
  if (ir::is_kind(value.type_index(), Kind::Expr)) {
    Expr expr = mutate_expr_default(mutator, tvm_ffi::convert<Expr>(value), kind);
    return MutateResult::value(Any(std::move(expr)));
  }
  if (ir::is_kind(value.type_index(), Kind::Stmt)) {
    tvm::vura::Stmt stmt = mutate_stmt_default(mutator, tvm_ffi::convert<tvm::vura::Stmt>(value), kind);
    return MutateResult::value(Any(std::move(stmt)));
  }
  return frame::default_mutate(mutator, value, kind);
}

}  // namespace passes::defaults
