// The tensor-memory layouts gemm_async reads besides its accumulator's
// plain lanes: block-scale factors, whose bytes each MMA step reads at
// fixed lanes and cells, and the two weight-stationary arrangements that
// keep a 64-row operand in two lane halves. All are checked against the
// region's origin, so a region may start at any lane and column.
//
// The block-scale steps and the batched halves are proven at one symbolic
// element, written in the digits the ABI reads (step, lane group, lane and
// byte; half, row and column) with their ranges bound in the analyzer, so
// that the proof costs the same whatever the operand's size. Where it does
// not decide, a step (or a half, then a row of it) is proven alone, and the
// elements of what that does not decide are checked in order, so that a
// refusal names the first element that breaks the ABI.
#include <variant>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::tcgen_layout {
namespace {

using coordinates::PhysicalCoordinates;

constexpr std::string_view kTmemOp = "gemm_async";

struct TmemCell {
  tvm::ir::PrimExpr lane;
  tvm::ir::PrimExpr col;
};

bool is_tmem(const PhysicalCoordinates& physical) { return coordinates::axes_are(physical, {"TLane", "TCol"}); }
TmemCell cell_of(const PhysicalCoordinates& physical) {
  return {*coordinates::physical_get(physical, "TLane"), *coordinates::physical_get(physical, "TCol")};
}
std::string axes_text(const PhysicalCoordinates& physical) {
  return quoted_list(coordinates::physical_axes(physical));
}

Failure block_scale_axes_refusal(const std::string& name, const PhysicalCoordinates& physical) {
  return parse::tile_refusal(kTmemOp, "block-scale TMEM layout must map exactly to TLane/TCol for " + name +
                                          ", got " + axes_text(physical));
}

Result<PhysicalCoordinates> at(const TileRegion& region, std::vector<Val> point) {
  return coordinates::physical_layout_coordinates_at(region, point, kTmemOp);
}

Result<tvm::analysis::Analyzer> new_analyzer() {
  return catch_host([] { return tvm::analysis::Analyzer::new_(); });
}

// Whether the analyzer proves `actual` == `base` + `offset`.
Result<bool> proves_offset(const tvm::analysis::Analyzer& analyzer, const tvm::ir::PrimExpr& actual,
                           const Val& base, const Val& offset) {
  Result<Val> expected = coordinates::val_op("_OpAdd", base, offset);
  if (!expected.ok()) return std::move(expected).failure();
  return coordinates::prove_equal(analyzer, Val{actual}, expected.value());
}

Result<bool> proves(const tvm::analysis::Analyzer& analyzer, const tvm::ir::PrimExpr& condition) {
  return catch_host([&] { return analyzer.can_prove(condition); });
}

// Whether the analyzer proves the symbolic element's cell at (lane0 +
// lanes, col0 + columns); false for anything else, a failure included.
bool proves_cell(const tvm::analysis::Analyzer& analyzer, const Result<PhysicalCoordinates>& element,
                 const Val& lane0, const Val& col0, const Result<Val>& lanes, const Result<Val>& columns) {
  if (!element.ok() || !is_tmem(element.value()) || !lanes.ok() || !columns.ok()) return false;
  const TmemCell actual = cell_of(element.value());
  Result<bool> lane = proves_offset(analyzer, actual.lane, lane0, lanes.value());
  if (!lane.ok() || !lane.value()) return false;
  Result<bool> column = proves_offset(analyzer, actual.col, col0, columns.value());
  return column.ok() && column.value();
}

// The bytes (row, base + byte) of the steps at lane row % 32 and column
// col0 + 4 (row / 32) + byte, col0 the column of (0, base), proven at one
// symbolic element: row = 32 g + l, l over the lanes, g over the lane
// groups, byte over a step's width, and base over the steps (ki * stride,
// ki over `steps`) or the one step at `base`. False when the proof does not
// decide, and for rows the lane groups do not divide.
bool proves_block_scale_steps(const TileRegion& region, int64_t rows, int64_t width,
                              std::variant<int64_t, std::pair<int64_t, int64_t>> steps) {
  using coordinates::val_op;
  if (rows > 32 && rows % 32 != 0) return false;
  coordinates::SymbolicRanges point;
  Result<Val> lane = point.index("talvex_scale_lane", std::min<int64_t>(rows, 32));
  Result<Val> group = lane.ok() ? point.index("talvex_scale_group", rows / 32) : lane;
  Result<Val> byte = group.ok() ? point.index("talvex_scale_byte", width) : group;
  Result<Val> base = Val{int64_t{0}};
  if (const int64_t* at_base = std::get_if<int64_t>(&steps)) {
    base = Val{*at_base};
  } else {
    const auto [count, stride] = std::get<std::pair<int64_t, int64_t>>(steps);
    Result<Val> step = byte.ok() ? point.index("talvex_scale_step", count) : byte;
    base = step.ok() ? val_op("_OpMul", Val{stride}, step.value()) : step;
  }
  if (!base.ok()) return false;
  Result<tvm::analysis::Analyzer> analyzer = point.analyzer();
  if (!analyzer.ok()) return false;
  Result<Val> group_rows = val_op("_OpMul", Val{32}, group.value());
  Result<Val> row = group_rows.ok() ? val_op("_OpAdd", group_rows.value(), lane.value()) : group_rows;
  Result<Val> column = val_op("_OpAdd", base.value(), byte.value());
  if (!row.ok() || !column.ok()) return false;
  Result<PhysicalCoordinates> origin = at(region, {Val{0}, base.value()});
  if (!origin.ok() || !is_tmem(origin.value())) return false;
  Result<Val> group_bytes = val_op("_OpMul", Val{4}, group.value());
  Result<Val> bytes = group_bytes.ok() ? val_op("_OpAdd", group_bytes.value(), byte.value()) : group_bytes;
  return proves_cell(analyzer.value(), at(region, {row.value(), column.value()}), Val{0},
                     Val{cell_of(origin.value()).col}, lane, bytes);
}

// The halves' elements (b, r, c) at lane0 + r + 64 b and col0 + c, proven at
// one symbolic element of every half, row and column, or of those of one
// half (`half`), or of one row of it (and `row`); false when the proof does
// not decide.
bool proves_ws_batched(const TileRegion& region, const TmemCell& base, int64_t rows, int64_t cols,
                       std::optional<int64_t> half, std::optional<int64_t> row) {
  coordinates::SymbolicRanges point;
  Result<Val> b = half ? Result<Val>(Val{*half}) : point.index("talvex_ws_half", 2);
  Result<Val> r = !b.ok() ? b : row ? Result<Val>(Val{*row}) : point.index("talvex_ws_row", rows);
  Result<Val> c = r.ok() ? point.index("talvex_ws_column", cols) : r;
  if (!c.ok()) return false;
  Result<tvm::analysis::Analyzer> analyzer = point.analyzer();
  if (!analyzer.ok()) return false;
  Result<Val> half_lanes = coordinates::val_op("_OpMul", Val{64}, b.value());
  Result<Val> lanes = half_lanes.ok() ? coordinates::val_op("_OpAdd", r.value(), half_lanes.value()) : half_lanes;
  return proves_cell(analyzer.value(), at(region, {b.value(), r.value(), c.value()}), Val{base.lane}, Val{base.col},
                     lanes, c);
}

// Step ki's bytes, element by element: rows in order, each row's bytes in
// order.
std::optional<Failure> check_block_scale_step(const tvm::analysis::Analyzer& analyzer, const TileRegion& region,
                                              const std::string& n, int64_t rows, int64_t base, int64_t width,
                                              const tvm::ir::PrimExpr& col0) {
  using parse::tile_refusal;
  for (int64_t row = 0; row < rows; ++row) {
    for (int64_t b = 0; b < width; ++b) {
      const int64_t column = base + b;
      Result<PhysicalCoordinates> point = at(region, {Val{row}, Val{column}});
      if (!point.ok()) return std::move(point).failure();
      if (!is_tmem(point.value())) return block_scale_axes_refusal(n, point.value());
      const TmemCell actual = cell_of(point.value());
      Result<Val> expected_col = coordinates::val_op("_OpAdd", Val{col0}, Val{(row / 32) * 4 + b});
      if (!expected_col.ok()) return std::move(expected_col).failure();
      Result<tvm::ir::PrimExpr> expected = coordinates::simplify_val(analyzer, expected_col.value());
      if (!expected.ok()) return std::move(expected).failure();
      Result<bool> lane_ok = coordinates::prove_equal(analyzer, Val{actual.lane}, Val{row % 32});
      if (!lane_ok.ok()) return std::move(lane_ok).failure();
      Result<bool> col_ok = lane_ok.value() ? coordinates::prove_equal(analyzer, Val{actual.col}, Val{expected.value()})
                                            : Result<bool>(false);
      if (!col_ok.ok()) return std::move(col_ok).failure();
      if (col_ok.value()) continue;
      Result<std::string> expected_text = repr_text(expected.value());
      if (!expected_text.ok()) return std::move(expected_text).failure();
      Result<std::string> lane_text = repr_text(actual.lane);
      if (!lane_text.ok()) return std::move(lane_text).failure();
      Result<std::string> col_text = repr_text(actual.col);
      if (!col_text.ok()) return std::move(col_text).failure();
      return tile_refusal(kTmemOp, "block-scale TMEM layout does not match the instruction ABI for " + n +
                                   " at logical (" + std::to_string(row) + ", " + std::to_string(column) +
                                   "); expected (TLane=" + std::to_string(row % 32) + ", TCol=" +
                                   expected_text.value() + "), got (TLane=" + lane_text.value() + ", TCol=" +
                                   col_text.value() + ")");
    }
  }
  return std::nullopt;
}

// The halves element by element: half, row and column in order. In the
// symbolic mode a half, and then a row of a half, that one symbolic element
// proves is passed over, so that the first element that breaks the ABI is
// found after a proof per row rather than a check per element.
std::optional<Failure> check_ws_batched(const tvm::analysis::Analyzer& analyzer, const TileRegion& region,
                                        const std::string& n, const TmemCell& base, int64_t rows, int64_t cols,
                                        ProofMode mode) {
  const bool symbolic = mode == ProofMode::kSymbolicFirst;
  for (int64_t b = 0; b < 2; ++b) {
    if (symbolic && proves_ws_batched(region, base, rows, cols, b, std::nullopt)) continue;
    for (int64_t r = 0; r < rows; ++r) {
      if (symbolic && proves_ws_batched(region, base, rows, cols, b, r)) continue;
      for (int64_t c = 0; c < cols; ++c) {
        auto mismatch = [&] {
          return parse::tile_refusal(kTmemOp, "batched " + n +
                                                  " layout does not match the two-lane-half weight-stationary ABI "
                                                  "at logical (" + std::to_string(b) + ", " + std::to_string(r) +
                                                  ", " + std::to_string(c) + ")");
        };
        Result<PhysicalCoordinates> point = at(region, {Val{b}, Val{r}, Val{c}});
        if (!point.ok()) return std::move(point).failure();
        if (!is_tmem(point.value())) return mismatch();
        const TmemCell actual = cell_of(point.value());
        Result<bool> lane_ok = proves_offset(analyzer, actual.lane, Val{base.lane}, Val{r + 64 * b});
        if (!lane_ok.ok()) return std::move(lane_ok).failure();
        if (!lane_ok.value()) return mismatch();
        Result<bool> col_ok = proves_offset(analyzer, actual.col, Val{base.col}, Val{c});
        if (!col_ok.ok()) return std::move(col_ok).failure();
        if (!col_ok.value()) return mismatch();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<BlockScaleLayout> prove_block_scale_layout(const SpendProofWork& spend, const TileRegion& region,
                                                  std::string_view name, int64_t rows, int64_t steps, int64_t width,
                                                  ProofMode mode) {
  using parse::tile_refusal;
  const std::string n(name);
  if (steps < 1) return tile_refusal(kTmemOp, "block-scale K must contain at least one MMA step");
  const int64_t extent = region.logical_shape()[1];
  if (extent < 1) return tile_refusal(kTmemOp, n + " scale K extent must be positive");
  Result<tvm::analysis::Analyzer> made = new_analyzer();
  if (!made.ok()) return std::move(made).failure();
  const tvm::analysis::Analyzer& analyzer = made.value();
  if (auto refused = spend(ProofCharge{std::string(kTmemOp), "block-scale TMEM proofs of " + n,
                                       limits::Work::kTmemElement, {steps, rows, width}})) {
    return *std::move(refused);
  }
  BlockScaleLayout layout{extent / steps, {}};
  // Where every step's bytes are proven at once, only the steps' bases are
  // checked one by one.
  const bool symbolic = mode == ProofMode::kSymbolicFirst;
  const bool every_step =
      symbolic && proves_block_scale_steps(region, rows, width, std::pair(steps, layout.stride));
  for (int64_t ki = 0; ki < steps; ++ki) {
    const int64_t base = ki * layout.stride;
    if (base + width > extent) {
      return tile_refusal(kTmemOp, "block-scale region does not contain the " + n + " bytes addressed by ki=" +
                                   std::to_string(ki) + ": base=" + std::to_string(base) + ", width=" +
                                   std::to_string(width) + ", extent=" + std::to_string(extent));
    }
    Result<PhysicalCoordinates> origin = at(region, {Val{0}, Val{base}});
    if (!origin.ok()) return std::move(origin).failure();
    if (!is_tmem(origin.value())) return block_scale_axes_refusal(n, origin.value());
    const TmemCell cell = cell_of(origin.value());
    Result<tvm::ir::PrimExpr> lane0 = simplified(analyzer, cell.lane);
    if (!lane0.ok()) return std::move(lane0).failure();
    Result<tvm::ir::PrimExpr> col0 = simplified(analyzer, cell.col);
    if (!col0.ok()) return std::move(col0).failure();
    Result<bool> at_lane_zero = coordinates::prove_equal(analyzer, Val{lane0.value()}, Val{0});
    if (!at_lane_zero.ok()) return std::move(at_lane_zero).failure();
    if (!at_lane_zero.value()) {
      Result<std::string> text = repr_text(lane0.value());
      if (!text.ok()) return std::move(text).failure();
      return tile_refusal(kTmemOp, "block-scale instruction bases must start at TLane 0 for " + n + ", got " +
                                   text.value() + " at ki=" + std::to_string(ki));
    }
    Result<Val> byte = coordinates::val_op("_OpFloorMod", Val{col0.value()}, Val{4});
    if (!byte.ok()) return std::move(byte).failure();
    Result<tvm::ir::PrimExpr> sf_id = coordinates::simplify_val(analyzer, byte.value());
    if (!sf_id.ok()) return std::move(sf_id).failure();
    Result<tvm::ir::PrimExpr> nonnegative = op_binary("_OpGE", tvm_ffi::Any(sf_id.value()), tvm_ffi::Any(0));
    if (!nonnegative.ok()) return std::move(nonnegative).failure();
    Result<tvm::ir::PrimExpr> end = op_binary("_OpAdd", tvm_ffi::Any(sf_id.value()), tvm_ffi::Any(width));
    if (!end.ok()) return std::move(end).failure();
    Result<tvm::ir::PrimExpr> within = op_binary("_OpLE", tvm_ffi::Any(end.value()), tvm_ffi::Any(4));
    if (!within.ok()) return std::move(within).failure();
    Result<bool> low = proves(analyzer, nonnegative.value());
    if (!low.ok()) return std::move(low).failure();
    Result<bool> high = low.value() ? proves(analyzer, within.value()) : Result<bool>(false);
    if (!high.ok()) return std::move(high).failure();
    if (!high.value()) {
      Result<std::string> text = repr_text(sf_id.value());
      if (!text.ok()) return std::move(text).failure();
      return tile_refusal(kTmemOp, "block-scale instruction bytes cross a 32-bit TMEM cell for " + n + " at ki=" +
                                   std::to_string(ki) + ": sf_id=" + text.value() + ", width=" +
                                   std::to_string(width));
    }
    layout.ids.push_back(sf_id.value());
    if (every_step || (symbolic && steps > 1 && proves_block_scale_steps(region, rows, width, base))) continue;
    if (auto refused = check_block_scale_step(analyzer, region, n, rows, base, width, col0.value())) return *refused;
  }
  return layout;
}

std::optional<Failure> prove_ws_batched_tmem_layout(const SpendProofWork& spend, const TileRegion& region, int64_t rows,
                                                    int64_t cols, std::string_view name, ProofMode mode) {
  const std::string n(name);
  Result<tvm::analysis::Analyzer> made = new_analyzer();
  if (!made.ok()) return std::move(made).failure();
  Result<PhysicalCoordinates> origin = at(region, {Val{0}, Val{0}, Val{0}});
  if (!origin.ok()) return std::move(origin).failure();
  if (!is_tmem(origin.value())) {
    return parse::tile_refusal(kTmemOp,
                               "batched " + n + " must map exactly to TLane/TCol, got " + axes_text(origin.value()));
  }
  const TmemCell base = cell_of(origin.value());
  if (rows < 1 || cols < 1) return std::nullopt;
  if (auto refused = spend(ProofCharge{std::string(kTmemOp), "batched " + n + " TMEM proofs",
                                       limits::Work::kTmemElement, {2, rows, cols}})) {
    return refused;
  }
  if (mode == ProofMode::kSymbolicFirst && proves_ws_batched(region, base, rows, cols, std::nullopt, std::nullopt)) {
    return std::nullopt;
  }
  return check_ws_batched(made.value(), region, n, base, rows, cols, mode);
}

namespace {

// A proof that finds nothing, as the memo keeps it.
Result<ProofAnswer> answer_of(std::optional<Failure> refused) {
  if (refused) return *std::move(refused);
  return ProofAnswer();
}

}  // namespace

Result<BlockScaleLayout> validate_block_scale_layout(const Ctx& ctx, const TileRegion& region, std::string_view name,
                                                     int64_t rows, int64_t steps, int64_t width) {
  const std::string kind = "block-scale " + std::string(name) + " of " + std::to_string(rows) + " rows, " +
                           std::to_string(steps) + " steps of " + std::to_string(width);
  Result<ProofAnswer> answer = remembered_proof(ctx, kind, {region}, [&](const SpendProofWork& spend) -> Result<ProofAnswer> {
    Result<BlockScaleLayout> layout =
        prove_block_scale_layout(spend, region, name, rows, steps, width, ProofMode::kSymbolicFirst);
    if (!layout.ok()) return std::move(layout).failure();
    return ProofAnswer(std::move(layout).value());
  });
  if (!answer.ok()) return std::move(answer).failure();
  if (const Failure* refused = std::get_if<Failure>(&answer.value())) return *refused;
  return std::get<BlockScaleLayout>(answer.value());
}

std::optional<Failure> validate_ws_batched_tmem_layout(const Ctx& ctx, const TileRegion& region, int64_t rows,
                                                       int64_t cols, std::string_view name) {
  const std::string kind = "batched " + std::string(name) + " of " + std::to_string(rows) + " x " + std::to_string(cols);
  Result<ProofAnswer> answer = remembered_proof(ctx, kind, {region}, [&](const SpendProofWork& spend) {
    return answer_of(prove_ws_batched_tmem_layout(spend, region, rows, cols, name, ProofMode::kSymbolicFirst));
  });
  if (!answer.ok()) return std::move(answer).failure();
  if (const Failure* refused = std::get_if<Failure>(&answer.value())) return *refused;
  return std::nullopt;
}

Result<bool> matches_ws_packed_tmem_layout(const TileRegion& region, int64_t m, int64_t n) {
  if (m != 64 || n < 1 || n % 2 != 0) return false;
  Result<tvm::ir::PrimExpr> row = coordinates::int32_var("talvex_ws_packed_row");
  if (!row.ok()) return std::move(row).failure();
  Result<tvm::ir::PrimExpr> col = coordinates::int32_var("talvex_ws_packed_column");
  if (!col.ok()) return std::move(col).failure();
  Result<PhysicalCoordinates> origin = at(region, {Val{0}, Val{0}});
  Result<PhysicalCoordinates> point = origin.ok() ? at(region, {Val{row.value()}, Val{col.value()}}) : origin;
  if (!point.ok()) {
    if (point.failure().get_if<Failure::Unsupported>()) return false;
    return std::move(point).failure();
  }
  if (!is_tmem(origin.value()) || !is_tmem(point.value())) return false;
  Result<tvm::analysis::Analyzer> made = new_analyzer();
  if (!made.ok()) return std::move(made).failure();
  const int64_t half = n / 2;
  const TmemCell base = cell_of(origin.value());
  const TmemCell actual = cell_of(point.value());
  // lane - lane0 == row + floordiv(col, half) * 64
  Result<Val> lane_delta = coordinates::val_op("_OpSub", Val{actual.lane}, Val{base.lane});
  if (!lane_delta.ok()) return std::move(lane_delta).failure();
  Result<Val> half_index = coordinates::val_op("_OpFloorDiv", Val{col.value()}, Val{half});
  if (!half_index.ok()) return std::move(half_index).failure();
  Result<Val> half_lanes = coordinates::val_op("_OpMul", half_index.value(), Val{64});
  if (!half_lanes.ok()) return std::move(half_lanes).failure();
  Result<Val> expected_lane = coordinates::val_op("_OpAdd", Val{row.value()}, half_lanes.value());
  if (!expected_lane.ok()) return std::move(expected_lane).failure();
  Result<bool> lane_ok = coordinates::prove_equal(made.value(), lane_delta.value(), expected_lane.value());
  if (!lane_ok.ok() || !lane_ok.value()) return lane_ok;
  // col - col0 == floormod(col, half)
  Result<Val> col_delta = coordinates::val_op("_OpSub", Val{actual.col}, Val{base.col});
  if (!col_delta.ok()) return std::move(col_delta).failure();
  Result<Val> expected_col = coordinates::val_op("_OpFloorMod", Val{col.value()}, Val{half});
  if (!expected_col.ok()) return std::move(expected_col).failure();
  return coordinates::prove_equal(made.value(), col_delta.value(), expected_col.value());
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
