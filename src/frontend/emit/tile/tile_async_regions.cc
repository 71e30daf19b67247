// copy_async regions: the buffer indices of one element of a copy region
// (with the gather4 row choice), the run-time bounds predicate at a lane
// with the axes proven inside dropped, and the issuing lane's snapshots of
// region minima and gather coordinates.
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"

namespace frontend::emit {
namespace tile_async_regions_detail {

using tvm::ir::PrimExpr;

// The node is built inside catch_host, like the others in this file, so a host error comes back as
// a failed Result that callers pass on.
Result<PrimExpr> literal(std::string_view dtype, int64_t value) {
  return analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_(dtype, value)); });
}

Result<PrimExpr> cast_to(std::string_view dtype, const PrimExpr& value) {
  return analyze::catch_host([&] {
    return PrimExpr::unchecked(tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dtype), value, {}));
  });
}

Result<PrimExpr> binary(std::string_view op, const PrimExpr& lhs, const PrimExpr& rhs) {
  return analyze::op_binary(op, tvm_ffi::Any(lhs), tvm_ffi::Any(rhs));
}

// Gives the analyzer the expression bound to a variable in place of the bare variable; without
// bindings the expression passes unchanged.
Result<PrimExpr> resolved(const Emitter& e, const PrimExpr& expr) {
  if (e.expression_bindings == nullptr) return expr;
  return e.expression_bindings->resolve_expression(expr);
}

// Whether min >= 0 and min + extent <= shape are both proven.
Result<bool> axis_proven_inside(const Emitter& e, const tvm::analysis::Analyzer& analyzer, const PrimExpr& min,
                                const PrimExpr& shape, int64_t extent) {
  // Minimum 0, extent 16 and shape 64 ask for 0 >= 0 and 0 + 16 <= 64, both provable, so the axis
  // needs no run-time test. A minimum that is a variable with nothing known about it fails the
  // first proof.
  Result<PrimExpr> m = resolved(e, min);
  if (!m.ok()) return std::move(m).failure();
  Result<PrimExpr> s = resolved(e, shape);
  if (!s.ok()) return std::move(s).failure();
  // Both comparisons are built in the minimum's dtype, and the shape is cast to it below, so the
  // operands agree.
  const std::string dtype = analyze::prim_dtype_text(m.value());
  Result<PrimExpr> zero = literal(dtype, 0);
  if (!zero.ok()) return std::move(zero).failure();
  Result<PrimExpr> lower = binary("_OpGE", m.value(), zero.value());
  if (!lower.ok()) return std::move(lower).failure();
  Result<bool> above = analyze::catch_host([&] { return analyzer.can_prove(lower.value()); });
  // "Not provable" is an ordinary false and not an error: the axis merely keeps its run-time test.
  if (!above.ok() || !above.value()) return above;
  Result<PrimExpr> size = literal(dtype, extent);
  if (!size.ok()) return std::move(size).failure();
  Result<PrimExpr> end = binary("_OpAdd", m.value(), size.value());
  if (!end.ok()) return std::move(end).failure();
  Result<PrimExpr> limit = cast_to(dtype, s.value());
  if (!limit.ok()) return std::move(limit).failure();
  Result<PrimExpr> upper = binary("_OpLE", end.value(), limit.value());
  if (!upper.ok()) return std::move(upper).failure();
  return analyze::catch_host([&] { return analyzer.can_prove(upper.value()); });
}

// (index >= 0) And (index < shape), in the index's dtype.
Result<PrimExpr> axis_test(const PrimExpr& index, const PrimExpr& shape) {
  const std::string dtype = analyze::prim_dtype_text(index);
  Result<PrimExpr> zero = literal(dtype, 0);
  if (!zero.ok()) return zero;
  Result<PrimExpr> lower = binary("_OpGE", index, zero.value());
  if (!lower.ok()) return lower;
  Result<PrimExpr> limit = cast_to(dtype, shape);
  if (!limit.ok()) return limit;
  // Strictly less, because this tests the index of one element; axis_proven_inside uses <= because
  // it compares the end of a whole range.
  Result<PrimExpr> upper = binary("_OpLT", index, limit.value());
  if (!upper.ok()) return upper;
  return analyze::catch_host(
      [&] { return PrimExpr::unchecked(tvm::prim::And::with_span(lower.value(), upper.value(), {})); });
}

// Lowers `value` at the issuing lane into "let <name>: <type> = (<v>).clone();"
// and returns a new variable of `dtype` bound to the name.
Result<PrimExpr> snapshot_at_issuer(AsyncCopyEmitter& copy, const PrimExpr& value, std::string_view issuer,
                                    const std::string& base, const std::string& dtype) {
  Emitter& e = copy.e;
  // Lowering comes before the let line, so any lines it writes itself precede the one that uses
  // its result.
  Result<RustValue> lowered = expression_at_lane(
      e, value, issuer, lane_source_site(issuer, tile_async_copy::attributed_op_id(e, copy.op_id)));
  if (!lowered.ok()) return std::move(lowered).failure();
  const std::string name = e.control_name(base);
  e.emit_line("let " + name + ": " + lowered.value().rust_type + " = (" + lowered.value().code + ").clone();");
  Result<tvm::ir::Var> var = tile_common::tir_var(name, dtype);
  if (!var.ok()) return std::move(var).failure();
  // Binding the new TIR variable to the Rust name makes later lowering of expressions that contain
  // it read the fixed value, whichever lane they are lowered for.
  e.bind(var.value(), RustValue::named(name, lowered.value().rust_type, false));
  return PrimExpr::unchecked(var.value());
}

}  // namespace tile_async_regions_detail

namespace tile_async_copy {

std::optional<uint64_t> attributed_op_id(const Emitter& e, uint64_t op_id) {
  if (e.diagnostic) return std::nullopt;
  return op_id;
}

}  // namespace tile_async_copy

using tile_async_regions_detail::binary;
using tile_async_regions_detail::literal;
using tvm::ir::PrimExpr;

// Nothing is evaluated here: the result is a list of expressions in `linear`, which bounds_at_lane
// and the view writers lower later for a given lane.
Result<AsyncCopyEmitter::Indices> AsyncCopyEmitter::region_indices(const TileRegion& region,
                                                                   const tvm::ir::Var& linear,
                                                                   std::span<const int64_t> shape,
                                                                   std::span<const PrimExpr> gather) {
  const PrimExpr position = PrimExpr::unchecked(linear);
  Indices indices;
  // Without a gather the position is split over the region's own extents, not over `shape`. With
  // extents [1, 16] and shape [4, 4], position 5 becomes region coordinate (0, 5), though the view
  // knows that element as (1, 1). The minima are then added axis by axis.
  if (gather.empty()) {
    Result<std::vector<PrimExpr>> coordinates = tile_common::linear_coordinates(position, region.extents);
    if (!coordinates.ok()) return std::move(coordinates).failure();
    // The shorter list decides, so differing ranks never read past the end of either.
    const size_t count = std::min(region.mins.size(), coordinates.value().size());
    for (size_t i = 0; i < count; ++i) {
      Result<PrimExpr> index = tile_common::offset_index(region.mins[i], coordinates.value()[i]);
      if (!index.ok()) return std::move(index).failure();
      indices.push_back(std::move(index).value());
    }
    return indices;
  }
  // A gather chooses by row and offsets by column, which gives meaning to exactly two axes in both
  // the logical shape and the region.
  if (shape.size() != 2 || region.mins.size() != 2) {
    return Failure::unsupported("copy_async gather4 requires rank-2 logical regions");
  }
  // The split is over the logical shape here, since the row number it yields is what picks a
  // gather coordinate.
  Result<std::vector<PrimExpr>> split = tile_common::linear_coordinates(position, shape);
  if (!split.ok()) return std::move(split).failure();
  const PrimExpr& row = split.value()[0];
  // The selects are nested from the inside out, with the last coordinate as the fallback. For g0,
  // g1, g2 the loop runs k = 1, then k = 0, and yields select(row == 0, g0, select(row == 1, g1,
  // g2)). A single coordinate needs no select, and the branch above ensures that there is at least
  // one.
  PrimExpr selection = gather.back();
  for (size_t k = gather.size() - 1; k-- > 0;) {
    Result<PrimExpr> number = literal("int64", static_cast<int64_t>(k));
    if (!number.ok()) return std::move(number).failure();
    Result<PrimExpr> chosen = binary("_OpEQ", row, number.value());
    if (!chosen.ok()) return std::move(chosen).failure();
    Result<PrimExpr> select = analyze::catch_host([&] {
      return PrimExpr::unchecked(tvm::prim::Select::with_span(chosen.value(), gather[k], selection, {}));
    });
    if (!select.ok()) return std::move(select).failure();
    selection = std::move(select).value();
  }
  // The chosen coordinate takes the place of the row minimum, which lends only its dtype; the
  // column below still starts from its own minimum.
  Result<PrimExpr> first = tile_async_regions_detail::cast_to(analyze::prim_dtype_text(region.mins[0]), selection);
  if (!first.ok()) return std::move(first).failure();
  Result<PrimExpr> second = tile_common::offset_index(region.mins[1], split.value()[1]);
  if (!second.ok()) return std::move(second).failure();
  indices.push_back(std::move(first).value());
  indices.push_back(std::move(second).value());
  return indices;
}

// The proofs speak for the whole region and therefore for each of its elements, while the tests
// that remain look at the single element in `indices`. They are joined with And into one
// predicate, lowered once for `lane`.
Result<std::string> AsyncCopyEmitter::bounds_at_lane(Emitter& e, uint64_t op_id, const TileRegion& region,
                                                     std::span<const PrimExpr> indices, std::string_view lane,
                                                     std::optional<NestedLoadSite> site, bool every_axis) {
  // A lazy map passes a site that refuses loads, and the predicate is lowered under it. The table
  // writer passes none and gets an ordinary lane site.
  NestedLoadSite chosen =
      site ? std::move(*site) : lane_source_site(lane, tile_async_copy::attributed_op_id(e, op_id));
  // This analyzer is new and has been told nothing about the kernel's variables, so a proof rests
  // on the expressions and their resolved bindings.
  Result<tvm::analysis::Analyzer> analyzer = analyze::catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  const tvm_ffi::TypedArray<PrimExpr>& shape = region.buffer.ty_in_place().shape;
  std::optional<PrimExpr> predicate;
  const size_t axes = std::min(indices.size(), static_cast<size_t>(shape.size()));
  for (size_t i = 0; i < axes; ++i) {
    const PrimExpr extent_of_axis = shape[i];
    // The proof assumes that an index is a minimum plus an offset within the extent. A gathered
    // row is not formed that way, so callers with a gather set `every_axis`.
    if (!every_axis && i < region.mins.size() && i < region.extents.size()) {
      Result<bool> inside = tile_async_regions_detail::axis_proven_inside(e, analyzer.value(), region.mins[i],
                                                                         extent_of_axis, region.extents[i]);
      if (!inside.ok()) return std::move(inside).failure();
      if (inside.value()) continue;
    }
    Result<PrimExpr> test = tile_async_regions_detail::axis_test(indices[i], extent_of_axis);
    if (!test.ok()) return std::move(test).failure();
    if (!predicate) {
      predicate = std::move(test).value();
      continue;
    }
    Result<PrimExpr> joined = analyze::catch_host(
        [&] { return PrimExpr::unchecked(tvm::prim::And::with_span(*predicate, test.value(), {})); });
    if (!joined.ok()) return std::move(joined).failure();
    predicate = std::move(joined).value();
  }
  // When no axis leaves a test behind, the literal true is lowered, so callers can paste the
  // result into an if in every case.
  if (!predicate) {
    Result<PrimExpr> always = literal("bool", 1);
    if (!always.ok()) return std::move(always).failure();
    predicate = std::move(always).value();
  }
  Result<RustValue> lowered = expression_at_lane(e, *predicate, lane, std::move(chosen));
  if (!lowered.ok()) return std::move(lowered).failure();
  // The text becomes a Rust if condition, so any other type has to stop here.
  if (lowered.value().rust_type != "bool") {
    return Failure::unsupported("typed copy bounds predicate did not lower to bool");
  }
  return std::move(lowered).value().code;
}

// Only entries of `mins` change; buffer, scope and extents are carried over, so region_indices and
// the bounds proofs accept the result like any other region.
Result<AsyncCopyEmitter::TileRegion> AsyncCopyEmitter::snapshot_region_mins(const TileRegion& region,
                                                                            std::string_view issuer,
                                                                            std::string_view role) {
  TileRegion out = region;
  for (size_t i = 0; i < region.mins.size(); ++i) {
    const PrimExpr& min = region.mins[i];
    const std::string dtype = analyze::prim_dtype_text(min);
    // This precedes the literal shortcut, so a floating-point literal is refused as well.
    if (!tables::is_integer_dtype(dtype)) {
      return Failure::unsupported("copy_async " + std::string(role) + " minimum " + std::to_string(i) +
                                  " must be integer, got " + frontend::quoted(dtype));
    }
    // A literal has the same value at every lane. Keeping it also leaves the bounds proof a number
    // to work with, where a snapshot variable would hide it.
    if (analyze::int_imm(min)) continue;
    Result<PrimExpr> snapshot = tile_async_regions_detail::snapshot_at_issuer(
        *this, min, issuer, "async_copy_issue_" + std::string(role) + "_min_" + std::to_string(i), dtype);
    if (!snapshot.ok()) return std::move(snapshot).failure();
    out.mins[i] = std::move(snapshot).value();
  }
  return out;
}

Done AsyncCopyEmitter::snapshot_gather_coordinates(std::string_view issuer) {
  // The new variables are collected apart and put in place after the last one succeeds, so a
  // failure leaves `gather` as it was. Unlike minima, literal coordinates are snapshotted too.
  std::vector<PrimExpr> snapshots;
  snapshots.reserve(gather.size());
  for (size_t i = 0; i < gather.size(); ++i) {
    const std::string dtype = analyze::prim_dtype_text(gather[i]);
    if (!tables::is_integer_dtype(dtype)) {
      return Failure::unsupported("copy_async gather4 coordinate " + std::to_string(i) + " must be integer, got " +
                                  frontend::quoted(dtype));
    }
    Result<PrimExpr> snapshot = tile_async_regions_detail::snapshot_at_issuer(
        *this, gather[i], issuer, "async_copy_gather4_" + std::to_string(i), dtype);
    if (!snapshot.ok()) return std::move(snapshot).failure();
    snapshots.push_back(std::move(snapshot).value());
  }
  gather = std::move(snapshots);
  return done();
}

}  // namespace frontend::emit
