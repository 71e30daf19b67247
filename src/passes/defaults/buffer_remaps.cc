// Buffer definitions rewritten through a mutator, and their uses following
// the record of replaced buffer variables. A use never redefines: a store or
// load reached before its buffer's definition changed keeps the old
// variable.
#include "passes/defaults/buffer_remaps.h"

#include <utility>
#include <vector>

#include "passes/defaults/kind_rows.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/store_rebuild.h"
#include "passes/frame/layout_rewrite.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/var.h"
#include "tvm/vura/buffer_nodes.h"

namespace passes::defaults {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::TypedArray;
using vura::BufferVar;

// Each element is rewritten on its own and the array is assembled anew from the results, so
// callers detect a change with array_same_as.
TypedArray<PrimExpr> rewrite_each(Mutator& mutator, const TypedArray<PrimExpr>& exprs,
                                  uint32_t kind) {
  return ir::typed_array(try_map_array(exprs, [&](const PrimExpr& expr) {
    return frame::rewrite_prim_expr(mutator, expr, kind);
  }));
}

}  // namespace

// Null means that no replacement is recorded. Otherwise the pointer leads into the map's entry;
// inserting other entries does not move it, but a later definition of the same variable may
// overwrite what it points to.
const BufferVar* BufferRemaps::replacement_of(const tvm_ffi::ObjectRef& var) const noexcept {
  if (replacements_.empty()) return nullptr;
  auto found = replacements_.find(var.get());
  return found == replacements_.end() ? nullptr : &found->second.new_var;
}

// The lookup takes one step and follows no chain: if a was replaced by b, and b later by c, a use
// of a still gives b.
ir::Var BufferRemaps::use_variable(const ir::Var& var) const {
  const BufferVar* replacement = replacement_of(var);
  return replacement != nullptr ? *replacement : var;
}

BufferVar BufferRemaps::use_buffer(const BufferVar& var) const {
  const BufferVar* replacement = replacement_of(var);
  return replacement != nullptr ? *replacement : var;
}

BufferVar BufferRemaps::mutate_definition(Mutator& mutator, const BufferVar& var, uint32_t kind) {
  // A variable defined more than once gets the same replacement each time, and its type is not
  // rewritten again.
  if (const BufferVar* replacement = replacement_of(var)) return *replacement;
  const vura::BufferType type = var.ty();
  // The rewrites are separate statements because the mutator may keep state and sees them in this
  // order; written as arguments of make_node, they would run in an unspecified order.
  TypedArray<PrimExpr> shape = rewrite_each(mutator, type->shape, kind);
  TypedArray<PrimExpr> strides = rewrite_each(mutator, type->strides, kind);
  PrimExpr elem_offset = frame::rewrite_prim_expr(mutator, type->elem_offset, kind);
  TypedArray<PrimExpr> allocated_addr = rewrite_each(mutator, type->allocated_addr, kind);
  tvm_ffi::ObjectRef layout = frame::mutate_layout(mutator, type->layout, kind);
  // Nothing is recorded for an unchanged type, so uses keep the old variable and the defining
  // statement can be returned as the same node. A second definition of such a variable goes
  // through the rewrites again.
  if (array_same_as(shape, type->shape) && array_same_as(strides, type->strides) &&
      elem_offset.same_as(type->elem_offset) && array_same_as(allocated_addr, type->allocated_addr) &&
      layout.same_as(type->layout)) {
    return var;
  }
  auto new_type = ir::make_node<vura::BufferType>(
      type->span, type->dtype, type->scope, std::move(shape), std::move(strides),
      std::move(elem_offset), type->data_alignment, type->offset_factor, std::move(layout),
      std::move(allocated_addr));
  auto new_var = tvm_ffi::convert<BufferVar>(
      AnyView(ir::Var::copy_with(var, var->name, std::move(new_type))));
  // A nested rewrite may have recorded `var` meanwhile: the latest wins.
  const tvm_ffi::ObjectRef& key = var;
  // The entry holds a reference to `var`, so its address cannot pass to another variable that
  // would then inherit this replacement.
  auto [entry, inserted] = replacements_.try_emplace(key.get(), Replacement{var, new_var});
  if (!inserted) entry->second.new_var = new_var;
  return new_var;
}

vura::Stmt BufferRemaps::mutate_stmt(Mutator& mutator, vura::Stmt stmt, uint32_t kind) {
  const int32_t index = stmt.type_index();
  if (index == vura::AllocBufferObj::type_index()) {
    // The exact type index was just compared, so the unchecked cast is valid; the same holds for
    // the casts of loads and regions in mutate_expr.
    auto alloc = vura::AllocBuffer::unchecked(std::move(stmt));
    BufferVar buffer = mutate_definition(mutator, alloc->buffer, kind);
    if (buffer.same_as(alloc->buffer)) return alloc;
    return vura::AllocBuffer::copy_with(alloc, std::move(buffer));
  }
  if (index == vura::DeclBufferObj::type_index()) {
    // `decl` refers into the node that `stmt` holds, so `stmt` must not be moved from while `decl`
    // is in use.
    const auto& decl = payload<vura::DeclBufferObj>(stmt);
    // The data is rewritten before the definition is recorded, so an occurrence of the declared
    // variable inside it does not yet follow the replacement made here.
    auto data = frame::mutate_to<ir::Expr>(mutator, AnyView(decl.data), kind);
    BufferVar buffer = mutate_definition(mutator, decl.buffer, kind);
    if (data.same_as(decl.data) && buffer.same_as(decl.buffer)) return stmt;
    return ir::make_node<vura::DeclBuffer>(decl.span, std::move(buffer), std::move(data));
  }
  if (index == vura::BufferStoreObj::type_index()) {
    // The buffer is taken out in a statement of its own, before `stmt` is moved into the next
    // call.
    BufferVar buffer = use_buffer(payload<vura::BufferStoreObj>(stmt).buffer);
    return mutate_store_with_buffer(mutator, std::move(stmt), std::move(buffer), kind);
  }
  return mutate_stmt_default(mutator, std::move(stmt), kind);
}

ir::Expr BufferRemaps::mutate_expr(Mutator& mutator, ir::Expr expr, uint32_t kind) {
  const int32_t index = expr.type_index();
  // A variable is only looked up, and its type is not descended into. Rewriting the type happens
  // at the definition, which is what keeps a use from creating a variable of its own.
  if (ir::is_kind(index, Kind::Var)) return use_variable(ir::Var::unchecked(std::move(expr)));
  if (index == ir::TensorLoadObj::type_index()) {
    auto load = ir::TensorLoad::unchecked(std::move(expr));
    BufferVar buffer = use_buffer(tvm_ffi::convert<BufferVar>(AnyView(load->buffer)));
    // The helper rewrites the indices and returns the same load if neither they nor the buffer
    // changed.
    return mutate_load_with_buffer(mutator, std::move(load), std::move(buffer), kind);
  }
  if (index == ir::TensorRegionObj::type_index()) {
    auto region = ir::TensorRegion::unchecked(std::move(expr));
    BufferVar buffer = use_buffer(tvm_ffi::convert<BufferVar>(AnyView(region->buffer)));
    return mutate_buffer_region_with_buffer(mutator, std::move(region), std::move(buffer), kind);
  }
  return mutate_expr_default(mutator, std::move(expr), kind);
}

// Both typed paths wrap their result as a value even when the node came back unchanged; a caller
// tells the difference by object identity.
frame::MutateResult BufferRemaps::mutate_default(Mutator& mutator, AnyView value, uint32_t kind) {
  if (ir::is_kind(value.type_index(), Kind::Stmt)) {
    vura::Stmt stmt = mutate_stmt(mutator, tvm_ffi::convert<vura::Stmt>(value), kind);
    return MutateResult::value(Any(std::move(stmt)));
  }
  if (ir::is_kind(value.type_index(), Kind::Expr)) {
    ir::Expr expr = mutate_expr(mutator, tvm_ffi::convert<ir::Expr>(value), kind);
    return MutateResult::value(Any(std::move(expr)));
  }
  return frame::default_mutate(mutator, value, kind);
}

}  // namespace passes::defaults
