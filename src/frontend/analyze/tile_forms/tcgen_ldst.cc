// tcgen05.ld/st tile copies: which fixed instruction pattern (row mode,
// shape, repetitions) the TMEM and register layouts realise together. The
// candidates are tried by symbolic proof (rows read directly, then through
// the low slab of a 128-lane buffer) and, when neither proves one, by the
// comparison of the whole tiles' tables point by point, candidate by
// candidate. That comparison is settled without the tables where it can:
// each table proven by the symbolic point with the tile's ranges bound, or
// shown not to match by one point; the tables are built only for what
// neither settles. Answers are kept in the call's memo of proofs and reused
// for pairs of the same structure, and successes for pairs whose layouts
// move alike from their origins.
#include <set>

#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::tcgen_layout {
namespace {

using coordinates::PhysicalCoordinates;
using coordinates::val_op;
using Candidate = LdstCandidate;
using Variant = LdstCandidate::Variant;

constexpr std::string_view kLdstOp = "copy_async";
constexpr std::string_view kNoPattern =
    "TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or B instruction ABI";

Failure refusal(std::string_view reason) { return parse::tile_refusal(kLdstOp, reason); }

const tvm::vura::BufferTypeObj& buffer_type(const TileRegion& region) { return region.buffer.ty_in_place(); }

// Element 0 of the buffer's declared shape; the host's index error for an
// empty one.
Result<tvm::ir::PrimExpr> first_extent(const TileRegion& region) {
  return catch_host([&] {
    const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& shape = buffer_type(region).shape;
    (void)shape.at(0);  // the host's index error for an empty shape
    return shape[0];
  });
}

struct Search {
  const Ctx& ctx;
  const TileRegion& tmem;
  const TileRegion& registers;
  int64_t rows = 0, cols = 0;
  bool slab = false;  // the low-slab phases run
  std::vector<Candidate> candidates;
};

std::vector<Candidate> build_candidates(int64_t rows, int64_t cols, int64_t buffer_rows, int bits, bool low_slab) {
  std::vector<Candidate> list;
  if (bits == 0) return list;
  const int64_t e = 32 / bits;
  if (rows == 128) {
    if (e >= 1 && cols % e == 0) list.push_back(Candidate{Variant::kFull32x32b, "32x32b", cols / e});
  } else if (rows == 64 && cols % 2 == 0 && bits == 32) {
    list.push_back(Candidate{Variant::kSplitColumns32x32b, "32x32b", cols / 2, false, cols / 2});
  }
  if ((bits == 16 || bits == 32) && (rows == 64 || rows == 128)) {
    struct Atom {
      int64_t width;
      std::string_view shape;
    };
    for (const Atom& atom : {Atom{2, "16x64b"}, Atom{4, "16x128b"}, Atom{8, "16x256b"}}) {
      if (cols % (e * atom.width) != 0) continue;
      const int64_t num = cols / (e * atom.width);
      list.push_back(Candidate{Variant::kAtom16xb, atom.shape, num, false, 0, rows, cols, atom.width, e});
      if (buffer_rows == 128 && low_slab) {
        list.push_back(Candidate{Variant::kAtom16xb, atom.shape, num, true, 0, 64, cols, atom.width, e});
      }
    }
  }
  return list;
}

// The point pair of a symbolic phase: the actual coordinates at the
// symbolic point and at the origin. None when a layout has another form;
// an Unsupported failure of the coordinate evaluation gives way to the
// later phases.
using PointPair = std::optional<std::pair<LdstAbiPoint, LdstAbiPoint>>;
Result<PointPair> point_pair(const Search& s, const Val& row, const Val& col, const std::optional<Val>& slab_row) {
  const Val zero{int64_t{0}};
  Result<std::optional<LdstAbiPoint>> actual = tcgen_ldst_coordinates_at(s.tmem, s.registers, row, col, slab_row);
  if (!actual.ok()) {
    if (actual.failure().get_if<Failure::Unsupported>()) return PointPair();
    return std::move(actual).failure();
  }
  Result<std::optional<LdstAbiPoint>> origin = tcgen_ldst_coordinates_at(
      s.tmem, s.registers, zero, zero, slab_row ? std::optional<Val>(zero) : std::nullopt);
  if (!origin.ok()) {
    if (origin.failure().get_if<Failure::Unsupported>()) return PointPair();
    return std::move(origin).failure();
  }
  if (!actual.value() || !origin.value()) return PointPair();
  return PointPair(std::pair(*actual.value(), *origin.value()));
}

// The first candidate proven by a symbolic phase, or none.
Result<const Candidate*> prove_symbolic(const Search& s, const PointPair& pair, const Val& row, const Val& col) {
  if (!pair) return static_cast<const Candidate*>(nullptr);
  const Val zero{int64_t{0}};
  for (const Candidate& candidate : s.candidates) {
    Result<LdstAbiPoint> expected = candidate.expected_at(row, col);
    if (!expected.ok()) return std::move(expected).failure();
    Result<LdstAbiPoint> expected_origin = candidate.expected_at(zero, zero);
    if (!expected_origin.ok()) return std::move(expected_origin).failure();
    Result<bool> proven =
        matches_symbolic_coordinate_abi(pair->first, expected.value(), pair->second, expected_origin.value());
    if (!proven.ok()) return std::move(proven).failure();
    if (proven.value()) return &candidate;
  }
  return static_cast<const Candidate*>(nullptr);
}

std::optional<Failure> require_tmem_axes(const PhysicalCoordinates& coordinates) {
  if (coordinates::axes_are(coordinates, {"TLane", "TCol"})) return std::nullopt;
  return refusal("tcgen05.ld/st TMEM operand must map exactly to TLane/TCol, got " +
                 quoted_list(coordinates::physical_axes(coordinates)));
}

// The actual point of (r, c), read directly and, when the low-slab phases
// run, through the slab; the first failure of the tables at that point.
struct TablePoints {
  LdstAbiPoint direct;
  std::optional<LdstAbiPoint> slab;
};
Result<TablePoints> table_points(const Search& s, int64_t r, int64_t c) {
  const Val row{r}, col{c};
  Result<PhysicalCoordinates> tm = coordinates::physical_layout_coordinates(s.tmem, row, col, kLdstOp);
  if (!tm.ok()) return std::move(tm).failure();
  Result<PhysicalCoordinates> lo = coordinates::physical_layout_coordinates(s.registers, row, col, kLdstOp);
  if (!lo.ok()) return std::move(lo).failure();
  if (auto failure = require_tmem_axes(tm.value())) return *std::move(failure);
  Result<std::optional<std::pair<Val, Val>>> owner = tcgen_local_coordinates(lo.value());
  if (!owner.ok()) return std::move(owner).failure();
  if (!owner.value()) return refusal("tcgen05.ld/st local operand has no recognized instruction fragment ownership");
  TablePoints points{tmem_point(tm.value(), *owner.value()), std::nullopt};
  if (!s.slab) return points;
  const Val slab_row{32 * (r / 16) + r % 16};
  Result<PhysicalCoordinates> tm_slab = coordinates::physical_layout_coordinates(s.tmem, slab_row, col, kLdstOp);
  if (!tm_slab.ok()) return std::move(tm_slab).failure();
  if (auto failure = require_tmem_axes(tm_slab.value())) return *std::move(failure);
  points.slab = tmem_point(tm_slab.value(), *owner.value());
  return points;
}

// The actual tables of every point: read directly, and through the low
// slab when those phases run.
Result<std::pair<std::vector<LdstAbiPoint>, std::vector<LdstAbiPoint>>> concrete_tables(const Search& s) {
  std::vector<LdstAbiPoint> direct, slab;
  for (int64_t r = 0; r < s.rows; ++r) {
    for (int64_t c = 0; c < s.cols; ++c) {
      Result<TablePoints> points = table_points(s, r, c);
      if (!points.ok()) return std::move(points).failure();
      direct.push_back(std::move(points.value().direct));
      if (points.value().slab) slab.push_back(std::move(*points.value().slab));
    }
  }
  return std::pair(std::move(direct), std::move(slab));
}

Result<std::vector<LdstAbiPoint>> expected_table(const Search& s, const Candidate& candidate) {
  std::vector<LdstAbiPoint> table;
  if (s.rows < 1 || s.cols < 1) return table;
  table.reserve(static_cast<size_t>(s.rows * s.cols));
  for (int64_t r = 0; r < s.rows; ++r) {
    for (int64_t c = 0; c < s.cols; ++c) {
      Result<LdstAbiPoint> point = candidate.expected_at(Val{r}, Val{c});
      if (!point.ok()) return std::move(point).failure();
      table.push_back(std::move(point).value());
    }
  }
  return table;
}

TcgenLdstAbi answer(std::string_view row_mode, const Candidate& candidate) {
  return TcgenLdstAbi{row_mode, candidate.shape, candidate.num};
}

constexpr std::string_view kLdstProof = "tcgen05.ld/st layouts";

// The points besides the origin that settle a comparison of tables, in the
// order they are tried: the first row and the first column at powers of
// two, then the rest of them, then the last row and the last column. A
// layout of another pattern shows it at one of them, almost always at the
// first few.
std::vector<std::pair<int64_t, int64_t>> settling_points(int64_t rows, int64_t cols) {
  std::vector<std::pair<int64_t, int64_t>> points;
  std::set<std::pair<int64_t, int64_t>> taken = {{0, 0}};
  auto add = [&](int64_t r, int64_t c) {
    if (taken.insert({r, c}).second) points.emplace_back(r, c);
  };
  for (int64_t c = 1; c < cols; c *= 2) add(0, c);
  for (int64_t r = 1; r < rows; r *= 2) add(r, 0);
  for (int64_t c = 1; c < cols; ++c) add(0, c);
  for (int64_t r = 1; r < rows; ++r) add(r, 0);
  for (int64_t c = 0; c < cols; ++c) add(rows - 1, c);
  for (int64_t r = 0; r < rows; ++r) add(r, cols - 1);
  return points;
}

// The comparison of whole tables, settled without them where the symbolic
// points and a few points settle it. For each candidate in order, its
// direct table and then its slab table is either proven to match by the
// symbolic point with the tile's ranges bound, or shown not to by a point
// whose differences from the expected coordinates are not the origin's,
// which the whole comparison meets too. Called only when both symbolic
// points were read, so that every point of the tables can be: their axes
// and owner are the layouts', whatever the point. None when a comparison is
// settled neither way, or a point fails: the whole tables then decide.
std::optional<Result<TcgenLdstAbi>> settled_search(const Search& s, const PointPair& direct, const PointPair& slab,
                                                   const Val& row, const Val& col) {
  using Settled = std::optional<Result<TcgenLdstAbi>>;
  const Val zero{int64_t{0}};
  Result<tvm::analysis::Analyzer> bounded = coordinates::analyzer_over(
      {{tvm::ir::Var::unchecked(std::get<tvm::ir::PrimExpr>(row.value)), s.rows},
       {tvm::ir::Var::unchecked(std::get<tvm::ir::PrimExpr>(col.value)), s.cols}});
  Result<tvm::analysis::Analyzer> plain = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  Result<TablePoints> origin = table_points(s, 0, 0);
  if (!bounded.ok() || !plain.ok() || !origin.ok()) return Settled();
  const std::vector<std::pair<int64_t, int64_t>> points = settling_points(s.rows, s.cols);
  std::vector<TablePoints> read;  // of `points`, in order, read at their first need
  auto proven = [&](const Candidate& candidate, const PointPair& pair) {
    Result<LdstAbiPoint> expected = candidate.expected_at(row, col);
    Result<LdstAbiPoint> expected_origin = candidate.expected_at(zero, zero);
    if (!expected.ok() || !expected_origin.ok()) return false;
    Result<bool> same = matches_symbolic_coordinate_abi(bounded.value(), pair->first, expected.value(), pair->second,
                                                        expected_origin.value());
    return same.ok() && same.value();
  };
  auto shown_apart = [&](const Candidate& candidate, bool through_slab) {
    auto actual = [&](const TablePoints& p) -> const LdstAbiPoint& { return through_slab ? *p.slab : p.direct; };
    Result<LdstAbiPoint> expected_origin = candidate.expected_at(zero, zero);
    if (!expected_origin.ok()) return false;
    Result<LdstAbiOffsets> reference =
        coordinate_differences(plain.value(), actual(origin.value()), expected_origin.value());
    if (!reference.ok()) return false;
    for (size_t i = 0; i < points.size(); ++i) {
      const auto [r, c] = points[i];
      if (i == read.size()) {
        Result<TablePoints> next = table_points(s, r, c);
        if (!next.ok()) return false;
        read.push_back(std::move(next).value());
      }
      Result<LdstAbiPoint> expected = candidate.expected_at(Val{r}, Val{c});
      if (!expected.ok()) return false;
      Result<LdstAbiOffsets> d = coordinate_differences(plain.value(), actual(read[i]), expected.value());
      if (!d.ok()) return false;
      Result<bool> same = same_differences(plain.value(), d.value(), reference.value());
      if (!same.ok()) return false;
      if (!same.value()) return true;
    }
    return false;
  };
  for (const Candidate& candidate : s.candidates) {
    if (proven(candidate, direct)) return Settled(answer("direct", candidate));
    if (!shown_apart(candidate, false)) return Settled();
    if (!s.slab) continue;
    if (proven(candidate, slab)) return Settled(answer("m64_d_low_slab", candidate));
    if (!shown_apart(candidate, true)) return Settled();
  }
  return Settled(refusal(kNoPattern));
}

}  // namespace

Result<bool> structural_equal_free_vars(const tvm_ffi::Any& a, const tvm_ffi::Any& b) {
  static tvm_ffi::GlobalFunction equal("ffi.StructuralEqual");
  return catch_host([&] { return tvm_ffi::convert<bool>(equal(a, b, true, false).view()); });
}

Result<TcgenLdstAbi> validate_tcgen_ldst_layout(const Ctx& ctx, const TileRegion& tmem, const TileRegion& registers) {
  Result<ProofAnswer> answer = remembered_proof(
      ctx, std::string(kLdstProof), {tmem, registers},
      [&](const SpendProofWork& spend) -> Result<ProofAnswer> {
        Result<TcgenLdstAbi> abi = validate_tcgen_ldst_layout_uncached(ctx, tmem, registers, spend);
        if (!abi.ok()) return std::move(abi).failure();
        return ProofAnswer(abi.value());
      },
      [](const std::vector<TileRegion>& pair) { return relative_tcgen_ldst_validation_structure(pair[0], pair[1]); });
  if (!answer.ok()) return std::move(answer).failure();
  if (const Failure* refused = std::get_if<Failure>(&answer.value())) return *refused;
  return std::get<TcgenLdstAbi>(answer.value());
}

Result<TcgenLdstAbi> validate_tcgen_ldst_layout_uncached(const Ctx& ctx, const TileRegion& tmem,
                                                         const TileRegion& registers) {
  return validate_tcgen_ldst_layout_uncached(ctx, tmem, registers,
                                             [&](ProofCharge charge) { return spend_charge(ctx, charge); });
}

Result<TcgenLdstAbi> validate_tcgen_ldst_layout_uncached(const Ctx& ctx, const TileRegion& tmem,
                                                         const TileRegion& registers, const SpendProofWork& spend,
                                                         ProofMode mode) {
  Search s{ctx, tmem, registers, 0, 0, false, {}};
  const std::vector<int64_t> shape = tmem.logical_shape();
  if (shape.size() != 2) return refusal("tcgen05.ld/st TMEM operand must be logical rank 2");
  if (registers.logical_shape() != shape) return refusal("tcgen05.ld/st operands must have equal rank-2 shape");
  s.rows = shape[0];
  s.cols = shape[1];

  Result<tvm::ir::PrimExpr> rows_expr = first_extent(tmem);
  if (!rows_expr.ok()) return std::move(rows_expr).failure();
  Result<int64_t> buffer_rows =
      parse::static_int_expr(ctx.analyzer, rows_expr.value(), "copy_async.tcgen05_ldst.rows");
  if (!buffer_rows.ok()) return std::move(buffer_rows).failure();
  Result<int> bits = catch_host([&] { return static_cast<int>(tvm_ffi::DataType::parse(tmem.dtype).bits()); });
  if (!bits.ok()) return std::move(bits).failure();

  const bool low_slab = s.rows != 128 && s.rows == 64;
  s.candidates = build_candidates(s.rows, s.cols, buffer_rows.value(), bits.value(), low_slab);
  s.slab = buffer_rows.value() >= 128 && low_slab;

  Result<tvm::ir::PrimExpr> row_var = coordinates::int32_var("tcgen_ldst_row");
  if (!row_var.ok()) return std::move(row_var).failure();
  Result<tvm::ir::PrimExpr> col_var = coordinates::int32_var("tcgen_ldst_col");
  if (!col_var.ok()) return std::move(col_var).failure();
  const Val row{row_var.value()}, col{col_var.value()};

  Result<PointPair> direct = point_pair(s, row, col, std::nullopt);
  if (!direct.ok()) return std::move(direct).failure();
  Result<const Candidate*> proven = prove_symbolic(s, direct.value(), row, col);
  if (!proven.ok()) return std::move(proven).failure();
  if (proven.value()) return answer("direct", *proven.value());

  PointPair slab;
  if (s.slab) {
    Result<Val> q = val_op("_OpFloorDiv", row, Val{int64_t{16}});
    Result<Val> p = q.ok() ? val_op("_OpMul", q.value(), Val{int64_t{32}}) : std::move(q).failure();
    Result<Val> rest = p.ok() ? val_op("_OpFloorMod", row, Val{int64_t{16}}) : std::move(p).failure();
    Result<Val> slab_row = rest.ok() ? val_op("_OpAdd", p.value(), rest.value()) : std::move(rest).failure();
    if (!slab_row.ok()) return std::move(slab_row).failure();
    Result<PointPair> pair = point_pair(s, row, col, slab_row.value());
    if (!pair.ok()) return std::move(pair).failure();
    Result<const Candidate*> slab_proven = prove_symbolic(s, pair.value(), row, col);
    if (!slab_proven.ok()) return std::move(slab_proven).failure();
    if (slab_proven.value()) return answer("m64_d_low_slab", *slab_proven.value());
    slab = std::move(pair).value();
  }

  // No phase proved a candidate symbolically: the layouts are compared
  // point by point, through the low slab too when it runs.
  if (auto refused = spend(ProofCharge{std::string(kLdstOp),
                                       "tcgen05.ld/st layout tables of " + parse::int_list({s.rows, s.cols}) + " elements",
                                       limits::Work::kTmemElement, {s.rows, s.cols, s.slab ? 2 : 1}})) {
    return *std::move(refused);
  }
  if (mode == ProofMode::kSymbolicFirst && direct.value() && (!s.slab || slab)) {
    if (std::optional<Result<TcgenLdstAbi>> settled = settled_search(s, direct.value(), slab, row, col)) {
      return *std::move(settled);
    }
  }
  auto tables = concrete_tables(s);
  if (!tables.ok()) return std::move(tables).failure();
  const auto& [actual, actual_slab] = tables.value();
  for (const Candidate& candidate : s.candidates) {
    Result<std::vector<LdstAbiPoint>> expected = expected_table(s, candidate);
    if (!expected.ok()) return std::move(expected).failure();
    Result<bool> direct_match = matches_coordinate_abi(actual, expected.value());
    if (!direct_match.ok()) return std::move(direct_match).failure();
    if (direct_match.value()) return answer("direct", candidate);
    if (actual_slab.empty()) continue;
    Result<bool> slab_match = matches_coordinate_abi(actual_slab, expected.value());
    if (!slab_match.ok()) return std::move(slab_match).failure();
    if (slab_match.value()) return answer("m64_d_low_slab", candidate);
  }
  return refusal(kNoPattern);
}

Result<tvm_ffi::Any> relative_physical_mapping_structure(const TileRegion& region, std::string_view label) {
  std::vector<Val> point, origin;
  for (int64_t extent : region.extents) {
    if (extent == 1) continue;
    Result<tvm::ir::PrimExpr> var = coordinates::int32_var(std::string(label) + "_" + std::to_string(point.size()));
    if (!var.ok()) return std::move(var).failure();
    point.push_back(Val{std::move(var).value()});
    origin.push_back(Val{int64_t{0}});
  }
  Result<PhysicalCoordinates> at_origin = coordinates::physical_layout_coordinates_at(region, origin, kLdstOp);
  if (!at_origin.ok()) return std::move(at_origin).failure();
  Result<PhysicalCoordinates> at_point = coordinates::physical_layout_coordinates_at(region, point, kLdstOp);
  if (!at_point.ok()) return std::move(at_point).failure();
  const std::vector<std::string> axes = coordinates::physical_axes(at_point.value());
  if (coordinates::physical_axes(at_origin.value()) != axes) {
    return Failure::host("ValueError", "physical layout axes change across the logical region");
  }
  Result<tvm::analysis::Analyzer> analyzer = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  std::vector<tvm_ffi::Any> entries;
  for (const std::string& axis : axes) {
    Result<tvm::ir::PrimExpr> moved = op_binary("_OpSub", tvm_ffi::Any(*coordinates::physical_get(at_point.value(), axis)),
                                                tvm_ffi::Any(*coordinates::physical_get(at_origin.value(), axis)));
    if (!moved.ok()) return std::move(moved).failure();
    Result<tvm::ir::PrimExpr> simple = catch_host([&] { return analyzer.value().simplify(moved.value()); });
    if (!simple.ok()) return std::move(simple).failure();
    entries.emplace_back(tvm_ffi::Array{tvm_ffi::Any(axis), tvm_ffi::Any(std::move(simple).value())});
  }
  return tvm_ffi::Any(tvm_ffi::Array::from(std::move(entries)));
}

Result<tvm_ffi::Any> relative_tcgen_ldst_validation_structure(const TileRegion& tmem, const TileRegion& registers) {
  Result<tvm_ffi::Any> tmem_mapping = relative_physical_mapping_structure(tmem, "tmem");
  if (!tmem_mapping.ok()) return tmem_mapping;
  Result<tvm_ffi::Any> register_mapping = relative_physical_mapping_structure(registers, "local");
  if (!register_mapping.ok()) return register_mapping;
  Result<tvm::ir::PrimExpr> rows = first_extent(tmem);
  if (!rows.ok()) return std::move(rows).failure();
  return tvm_ffi::Any(tvm_ffi::Array{tmem_mapping.value(), register_mapping.value(), tvm_ffi::Any(rows.value())});
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
