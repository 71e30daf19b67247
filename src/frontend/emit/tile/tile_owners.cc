// Decisions over register tiles distributed across the threads of a warp,
// warpgroup or CTA: whether the operands of an operation are distributed
// alike (else they are transported through snapshots first), and whether
// an operation on canonical warpgroup tiles may run owner-driven, each
// thread walking its own row. Nothing here writes code.
#include <algorithm>
#include <utility>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/shapes.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::tile {
namespace {

bool is_register_float(std::string_view dtype) {
  return dtype == "bfloat16" || dtype == "float16" || dtype == "float32";
}

// False means the analyzer found no proof, not that the values differ. Callers here treat it as
// the cautious answer.
Result<bool> prove_equal(Emitter& e, const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b) {
  return analyze::catch_host([&] { return e.ctx.analyzer.can_prove_equal(a, b); });
}

// Whether the analyzer proves every pair equal; a count mismatch is false.
Result<bool> all_proven_equal(Emitter& e, std::span<const tvm::ir::PrimExpr> a,
                              std::span<const tvm::ir::PrimExpr> b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    Result<bool> equal = prove_equal(e, a[k], b[k]);
    // Stops at the first pair that fails or is unproven and returns that result as it is.
    if (!equal.ok() || !equal.value()) return equal;
  }
  return true;
}

// The buffer's declared layout, canonicalised.
Result<tvm::vura::Layout> tile_same_distributed_owner_mapping(const TileRegion& region) {
  const tvm_ffi::ObjectRef& layout = region.buffer.ty_in_place().layout;
  // A buffer without a declared layout is an error here, not a mismatch.
  if (!layout) return Failure::host("ValueError", "'NoneType' object has no attribute 'canonicalize'");
  return analyze::catch_host([&] { return tvm::vura::Layout::unchecked(layout).canonicalize(); });
}

// Whether a later distributed region differs from the first in extents,
// minima, declared shape or canonical layout.
Result<bool> differs_from(Emitter& e, const TileRegion& first, const TileRegion& other) {
  // Plain comparisons come first, so the analyzer and the layout canonicalisation run only for
  // regions that could still match.
  if (first.extents != other.extents || first.mins.size() != other.mins.size()) return true;
  Result<bool> mins = all_proven_equal(e, first.mins, other.mins);
  // An unproven minimum counts as a difference, which leads the caller to transport through
  // snapshots. A failure is passed on unchanged.
  if (!mins.ok() || !mins.value()) return mins.ok() ? Result<bool>(true) : std::move(mins).failure();
  Result<bool> shapes = all_proven_equal(e, buffer_shape(first.buffer), buffer_shape(other.buffer));
  if (!shapes.ok() || !shapes.value()) return shapes.ok() ? Result<bool>(true) : std::move(shapes).failure();
  Result<tvm::vura::Layout> a = tile_same_distributed_owner_mapping(first);
  if (!a.ok()) return std::move(a).failure();
  Result<tvm::vura::Layout> b = tile_same_distributed_owner_mapping(other);
  if (!b.ok()) return std::move(b).failure();
  // Both layouts are canonicalised first, so two spellings that canonicalise to the same form do
  // not count as different.
  Result<bool> equal = analyze::structural_equal(a.value(), b.value());
  if (!equal.ok()) return std::move(equal).failure();
  return !equal.value();
}

// Shard `iter` is (`axis`, static `extent`, stride 1).
Result<bool> shard_is(const tvm::vura::Iter& iter, std::string_view axis, int64_t extent) {
  Result<std::string> name = analyze::axis_name(iter->axis);
  if (!name.ok()) return std::move(name).failure();
  // A symbolic extent or stride has no literal value and so does not match.
  return name.value() == axis && int_literal(iter->extent) == extent && int_literal(iter->stride) == 1;
}

// A scalar operand's load of a one-element register scalar that shares no
// storage with the operation's regions.
Result<bool> is_independent_scalar_load(Emitter& e, const tvm::ir::TensorLoad& load, const tvm::vura::BufferVar& buffer,
                                        std::span<const size_t> backings) {
  const std::string scope = analyze::buffer_scope(buffer);
  if ((scope != "local" && scope != "local_scalar") || !is_register_float(analyze::buffer_dtype(buffer))) return false;
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  const analyze::LayoutInfo& info = layout.value();
  // The scalar must be one element stored once per thread: shape {1}, the single axis "m" and a
  // physical span of 1.
  if (info.shape.size() != 1 || analyze::static_extent(info.shape[0]) != 1 ||
      info.axes != std::vector<std::string>{"m"} || info.physical_span != 1) {
    return false;
  }
  std::optional<tvm::vura::TileLayout> declared = tile_layout_of(buffer);
  if (!declared) return false;
  Result<std::optional<tvm::vura::TileLayout>> canonical = canonical_tile_layout(*declared);
  if (!canonical.ok()) return std::move(canonical).failure();
  if (!canonical.value()) return false;
  Result<bool> pure = tile_layout_is_pure_shard(*canonical.value());
  if (!pure.ok() || !pure.value()) return pure;
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = analyze::catch_host([&] { return canonical.value()->shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  if (shard.value().size() != 1) return false;
  Result<bool> unit = shard_is(shard.value()[0], "m", 1);
  if (!unit.ok() || !unit.value()) return unit;
  // With a single element, index 0 is the one valid position, and it must be a literal so that no
  // proof is needed.
  for (int64_t i = 0; i < load->indices.size(); ++i) {
    if (int_literal(load->indices[i]) != 0) return false;
  }
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  const std::optional<size_t>& backing = plan.value()->backing;
  // An unknown backing counts as dependent, because overlap with the operation's regions could not
  // be ruled out.
  return backing && std::find(backings.begin(), backings.end(), *backing) == backings.end();
}

}  // namespace

Result<std::vector<std::string>> tile_distributed_owner_axes(Emitter& e, const TileRegion& region) {
  // Only local register tiles are distributed across threads here; an empty list tells callers
  // that the region is not.
  if (region.scope != "local") return std::vector<std::string>();
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  return distributed_owner_axes(layout.value().axes);
}

// Regions that are not distributed are left out, so with fewer than two distributed ones the
// answer is false. The others are compared with the first, which is enough to find one that is
// laid out differently.
Result<bool> tile_needs_distributed_owner_transport(Emitter& e, std::span<const TileRegion* const> regions) {
  std::vector<const TileRegion*> distributed;
  for (const TileRegion* region : regions) {
    Result<std::vector<std::string>> axes = tile_distributed_owner_axes(e, *region);
    if (!axes.ok()) return std::move(axes).failure();
    if (!axes.value().empty()) distributed.push_back(region);
  }
  for (size_t i = 1; i < distributed.size(); ++i) {
    Result<bool> differs = differs_from(e, *distributed[0], *distributed[i]);
    if (!differs.ok() || differs.value()) return differs;
  }
  return false;
}

// Accepts a 128-row register tile in which thread t of the warpgroup holds row t, and returns its
// canonical layout so that callers can compare tiles. An empty answer means the tile does not have
// this form; failures come from inspecting it.
Result<std::optional<tvm::vura::TileLayout>> tile_canonical_tid_owner_layout(Emitter& e, const TileRegion& region) {
  using Answer = std::optional<tvm::vura::TileLayout>;
  if (region.scope != "local" || region.extents.size() != 2 || region.extents[0] != 128 || region.extents[1] < 2) {
    return Answer();
  }
  // The rows must start at literal 0, which with 128 rows covers the whole warpgroup. The column
  // minimum may be nonzero, provided the loop below accepts its expression.
  if (int_literal(region.mins[0]) != 0) return Answer();
  for (const tvm::ir::PrimExpr& min : region.mins) {
    Result<bool> owner = is_owner_region_min_expression(e.ctx.schema, min);
    if (!owner.ok()) return std::move(owner).failure();
    if (!owner.value()) return Answer();
  }
  const std::vector<tvm::ir::PrimExpr> shape = buffer_shape(region.buffer);
  if (shape.size() != 2) return Answer();
  std::optional<int64_t> dims[2];
  for (size_t k = 0; k < 2; ++k) {
    Result<std::optional<int64_t>> dim = static_int(e.ctx.analyzer, shape[k]);
    if (!dim.ok()) return std::move(dim).failure();
    dims[k] = dim.value();
  }
  // This tests the declared buffer, not the region. The buffer may be wider than the region, so n
  // can exceed extents[1].
  if (dims[0] != 128 || !dims[1] || *dims[1] < 2) return Answer();
  const int64_t n = *dims[1];
  std::optional<tvm::vura::TileLayout> declared = tile_layout_of(region.buffer);
  if (!declared) return Answer();
  Result<Answer> canonical = canonical_tile_layout(*declared);
  if (!canonical.ok() || !canonical.value()) return canonical;
  Result<bool> pure = tile_layout_is_pure_shard(*canonical.value());
  if (!pure.ok()) return std::move(pure).failure();
  if (!pure.value()) return Answer();
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = analyze::catch_host([&] { return canonical.value()->shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  if (shard.value().size() != 2) return Answer();
  // The order matters: the first shard entry spreads rows over threads and the second keeps the n
  // columns in thread memory.
  Result<bool> rows = shard_is(shard.value()[0], "tid_in_wg", 128);
  if (!rows.ok()) return std::move(rows).failure();
  Result<bool> columns = shard_is(shard.value()[1], "m", n);
  if (!columns.ok()) return std::move(columns).failure();
  if (!rows.value() || !columns.value()) return Answer();
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  // The inspected layout must agree with the declared one. For a 128 by 16 tile, each thread
  // stores exactly its 16 elements, so the span is 16 and there is no padding.
  if (layout.value().axes != std::vector<std::string>{"m", "tid_in_wg"} || layout.value().physical_span != n) {
    return Answer();
  }
  return canonical;
}

// Region operands are skipped, since their overlap is checked by tile_owner_driven_extent. Scalars
// are walked node by node: each node must be of an accepted kind, and each load must pass
// is_independent_scalar_load.
Result<bool> tile_scalar_operands_are_independent(Emitter& e, std::span<const TileOperand> operands,
                                                  std::span<const size_t> backings) {
  bool independent = true;
  for (const TileOperand& operand : operands) {
    const auto* scalar = std::get_if<analyze::tile_forms::TileScalar>(&operand);
    if (scalar == nullptr) continue;
    Result<std::optional<tvm_ffi::ObjectRef>> node = scalar_node(*scalar);
    if (!node.ok()) return std::move(node).failure();
    if (!node.value()) continue;
    std::optional<Failure> failure =
        visit_value_expression(e.ctx.schema, *node.value(), [&](const tvm_ffi::ObjectRef& visited) -> std::optional<Failure> {
          // Returning nullopt reports no failure, so once a node has disqualified the operands,
          // the remaining visits do nothing and cannot set the flag back to true.
          if (!independent) return std::nullopt;
          std::optional<std::string_view> kind = analyze::kind(visited);
          if (!kind || !is_owner_scalar_expr_node(e.ctx.schema, *kind)) {
            independent = false;
            return std::nullopt;
          }
          // Nodes other than loads pass on their kind alone, because they read no storage
          // themselves.
          if (*kind != "TensorLoad") return std::nullopt;
          tvm::ir::TensorLoad load = tvm::ir::TensorLoad::unchecked(visited);
          std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
          if (!buffer) {
            independent = false;
            return Failure::host("ValueError", "TensorLoad source is not a buffer");
          }
          Result<bool> passes = is_independent_scalar_load(e, load, *buffer, backings);
          if (!passes.ok()) return std::move(passes).failure();
          independent = passes.value();
          return std::nullopt;
        });
    if (failure) return *std::move(failure);
  }
  return independent;
}

// The answer is the number of columns each thread walks in its own row, or empty when some
// condition is not met. An empty answer is a normal outcome; only failed inspections return a
// Failure.
Result<std::optional<int64_t>> tile_owner_driven_extent(Emitter& e, const ParsedTileCall& call, bool allow) {
  using Answer = std::optional<int64_t>;
  // Cheap conditions come first: the caller's permission, the emitter's ability to analyse and
  // warpgroup scope, which the 128-thread row ownership relies on.
  if (!allow || !e.analysis_capable || call.exec_scope != "warpgroup") return Answer();
  if (call.attr_bool("snapshot_source") || call.attr_bool("zero_fill_invalid_source")) return Answer();
  const std::vector<const TileRegion*> regions = operation_regions(call);
  for (const TileRegion* region : regions) {
    if (!is_register_float(region->dtype)) return Answer();
  }
  const TileRegion& destination = call.destination;
  // The destination sets the reference layout; the loop below requires the remaining regions to
  // match it.
  Result<std::optional<tvm::vura::TileLayout>> layout = tile_canonical_tid_owner_layout(e, destination);
  if (!layout.ok()) return std::move(layout).failure();
  if (!layout.value()) return Answer();
  // The loop starts at 1 because the first region is taken to be the destination, already checked
  // above. Equal layout, extents and minima mean that a thread finds each source element at the
  // same place in its own row as the element it writes.
  for (size_t i = 1; i < regions.size(); ++i) {
    Result<std::optional<tvm::vura::TileLayout>> other = tile_canonical_tid_owner_layout(e, *regions[i]);
    if (!other.ok()) return std::move(other).failure();
    if (!other.value()) return Answer();
    Result<bool> same_layout = analyze::structural_equal(*other.value(), *layout.value());
    if (!same_layout.ok()) return std::move(same_layout).failure();
    if (!same_layout.value() || regions[i]->extents != destination.extents) return Answer();
    Result<bool> mins = all_proven_equal(e, regions[i]->mins, destination.mins);
    if (!mins.ok()) return std::move(mins).failure();
    if (!mins.value()) return Answer();
  }
  std::vector<size_t> backings;
  for (const TileRegion* region : regions) {
    Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(region->buffer);
    if (!plan.ok()) return std::move(plan).failure();
    // Without a known backing, overlap between regions cannot be decided, so the answer is empty.
    if (!plan.value()->backing) return Answer();
    backings.push_back(*plan.value()->backing);
  }
  for (size_t i = 1; i < regions.size(); ++i) {
    // Only sources sharing storage with the destination matter, since sources are read and not
    // written. Sharing is accepted when both are the same region, because a thread then overwrites
    // just the element it has read; a shifted overlap could overwrite an element still to be read.
    if (backings[i] != backings[0]) continue;
    Result<bool> same = same_region(e.ctx.analyzer, *regions[i], destination);
    if (!same.ok()) return std::move(same).failure();
    if (!same.value()) return Answer();
  }
  // A scalar stored in one of these tiles could change while the row is being written, so its
  // loads must use other storage.
  Result<bool> independent = tile_scalar_operands_are_independent(e, call.operands, backings);
  if (!independent.ok()) return std::move(independent).failure();
  if (!independent.value()) return Answer();
  // For a destination of 128 by 16 this returns 16.
  return Answer(destination.extents[1]);
}

}  // namespace frontend::emit::tile
