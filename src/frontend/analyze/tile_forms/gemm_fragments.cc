// The register fragments of the warp MMA gemm: whether an operand's layout
// is the fixed m16n8k16/k8 fragment layout of its role. The layout is
// applied once at a symbolic element (the row and column written in the
// digits the fragment ABI reads: instruction tile, lane group, lane, slot)
// whose digits the analyzer knows the ranges of, so one proof holds for
// every element and costs the same whatever the operand's size. Where that
// proof does not decide (a layout that does not match, or one the analyzer
// cannot follow), every element is checked in order, so that a refusal
// names the first element that breaks the ABI.
#include <algorithm>
#include <map>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/proof_memo.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using coordinates::Val;
using coordinates::val_op;
using parse::tile_refusal;

constexpr std::string_view kFragmentOp = "gemm";

// Where the fixed fragment ABI puts one element of a role's matrix.
struct FragmentSlot {
  int64_t lane;
  int64_t slot;
  int64_t tile_row;
  int64_t tile_col;
};
using FragmentAbi = FragmentSlot (*)(int64_t r, int64_t c, int64_t kstep);

FragmentSlot accumulator_slot(int64_t r, int64_t c, int64_t) {
  return {(r % 8) * 4 + (c % 8) / 2, c % 2 + 2 * ((r % 16) / 8), r / 16, c / 8};
}
FragmentSlot a_slot(int64_t r, int64_t c, int64_t kstep) {
  return {(r % 8) * 4 + (c % 8) / 2, c % 2 + 2 * ((r % 16) / 8) + 4 * ((c % kstep) / 8), r / 16, c / kstep};
}
FragmentSlot b_slot(int64_t r, int64_t c, int64_t kstep) {
  return {(c % 8) * 4 + (r % 8) / 2, r % 2 + 2 * ((r % kstep) / 8), r / kstep, c / 8};
}

// One digit of a row or column as the ABI reads it: the index runs over
// [0, extent) and adds `weight` to its row (or column); its lane and slot
// coefficients give the element's expected lane and slot. The digits of
// the instruction tile say which tile holds the element.
struct Digit {
  enum Axis : uint8_t { kRow, kCol };
  enum Tile : uint8_t { kInside, kTileRow, kTileCol };
  Axis axis;
  Tile tile;
  int64_t weight;
  int64_t lane = 0, slot = 0;
  int64_t extent = 0;  // filled for the operand's shape
};
using DigitsOf = std::vector<Digit> (*)(int64_t rows, int64_t cols, int64_t kstep);

// D and C: r = 16 tile_row + 8 h + i, c = 8 tile_col + 2 j + k; lane 4 i + j,
// slot k + 2 h.
std::vector<Digit> accumulator_digits(int64_t rows, int64_t cols, int64_t) {
  return {{Digit::kRow, Digit::kTileRow, 16, 0, 0, rows / 16}, {Digit::kRow, Digit::kInside, 8, 0, 2, 2},
          {Digit::kRow, Digit::kInside, 1, 4, 0, 8},           {Digit::kCol, Digit::kTileCol, 8, 0, 0, cols / 8},
          {Digit::kCol, Digit::kInside, 2, 1, 0, 4},           {Digit::kCol, Digit::kInside, 1, 0, 1, 2}};
}
// A: as the accumulator, with c = kstep tile_col + 8 q + 2 j + k and 4 q
// more slots.
std::vector<Digit> a_digits(int64_t rows, int64_t cols, int64_t kstep) {
  return {{Digit::kRow, Digit::kTileRow, 16, 0, 0, rows / 16},
          {Digit::kRow, Digit::kInside, 8, 0, 2, 2},
          {Digit::kRow, Digit::kInside, 1, 4, 0, 8},
          {Digit::kCol, Digit::kTileCol, kstep, 0, 0, cols / kstep},
          {Digit::kCol, Digit::kInside, 8, 0, 4, kstep / 8},
          {Digit::kCol, Digit::kInside, 2, 1, 0, 4},
          {Digit::kCol, Digit::kInside, 1, 0, 1, 2}};
}
// B: r = kstep tile_row + 8 q + 2 i + k, c = 8 tile_col + l; lane 4 l + i,
// slot k + 2 q.
std::vector<Digit> b_digits(int64_t rows, int64_t cols, int64_t kstep) {
  return {{Digit::kRow, Digit::kTileRow, kstep, 0, 0, rows / kstep}, {Digit::kRow, Digit::kInside, 8, 0, 2, kstep / 8},
          {Digit::kRow, Digit::kInside, 2, 1, 0, 4},                 {Digit::kRow, Digit::kInside, 1, 0, 1, 2},
          {Digit::kCol, Digit::kTileCol, 8, 0, 0, cols / 8},         {Digit::kCol, Digit::kInside, 1, 4, 0, 8}};
}

// Per role: its ABI, its digits and its registers per lane, S = kstep /
// divisor (C and D: always 4).
struct RoleRow {
  std::string_view role;
  FragmentAbi abi;
  DigitsOf digits;
  int64_t kstep_divisor;  // 0: a fixed 4 registers
};
constexpr RoleRow kRoles[] = {
    {"D", &accumulator_slot, &accumulator_digits, 0},
    {"C", &accumulator_slot, &accumulator_digits, 0},
    {"A", &a_slot, &a_digits, 2},
    {"B", &b_slot, &b_digits, 4},
};

std::string mma_name(int64_t kstep) { return "mma.sync.m16n8k" + std::to_string(kstep); }

// The literal value of an expression, none for anything else.
Result<std::optional<int64_t>> literal_value(const tvm::ir::PrimExpr& expr) {
  if (expr.type_index() != tvm::ir::type_index(tvm::ir::Kind::IntImm)) return std::optional<int64_t>();
  return catch_host([&] { return std::optional<int64_t>(tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr))); });
}

struct TileBase {
  int64_t tile_row;
  int64_t tile_col;
  tvm::ir::PrimExpr base;
  std::optional<int64_t> literal;
};

// Whether [lo, lo + S) lies wholly below `hi`, by the analyzer unless both
// bases are literals.
Result<bool> proves_below(const tvm::analysis::Analyzer& analyzer, const TileBase& lo, const TileBase& hi,
                          int64_t registers) {
  if (lo.literal && hi.literal) return *lo.literal + registers <= *hi.literal;
  Result<tvm::ir::PrimExpr> end = op_binary("_OpAdd", tvm_ffi::Any(lo.base), tvm_ffi::Any(registers));
  if (!end.ok()) return std::move(end).failure();
  Result<tvm::ir::PrimExpr> below = op_binary("_OpLE", tvm_ffi::Any(end.value()), tvm_ffi::Any(hi.base));
  if (!below.ok()) return std::move(below).failure();
  return catch_host([&] { return analyzer.can_prove(below.value()); });
}

// Literal bases that, sorted, lie at least S apart cannot alias; this
// settles the usual case without comparing every pair.
bool literal_bases_disjoint(const std::vector<TileBase>& bases, int64_t registers) {
  std::vector<int64_t> values;
  for (const TileBase& base : bases) {
    if (!base.literal) return false;
    values.push_back(*base.literal);
  }
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] - values[i - 1] < registers) return false;
  }
  return true;
}

std::optional<Failure> check_aliasing(const tvm::analysis::Analyzer& analyzer, std::string_view role,
                                      const std::vector<TileBase>& bases, int64_t registers, int64_t kstep) {
  if (literal_bases_disjoint(bases, registers)) return std::nullopt;
  for (size_t i = 0; i < bases.size(); ++i) {
    for (size_t j = i + 1; j < bases.size(); ++j) {
      Result<bool> before = proves_below(analyzer, bases[i], bases[j], registers);
      if (!before.ok()) return std::move(before).failure();
      if (before.value()) continue;
      Result<bool> after = proves_below(analyzer, bases[j], bases[i], registers);
      if (!after.ok()) return std::move(after).failure();
      if (after.value()) continue;
      auto tile = [](const TileBase& b) {
        return "(" + std::to_string(b.tile_row) + ", " + std::to_string(b.tile_col) + ")";
      };
      return tile_refusal(kFragmentOp, std::string(role) + " instruction tiles " + tile(bases[i]) + " and " +
                                   tile(bases[j]) + " may alias the same physical registers for " +
                                   mma_name(kstep));
    }
  }
  return std::nullopt;
}

// The canonical tile layout of the region's buffer; the host's own
// ValueErrors for a buffer without one.
Result<tvm::vura::TileLayout> fragment_tile_layout(const TileRegion& region) {
  const tvm_ffi::ObjectRef& layout = region.buffer.ty_in_place().layout;
  if (!layout) return Failure::host("ValueError", "'NoneType' object has no attribute 'canonicalize'");
  Result<tvm::vura::Layout> canonical =
      catch_host([&] { return tvm::vura::Layout::unchecked(layout).canonicalize(); });
  if (!canonical.ok()) return std::move(canonical).failure();
  if (canonical.value().type_index() != tvm::ir::type_index(tvm::ir::Kind::TileLayout)) {
    return Failure::host("ValueError", "'ComposeLayout' object has no attribute 'replica'");
  }
  return tvm::vura::TileLayout::unchecked(canonical.value());
}

std::string at_logical(int64_t r, int64_t c) {
  return " ABI at logical (" + std::to_string(r) + ", " + std::to_string(c) + "): ";
}

// One role's proof: the operand, its normalised matrix and the ABI.
struct FragmentProof {
  const TileRegion& region;
  const RoleRow& row;
  int64_t rows, cols, kstep;
  bool transposed;
  int64_t registers;
};

// The element's "laneid" and "m" coordinates in normalised (r, c); none
// when the layout cannot be applied there or maps elsewhere.
using LaneAndRegister = std::optional<std::pair<Val, Val>>;
LaneAndRegister lane_and_register(const FragmentProof& p, const Val& r, const Val& c) {
  Result<coordinates::PhysicalCoordinates> physical =
      coordinates::physical_layout_coordinates(p.region, p.transposed ? c : r, p.transposed ? r : c, kFragmentOp);
  if (!physical.ok() || !coordinates::axes_are(physical.value(), {"laneid", "m"})) return std::nullopt;
  return std::pair(Val{*coordinates::physical_get(physical.value(), "laneid")},
                   Val{*coordinates::physical_get(physical.value(), "m")});
}

// The sum of `terms` (coefficient, value); 0 when there are none.
Result<Val> weighted_sum(const std::vector<std::pair<int64_t, Val>>& terms) {
  Val sum{int64_t{0}};
  for (const auto& [weight, value] : terms) {
    if (weight == 0) continue;
    Result<Val> term = val_op("_OpMul", Val{weight}, value);
    if (!term.ok()) return term;
    Result<Val> next = val_op("_OpAdd", sum, term.value());
    if (!next.ok()) return next;
    sum = std::move(next).value();
  }
  return sum;
}

// Whether the bases b0 + row_step x + col_step y of a tile_rows by
// tile_cols grid of tiles lie pairwise at least `registers` apart: the
// smaller step must leave room for a tile, the larger one for all the
// tiles of the smaller.
bool grid_bases_disjoint(int64_t row_step, int64_t tile_rows, int64_t col_step, int64_t tile_cols, int64_t registers) {
  std::vector<std::pair<__int128, int64_t>> axes;  // (|step|, tiles) of each axis of several tiles
  if (tile_rows > 1) axes.emplace_back(row_step < 0 ? -static_cast<__int128>(row_step) : row_step, tile_rows);
  if (tile_cols > 1) axes.emplace_back(col_step < 0 ? -static_cast<__int128>(col_step) : col_step, tile_cols);
  std::sort(axes.begin(), axes.end());
  if (axes.empty()) return true;
  if (axes[0].first < registers) return false;
  return axes.size() == 1 || axes[1].first >= axes[0].first * (axes[0].second - 1) + registers;
}

// Whether the symbolic proof shows the layout is the ABI's: the lane of
// every element, its register at its tile's base plus its slot, and tiles
// whose registers do not overlap. False when it does not decide.
bool proves_symbolically(const FragmentProof& p) {
  coordinates::SymbolicRanges point;
  std::vector<Digit> digits = p.row.digits(p.rows, p.cols, p.kstep);
  std::vector<std::pair<int64_t, Val>> row_terms, col_terms, tile_row_terms, tile_col_terms, lane_terms, slot_terms;
  int64_t tile_rows = 1, tile_cols = 1, tile_row_weight = 0, tile_col_weight = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const Digit& d = digits[i];
    // The digits cover the matrix only when the tiles divide it.
    const int64_t span = d.axis == Digit::kRow ? p.rows : p.cols;
    if (d.extent < 1 || (d.tile != Digit::kInside && d.extent * d.weight != span)) return false;
    Result<Val> digit = point.index("talvex_mma_" + std::to_string(i), d.extent);
    if (!digit.ok()) return false;
    const Val index = std::move(digit).value();
    (d.axis == Digit::kRow ? row_terms : col_terms).emplace_back(d.weight, index);
    if (d.tile == Digit::kTileRow) {
      tile_row_terms.emplace_back(d.weight, index);
      tile_rows = d.extent;
      tile_row_weight = d.weight;
    } else if (d.tile == Digit::kTileCol) {
      tile_col_terms.emplace_back(d.weight, index);
      tile_cols = d.extent;
      tile_col_weight = d.weight;
    }
    lane_terms.emplace_back(d.lane, index);
    slot_terms.emplace_back(d.slot, index);
  }
  Result<tvm::analysis::Analyzer> analyzer = point.analyzer();
  Result<Val> r = weighted_sum(row_terms), c = weighted_sum(col_terms);
  Result<Val> tile_r = weighted_sum(tile_row_terms), tile_c = weighted_sum(tile_col_terms);
  Result<Val> lane = weighted_sum(lane_terms), slot = weighted_sum(slot_terms);
  if (!analyzer.ok() || !r.ok() || !c.ok() || !tile_r.ok() || !tile_c.ok() || !lane.ok() || !slot.ok()) return false;
  const tvm::analysis::Analyzer& a = analyzer.value();

  // Every element's lane, and its register at its tile's origin register
  // plus its slot.
  const LaneAndRegister element = lane_and_register(p, r.value(), c.value());
  const LaneAndRegister tile_origin = lane_and_register(p, tile_r.value(), tile_c.value());
  if (!element || !tile_origin) return false;
  Result<bool> lanes = coordinates::prove_equal(a, element->first, lane.value());
  if (!lanes.ok() || !lanes.value()) return false;
  Result<bool> slots = coordinates::same_offset(a, element->second, slot.value(), tile_origin->second, Val{int64_t{0}});
  if (!slots.ok() || !slots.value()) return false;
  if (tile_rows * tile_cols == 1) return true;

  // The tiles' bases: b0 + row_step x + col_step y over the grid of tiles,
  // the steps read at the first tiles, proven for every tile, and then far
  // enough apart.
  auto base_at = [&](int64_t tile_row, int64_t tile_col) -> std::optional<Val> {
    const LaneAndRegister origin =
        lane_and_register(p, Val{tile_row * tile_row_weight}, Val{tile_col * tile_col_weight});
    if (!origin) return std::nullopt;
    return origin->second;
  };
  auto step_to = [&](const Val& b0, int64_t tile_row, int64_t tile_col) -> std::optional<int64_t> {
    const std::optional<Val> next = base_at(tile_row, tile_col);
    if (!next) return std::nullopt;
    Result<Val> step = coordinates::difference(a, *next, b0);
    if (!step.ok()) return std::nullopt;
    if (const int64_t* literal = std::get_if<int64_t>(&step.value().value)) return *literal;
    return int_imm(std::get<tvm::ir::PrimExpr>(step.value().value));
  };
  const std::optional<Val> b0 = base_at(0, 0);
  if (!b0) return false;
  const std::optional<int64_t> row_step = tile_rows > 1 ? step_to(*b0, 1, 0) : int64_t{0};
  const std::optional<int64_t> col_step = tile_cols > 1 ? step_to(*b0, 0, 1) : int64_t{0};
  if (!row_step || !col_step) return false;
  const Val x = tile_rows > 1 ? tile_row_terms.front().second : Val{int64_t{0}};
  const Val y = tile_cols > 1 ? tile_col_terms.front().second : Val{int64_t{0}};
  Result<Val> steps = weighted_sum({{*row_step, x}, {*col_step, y}});
  if (!steps.ok()) return false;
  Result<Val> grid = val_op("_OpAdd", *b0, steps.value());
  if (!grid.ok()) return false;
  Result<bool> affine = coordinates::same_value(a, tile_origin->second, grid.value());
  if (!affine.ok() || !affine.value()) return false;
  return grid_bases_disjoint(*row_step, tile_rows, *col_step, tile_cols, p.registers);
}

// The check element by element, in row-major order of the normalised
// matrix, then of every pair of tiles.
std::optional<Failure> check_each_element(const FragmentProof& p, const tvm::analysis::Analyzer& analyzer) {
  const std::string role(p.row.role);
  const std::string mma = mma_name(p.kstep);
  const std::string prefix = role + " fragment layout ";
  std::vector<TileBase> bases;
  std::map<std::pair<int64_t, int64_t>, size_t> base_of_tile;
  for (int64_t r = 0; r < p.rows; ++r) {
    for (int64_t c = 0; c < p.cols; ++c) {
      Result<coordinates::PhysicalCoordinates> physical = coordinates::physical_layout_coordinates(
          p.region, Val{p.transposed ? c : r}, Val{p.transposed ? r : c}, kFragmentOp);
      if (!physical.ok()) return std::move(physical).failure();
      if (!coordinates::axes_are(physical.value(), {"laneid", "m"})) {
        return tile_refusal(kFragmentOp, prefix + "must map exactly to laneid and m for " + mma + ", got " +
                                     quoted_list(coordinates::physical_axes(physical.value())));
      }
      const FragmentSlot expected = p.row.abi(r, c, p.kstep);
      const tvm::ir::PrimExpr lane = *coordinates::physical_get(physical.value(), "laneid");
      const tvm::ir::PrimExpr m = *coordinates::physical_get(physical.value(), "m");
      Result<bool> lane_matches = coordinates::prove_equal(analyzer, Val{lane}, Val{expected.lane});
      if (!lane_matches.ok()) return std::move(lane_matches).failure();
      if (!lane_matches.value()) {
        Result<std::string> text = repr_text(lane);
        if (!text.ok()) return std::move(text).failure();
        return tile_refusal(kFragmentOp, prefix + "does not match fixed " + mma + at_logical(r, c) +
                                     "expected laneid=" + std::to_string(expected.lane) + ", got " + text.value());
      }
      Result<Val> offset = val_op("_OpSub", Val{m}, Val{expected.slot});
      if (!offset.ok()) return std::move(offset).failure();
      Result<tvm::ir::PrimExpr> base = coordinates::simplify_val(analyzer, offset.value());
      if (!base.ok()) return std::move(base).failure();
      auto [entry, first] = base_of_tile.try_emplace({expected.tile_row, expected.tile_col}, bases.size());
      if (first) {
        Result<std::optional<int64_t>> literal = literal_value(base.value());
        if (!literal.ok()) return std::move(literal).failure();
        bases.push_back({expected.tile_row, expected.tile_col, base.value(), literal.value()});
      }
      const tvm::ir::PrimExpr& stored = bases[entry->second].base;
      Result<bool> same = catch_host([&] { return analyzer.can_prove_equal(base.value(), stored); });
      if (!same.ok()) return std::move(same).failure();
      if (!same.value()) {
        Result<std::string> text = repr_text(m);
        if (!text.ok()) return std::move(text).failure();
        return tile_refusal(kFragmentOp, prefix + "does not match fixed " + mma + at_logical(r, c) + "register slot " +
                                     text.value() + " is not ABI slot " + std::to_string(expected.slot) +
                                     " relative to one fragment base");
      }
    }
  }
  return check_aliasing(analyzer, role, bases, p.registers, p.kstep);
}

}  // namespace

std::optional<Failure> validate_m16n8_fragment_layout(const TileRegion& region, std::string_view role, int64_t rows,
                                                      int64_t cols, int64_t kstep, bool transposed) {
  const RoleRow* row = std::find_if(std::begin(kRoles), std::end(kRoles),
                                    [&](const RoleRow& r) { return r.role == role; });
  if (row == std::end(kRoles)) {
    return Failure::host("RuntimeError", "internal error: entered unreachable code: unknown m16n8 fragment role " +
                                             std::string(role));
  }
  const int64_t registers = row->kstep_divisor == 0 ? 4 : kstep / row->kstep_divisor;
  Result<tvm::analysis::Analyzer> made = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!made.ok()) return std::move(made).failure();

  Result<tvm::vura::TileLayout> layout = fragment_tile_layout(region);
  if (!layout.ok()) return std::move(layout).failure();
  Result<bool> replicated = catch_host([&] { return layout.value().replica().size() > 0; });
  if (!replicated.ok()) return std::move(replicated).failure();
  if (replicated.value()) {
    return tile_refusal(kFragmentOp, std::string(role) + " fragment layout has replica axes, which " + mma_name(kstep) +
                                 " does not support");
  }
  const FragmentProof proof{region, *row, rows, cols, kstep, transposed, registers};
  if (proves_symbolically(proof)) return std::nullopt;
  return check_each_element(proof, made.value());
}

Result<std::optional<std::string>> prove_fragment_layouts(const Ctx& ctx, const std::vector<FragmentOperand>& operands,
                                                          int64_t kstep) {
  std::vector<size_t> ids;
  int64_t elements = 0;  // each operand inside one warp's registers: no overflow
  for (const FragmentOperand& operand : operands) {
    const std::string kind = "m16n8k" + std::to_string(kstep) + " " + std::string(operand.role) + " fragment of " +
                             std::to_string(operand.rows) + " x " + std::to_string(operand.cols) +
                             (operand.transposed ? " transposed" : "");
    Result<size_t> id = ctx.proofs->find_or_add(kind, {*operand.region});
    if (!id.ok()) return std::move(id).failure();
    if (!charged_in_analysis(ctx, id.value()) && std::find(ids.begin(), ids.end(), id.value()) == ids.end()) {
      elements += operand.rows * operand.cols;
    }
    ids.push_back(id.value());
  }
  if (elements > 0) {
    const ProofCharge charge{std::string(kFragmentOp),
                             "m16n8k" + std::to_string(kstep) + " fragment proofs of " + std::to_string(elements) +
                                 " elements",
                             limits::Work::kFragmentElement,
                             {elements}};
    if (auto refused = spend_charge(ctx, charge)) return *std::move(refused);
  }
  for (size_t id : ids) mark_charged(ctx, id);
  for (size_t i = 0; i < operands.size(); ++i) {
    if (!ctx.proofs->entry(ids[i]).answer) {
      const FragmentOperand& o = operands[i];
      std::optional<Failure> refused =
          validate_m16n8_fragment_layout(*o.region, o.role, o.rows, o.cols, kstep, o.transposed);
      if (refused && !refused->get_if<Failure::Unsupported>()) return *std::move(refused);
      ctx.proofs->answer(ids[i], refused ? ProofAnswer(*refused) : ProofAnswer(), std::nullopt);
    }
    if (const Failure* refused = std::get_if<Failure>(&*ctx.proofs->entry(ids[i]).answer)) {
      return std::optional<std::string>(refused->get_if<Failure::Unsupported>()->message);
    }
  }
  return std::optional<std::string>();
}

}  // namespace frontend::analyze::tile_forms::gemm
