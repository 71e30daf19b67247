// Where the tcgen05.ld/st shapes put each element of a two-dimensional
// tile (TMEM lane and column, owner thread and register index), the same
// four coordinates read off a tile pair's actual layouts, and the two ways
// of comparing actual against expected.
#include <algorithm>
#include <stdexcept>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"

namespace frontend::analyze::tile_forms::tcgen_layout {
namespace {

using coordinates::difference;
using coordinates::same_value;
using coordinates::val_op;

// One operator step of a coordinate formula; the first failure ends it.
class Steps {
 public:
  // After a failure this stops calling val_op and hands back a placeholder 0, so a formula can be
  // written straight through with no check at each step. The placeholder means nothing: a caller
  // must test failure_ before it uses any value obtained from the same Steps.
  Val op(std::string_view name, const Val& a, const Val& b) {
    if (failure_) return Val{int64_t{0}};
    Result<Val> v = val_op(name, a, b);
    if (!v.ok()) {
      failure_ = std::move(v).failure();
      return Val{int64_t{0}};
    }
    return std::move(v).value();
  }
  Val div(const Val& a, int64_t b) { return op("_OpFloorDiv", a, Val{b}); }
  Val mod(const Val& a, int64_t b) { return op("_OpFloorMod", a, Val{b}); }
  Val mul(int64_t a, const Val& b) { return op("_OpMul", Val{a}, b); }
  Val mul(const Val& a, int64_t b) { return op("_OpMul", a, Val{b}); }
  Val add(const Val& a, const Val& b) { return op("_OpAdd", a, b); }

  std::optional<Failure> failure_;
};

// 32 * floor(row / 16) + row mod 16: the TMEM lane of a 64-row tile read
// in the low slab of a 128-lane buffer.
Val slab_lane(Steps& s, const Val& row) {
  // Each run of 16 rows moves to the start of its own 32 lanes. Row 37 gives q = 2, p = 64 and r =
  // 5, so lane 69.
  Val q = s.div(row, 16);
  Val p = s.mul(q, 32);
  Val r = s.mod(row, 16);
  return s.add(p, r);
}

Result<tvm::analysis::Analyzer> fresh_analyzer() {
  return catch_host([] { return tvm::analysis::Analyzer::new_(); });
}

}  // namespace

Val coordinate_val(const tvm::ir::PrimExpr& expr) {
  if (std::optional<int64_t> literal = int_imm(expr)) return Val{*literal};
  return Val{expr};
}

// Both axes must be present, since the lookups are dereferenced unchecked; callers test axes_are
// for TLane and TCol first.
LdstAbiPoint tmem_point(const coordinates::PhysicalCoordinates& tmem, const std::pair<Val, Val>& owner) {
  return LdstAbiPoint{coordinate_val(*coordinates::physical_get(tmem, "TLane")),
                      coordinate_val(*coordinates::physical_get(tmem, "TCol")), owner.first, owner.second};
}

// Row and column may be literals or symbolic variables; the same formulas serve the point tables
// and the symbolic proofs. The result is relative to the pattern's own origin, so a tile placed
// elsewhere differs from it by a constant per coordinate.
Result<LdstAbiPoint> LdstCandidate::expected_at(const Val& row, const Val& col) const {
  Steps s;
  switch (variant) {
    case Variant::kFull32x32b:
      return LdstAbiPoint{row, col, row, col};
    case Variant::kSplitColumns32x32b: {
      // Columns from split onward fold into the lanes 64 higher. With split 4, row 10 and column 5
      // give half 1, lane 74 and column 1, and the same pair names the thread and register.
      Val half = s.div(col, split);
      Val shift = s.mul(64, half);
      Val lane = s.add(row, shift);
      Val column = s.mod(col, split);
      if (s.failure_) return *std::move(s.failure_);
      return LdstAbiPoint{lane, column, lane, column};
    }
    case Variant::kAtom16xb: {
      // Only the lane is remapped for the low slab; the owner below is still computed from the
      // tile's own row, because the register side is not read through the slab.
      Val lane = (m != 64 || low_slab) ? row : slab_lane(s, row);
      if (s.failure_) return *std::move(s.failure_);
      Result<std::pair<Val, Val>> local = tcgen_16xb_local_coordinates(row, col, m, n, a, e);
      if (!local.ok()) return std::move(local).failure();
      return LdstAbiPoint{lane, col, local.value().first, local.value().second};
    }
  }
  throw std::logic_error("tcgen05.ld/st candidate of an unknown variant");
}

Result<std::pair<Val, Val>> tcgen_16xb_local_coordinates(const Val& row, const Val& col, int64_t m, int64_t n,
                                                         int64_t a, int64_t e) {
  // The candidate builder passes only widths 2, 4 and 8, so another value is a programming error
  // and throws instead of becoming a refusal.
  if (a != 2 && a != 4 && a != 8) {
    throw std::logic_error("tcgen05.ld/st layout check: unsupported tcgen05 .16x*b atom width " + std::to_string(a));
  }
  Steps s;
  Val w{int64_t{0}}, h{int64_t{0}};
  // With 64 rows each warp owns 16 of them and h stays 0. Otherwise a warp owns 32, and h tells
  // its upper 16 from its lower: row 53 of 128 gives w = 1, x = 21 and h = 1.
  if (m == 64) {
    w = s.div(row, 16);
  } else {
    w = s.div(row, 32);
    Val x = s.mod(row, 32);
    h = s.div(x, 16);
  }
  Val r = s.mod(row, 16);
  // Here q counts 32-bit words along the row and elem is the element inside the word; qa and qr
  // then split q into the atom and the word within it.
  Val q = s.div(col, e);
  Val elem = s.mod(col, e);
  Val qa = s.div(q, a);
  Val qr = s.mod(q, a);
  Val r8 = s.mod(r, 8);
  Val rh = s.div(r, 8);
  Val t{int64_t{0}}, k{int64_t{0}};
  int64_t hm = 0;
  // An atom of 16 rows by a words is shared among 32 threads, so each holds a / 2 words of it,
  // which is hm. In every branch t stays within 0..31 and k is the thread's word index. For r = 13
  // and q = 5, (t, k) is (23, 2) at width 2, (21, 3) at width 4 and (22, 3) at width 8.
  if (a == 2) {
    t = s.add(s.add(s.mul(4, r8), s.mul(2, qr)), rh);
    k = qa;
    hm = 1;
  } else if (a == 4) {
    t = s.add(s.mul(4, r8), qr);
    k = s.add(rh, s.mul(2, qa));
    hm = 2;
  } else {
    t = s.add(s.mul(4, r8), s.div(qr, 2));
    k = s.add(s.add(s.mul(2, rh), s.mod(qr, 2)), s.mul(4, qa));
    hm = 4;
  }
  // A warp's upper 16 rows take registers after all those of its lower 16, hence the skip of hm *
  // reps words. With m = 128, n = 32, a = 4 and e = 1, row 53 and column 5 give t = 21, k = 2 and
  // skip = 16, so thread 53 and register 18. The divisions are exact for built candidates, whose
  // column count is a multiple of e * a.
  const int64_t reps = n / e / a;
  Val halves = s.mul(h, hm);
  Val skip = s.mul(halves, reps);
  Val k_full = s.add(k, skip);
  Val thread = s.add(s.mul(w, 32), t);
  // The register index counts elements, not words: word 3 with e = 2 and elem = 1 is index 7.
  Val reg = s.add(s.mul(k_full, e), elem);
  if (s.failure_) return *std::move(s.failure_);
  return std::pair<Val, Val>(thread, reg);
}

Result<std::optional<std::pair<Val, Val>>> tcgen_local_coordinates(const coordinates::PhysicalCoordinates& registers) {
  using Owner = std::optional<std::pair<Val, Val>>;
  const std::optional<tvm::ir::PrimExpr> m = coordinates::physical_get(registers, "m");
  // A layout without "m" keeps its value in register 0.
  const Val reg = m ? Val{*m} : Val{int64_t{0}};
  if (registers.empty()) return Owner();
  // This rejects extra axes but tolerates absent ones, so each use also checks that an owner axis
  // is really there; "m" alone names no owner.
  auto all_named = [&](std::initializer_list<std::string_view> names) {
    return std::all_of(registers.begin(), registers.end(), [&](const auto& entry) {
      return std::find(names.begin(), names.end(), entry.first) != names.end();
    });
  };
  if (all_named({"tid_in_wg", "m"})) {
    if (std::optional<tvm::ir::PrimExpr> tid = coordinates::physical_get(registers, "tid_in_wg")) {
      return Owner(std::pair<Val, Val>(Val{*tid}, reg));
    }
  }
  const std::optional<tvm::ir::PrimExpr> warp = coordinates::physical_get(registers, "wid_in_wg");
  const std::optional<tvm::ir::PrimExpr> lane = coordinates::physical_get(registers, "laneid");
  if (all_named({"wid_in_wg", "laneid", "m"}) && (warp || lane)) {
    Steps s;
    // An absent warp or lane axis counts as 0; warp 2 with lane 7 is thread 71.
    Val thread = s.add(s.mul(warp ? Val{*warp} : Val{int64_t{0}}, 32), lane ? Val{*lane} : Val{int64_t{0}});
    if (s.failure_) return *std::move(s.failure_);
    return Owner(std::pair<Val, Val>(thread, reg));
  }
  return Owner();
}

Result<std::optional<LdstAbiPoint>> tcgen_ldst_coordinates_at(const TileRegion& tmem, const TileRegion& registers,
                                                              const Val& row, const Val& col,
                                                              const std::optional<Val>& tmem_row) {
  // Only the TMEM side is read at tmem_row. The register side keeps the tile's row, so the owner
  // still belongs to the logical element.
  Result<coordinates::PhysicalCoordinates> tm =
      coordinates::physical_layout_coordinates(tmem, tmem_row ? *tmem_row : row, col, "copy_async");
  if (!tm.ok()) return std::move(tm).failure();
  Result<coordinates::PhysicalCoordinates> lo =
      coordinates::physical_layout_coordinates(registers, row, col, "copy_async");
  if (!lo.ok()) return std::move(lo).failure();
  if (!coordinates::axes_are(tm.value(), {"TLane", "TCol"})) return std::optional<LdstAbiPoint>();
  Result<std::optional<std::pair<Val, Val>>> owner = tcgen_local_coordinates(lo.value());
  if (!owner.ok()) return std::move(owner).failure();
  if (!owner.value()) return std::optional<LdstAbiPoint>();
  return std::optional<LdstAbiPoint>(tmem_point(tm.value(), *owner.value()));
}

Result<bool> matches_symbolic_coordinate_abi(const LdstAbiPoint& actual, const LdstAbiPoint& expected,
                                             const LdstAbiPoint& actual_origin, const LdstAbiPoint& expected_origin) {
  // This analyzer is given no ranges for the row and column, so false may mean merely unproven;
  // the layout search then goes on to its later phases.
  Result<tvm::analysis::Analyzer> analyzer = fresh_analyzer();
  if (!analyzer.ok()) return std::move(analyzer).failure();
  return matches_symbolic_coordinate_abi(analyzer.value(), actual, expected, actual_origin, expected_origin);
}

Result<bool> matches_symbolic_coordinate_abi(const tvm::analysis::Analyzer& analyzer, const LdstAbiPoint& actual,
                                             const LdstAbiPoint& expected, const LdstAbiPoint& actual_origin,
                                             const LdstAbiPoint& expected_origin) {
  for (size_t i = 0; i < 4; ++i) {
    Result<bool> same = coordinates::same_offset(analyzer, actual[i], expected[i], actual_origin[i], expected_origin[i]);
    // One return carries both outcomes: a failure, or false at the first coordinate that does not
    // agree.
    if (!same.ok() || !same.value()) return same;
  }
  return true;
}

Result<LdstAbiOffsets> coordinate_differences(const tvm::analysis::Analyzer& analyzer, const LdstAbiPoint& actual,
                                              const LdstAbiPoint& expected) {
  LdstAbiOffsets out{Val{int64_t{0}}, Val{int64_t{0}}, Val{int64_t{0}}, Val{int64_t{0}}};
  for (size_t i = 0; i < 4; ++i) {
    Result<Val> d = difference(analyzer, actual[i], expected[i]);
    if (!d.ok()) return std::move(d).failure();
    out[i] = std::move(d).value();
  }
  return out;
}

Result<bool> same_differences(const tvm::analysis::Analyzer& analyzer, const LdstAbiOffsets& d,
                              const LdstAbiOffsets& reference) {
  for (size_t i = 0; i < 4; ++i) {
    Result<bool> same = same_value(analyzer, d[i], reference[i]);
    if (!same.ok() || !same.value()) return same;
  }
  return true;
}

Result<bool> matches_coordinate_abi(const std::vector<LdstAbiPoint>& actual, const std::vector<LdstAbiPoint>& expected) {
  Result<tvm::analysis::Analyzer> analyzer = fresh_analyzer();
  if (!analyzer.ok()) return std::move(analyzer).failure();
  // Points are paired by index, so both tables must list the tile in the same order. Entries past
  // the shorter table are not compared, and with no points the answer is true.
  const size_t points = std::min(actual.size(), expected.size());
  std::optional<LdstAbiOffsets> reference;
  for (size_t p = 0; p < points; ++p) {
    Result<LdstAbiOffsets> d = coordinate_differences(analyzer.value(), actual[p], expected[p]);
    if (!d.ok()) return std::move(d).failure();
    // The first point sets the allowed offsets. If its lane differs by 32, every later lane must
    // differ by 32 too; one that differs by 33 ends the comparison with false.
    if (!reference) {
      reference = std::move(d).value();
      continue;
    }
    Result<bool> same = same_differences(analyzer.value(), d.value(), *reference);
    if (!same.ok() || !same.value()) return same;
  }
  return true;
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
