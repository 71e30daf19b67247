// Symbolic layout coordinates: values that are known integers or primitive
// expressions, the five integer operators with floor semantics, equality
// proofs through the host analyzer, and the physical coordinates a
// region's buffer layout gives a logical point of the tile.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COORDINATES_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COORDINATES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/tile_forms/records.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/var.h"

namespace frontend::analyze::tile_forms::coordinates {

struct Val {
  std::variant<int64_t, tvm::ir::PrimExpr> value;

  // Decimal, or the host's printed expression.
  Result<std::string> text() const;
};

// (axis name, coordinate) in the order of the host's map.
using PhysicalCoordinates = std::vector<std::pair<std::string, tvm::ir::PrimExpr>>;

// A fresh "int32" variable.
Result<tvm::ir::PrimExpr> int32_var(std::string_view name);
// Floor division and its remainder; the divisor must not be 0.
int64_t py_floordiv(int64_t a, int64_t b);
int64_t py_floormod(int64_t a, int64_t b);
// "_OpAdd", "_OpSub", "_OpMul", "_OpFloorDiv" or "_OpFloorMod": folded for
// two integers (an overflow or a zero divisor is Unsupported, naming the
// operator), else the host operator's expression.
Result<Val> val_op(std::string_view op, const Val& a, const Val& b);
// The integer through the host's "prim.convert".
Result<tvm::ir::PrimExpr> int_expr(int64_t value);
// Whether the analyzer proves a == b (integers are compared by it too).
Result<bool> prove_equal(const tvm::analysis::Analyzer& analyzer, const Val& a, const Val& b);
Result<tvm::ir::PrimExpr> simplify_val(const tvm::analysis::Analyzer& analyzer, const Val& v);

// A symbolic point of a layout proof: its variables, each bound to [0,
// extent) in an analyzer of its own, so that one proof at the point holds
// for every point of the ranges.
struct SymbolicRanges {
  std::vector<std::pair<tvm::ir::Var, int64_t>> ranges;

  // A fresh "int32" variable bound to [0, extent) when the analyzer is made.
  Result<Val> add(std::string_view name, int64_t extent);
  // The same, or the integer 0 for an extent of 1 (or less).
  Result<Val> index(std::string_view name, int64_t extent);
  // A fresh analyzer that knows every range.
  Result<tvm::analysis::Analyzer> analyzer() const;
};
// A fresh analyzer with each variable bound to [0, extent).
Result<tvm::analysis::Analyzer> analyzer_over(const std::vector<std::pair<tvm::ir::Var, int64_t>>& ranges);
// actual - expected, simplified by `analyzer` unless both are integers.
Result<Val> difference(const tvm::analysis::Analyzer& analyzer, const Val& actual, const Val& expected);
// Two values proven equal; integers compare without the host.
Result<bool> same_value(const tvm::analysis::Analyzer& analyzer, const Val& a, const Val& b);
// Whether actual and expected differ by the same amount at a symbolic
// point as at its reference point (actual_origin against expected_origin).
Result<bool> same_offset(const tvm::analysis::Analyzer& analyzer, const Val& actual, const Val& expected,
                         const Val& actual_origin, const Val& expected_origin);

std::optional<tvm::ir::PrimExpr> physical_get(const PhysicalCoordinates& coordinates, std::string_view axis);
// The axis names, sorted, each once.
std::vector<std::string> physical_axes(const PhysicalCoordinates& coordinates);
bool axes_are(const PhysicalCoordinates& coordinates, std::vector<std::string> names);

// The layout of the region's buffer applied at `point` (one coordinate per
// non-unit extent); a layout that cannot be applied is Unsupported.
Result<PhysicalCoordinates> physical_layout_coordinates_at(const TileRegion& region,
                                                           const std::vector<Val>& point,
                                                           std::string_view label);
inline Result<PhysicalCoordinates> physical_layout_coordinates(const TileRegion& region, const Val& a,
                                                               const Val& b, std::string_view label) {
  return physical_layout_coordinates_at(region, {a, b}, label);
}

}  // namespace frontend::analyze::tile_forms::coordinates

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COORDINATES_H_
