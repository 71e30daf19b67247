/*
 * Rewrites a tile layout from the leaves up, with object identity as the only sign of change.
 * Expressions go through the mutator first, then iterators and finally the layout are rebuilt
 * around those that came back as other objects. An equal but newly made expression therefore still
 * causes a rebuild.
 */
#include "passes/frame/layout_rewrite.h"

#include <utility>
#include <vector>

#include "passes/frame/downcast.h"

namespace passes::frame {
namespace {

namespace vura = tvm::vura;
using tvm::ir::PrimExpr;

// Appends the rewritten iterators of `iters` to `out`; true when one changed.
bool rewrite_iters(Mutator& mutator, uint32_t kind, const tvm_ffi::TypedArray<vura::Iter>& iters,
                   std::vector<vura::Iter>& out) {
  bool changed = false;
  out.reserve(static_cast<size_t>(iters.size()));
  for (int64_t i = 0; i < iters.size(); ++i) {
    vura::Iter old = iters[i];
    vura::Iter rewritten = mutate_layout_iter(mutator, kind, old);
    changed = changed || !rewritten.same_as(old);
    // Unchanged iterators are kept too, so `out` is a complete list: if only the second of three
    // changes, it holds old, new, old.
    out.push_back(std::move(rewritten));
  }
  return changed;
}

}  // namespace

tvm_ffi::ObjectRef mutate_layout(Mutator& mutator, const tvm_ffi::ObjectRef& layout,
                                 uint32_t kind) {
  if (!layout.defined()) return layout;
  std::optional<vura::TileLayout> tile = clone_downcast<vura::TileLayout>(layout);
  if (!tile) return layout;
  tvm_ffi::TypedArray<vura::Iter> shard = tile->shard();
  tvm_ffi::TypedArray<vura::Iter> replica = tile->replica();
  std::vector<vura::Iter> new_shard, new_replica;
  // Both lists are rewritten before the test; joining the calls with `||` would leave
  // `new_replica` empty whenever a shard iterator changed.
  const bool shard_changed = rewrite_iters(mutator, kind, shard, new_shard);
  const bool replica_changed = rewrite_iters(mutator, kind, replica, new_replica);
  if (!shard_changed && !replica_changed) return layout;
  // The offset is passed on without going through the mutator.
  return vura::TileLayout::new_(std::move(new_shard), std::move(new_replica), tile->offset());
}

PrimExpr rewrite_prim_expr(Mutator& mutator, const PrimExpr& value, uint32_t kind) {
  if (mutator.type().value_rewrite == ValueRewrite::kNestedRun) {
    // The temporary result outlives the conversion that reads its view.
    return tvm_ffi::convert<PrimExpr>(run(mutator, Any(value)).view());
  }
  return mutate_to<PrimExpr>(mutator, AnyView(value), kind);
}

vura::Iter mutate_layout_iter(Mutator& mutator, uint32_t kind, vura::Iter iter) {
  PrimExpr extent = rewrite_prim_expr(mutator, iter->extent, kind);
  PrimExpr stride = rewrite_prim_expr(mutator, iter->stride, kind);
  if (extent.same_as(iter->extent) && stride.same_as(iter->stride)) return iter;
  return vura::Iter::from_complete_fields(std::move(extent), std::move(stride), iter->axis);
}

}  // namespace passes::frame
