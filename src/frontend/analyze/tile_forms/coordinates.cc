/*
 * Does arithmetic on layout coordinates that may be known integers or host expressions, and maps a
 * tile's logical point to its buffer's physical axes. Integer pairs are folded here, while
 * anything symbolic goes to the host operators and is compared through an analyzer. For a proof,
 * variables are first added to a SymbolicRanges, then an analyzer is made from it, and the
 * differences and equalities are asked of that analyzer. Host errors come back as failures in a
 * Result.
 */
#include "frontend/analyze/tile_forms/coordinates.h"

#include <algorithm>

#include "ffi/function.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "support/checked_int.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze::tile_forms::coordinates {
namespace {

namespace checked = support::checked;

using IntFold = int64_t (*)(int64_t, int64_t);
struct OperatorRow {
  std::string_view name;
  IntFold fold;
};
// `val_op` finds its operator here by name. The folds work on two integers and may throw
// IntegerOverflow, which `val_op` turns into a failure.
constexpr OperatorRow kOperators[] = {
    {"_OpAdd", &checked::add},
    {"_OpSub", &checked::sub},
    {"_OpMul", &checked::mul},
    {"_OpFloorDiv", &checked::floor_div},
    {"_OpFloorMod", &checked::floor_mod},
};

// An integer is handed over as a plain integer, not as an expression, unlike in as_expr below.
tvm_ffi::Any operand_value(const Val& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v.value)) return tvm_ffi::Any(*i);
  return tvm_ffi::Any(std::get<tvm::ir::PrimExpr>(v.value));
}

Result<tvm::ir::PrimExpr> as_expr(const Val& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v.value)) return int_expr(*i);
  return std::get<tvm::ir::PrimExpr>(v.value);
}

}  // namespace

Result<std::string> Val::text() const {
  if (const int64_t* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return repr_text(std::get<tvm::ir::PrimExpr>(value));
}

// This variable is bound to no range, in contrast to one made by SymbolicRanges::add.
Result<tvm::ir::PrimExpr> int32_var(std::string_view name) {
  return catch_host([&] { return tvm::ir::PrimExpr::unchecked(tvm::ir::Var::new_(name, "int32")); });
}

int64_t py_floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high. For -7 and 2, q is -3 with remainder -1, and the result is -4.
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// A nonzero result takes the divisor's sign: -7 and 2 give -7 - 2 * -4 = 1, while 7 and -2 give 7
// - 8 = -1.
int64_t py_floormod(int64_t a, int64_t b) { return a - b * py_floordiv(a, b); }

Result<Val> val_op(std::string_view op, const Val& a, const Val& b) {
  const OperatorRow* row = std::find_if(std::begin(kOperators), std::end(kOperators),
                                        [&](const OperatorRow& r) { return r.name == op; });
  if (row == std::end(kOperators)) {
    return Failure::host("ValueError", "unknown layout coordinate operator " + std::string(op));
  }
  const int64_t* x = std::get_if<int64_t>(&a.value);
  const int64_t* y = std::get_if<int64_t>(&b.value);
  // Both sides must be integers to fold; one symbolic side sends the pair to the host.
  if (x && y) {
    try {
      return Val{row->fold(*x, *y)};
    } catch (const checked::IntegerOverflow&) {
      return Failure::unsupported(std::string(op) + " of " + std::to_string(*x) + " and " +
                                  std::to_string(*y) + " has no signed 64-bit result");
    }
  }
  Result<tvm::ir::PrimExpr> expr = op_binary(op, operand_value(a), operand_value(b));
  if (!expr.ok()) return std::move(expr).failure();
  return Val{std::move(expr).value()};
}

Result<tvm::ir::PrimExpr> int_expr(int64_t value) {
  // Created on the first call and reused by later ones.
  static tvm_ffi::GlobalFunction convert("prim.convert");
  return catch_host([&] { return tvm_ffi::convert<tvm::ir::PrimExpr>(convert(value).view()); });
}

Result<bool> prove_equal(const tvm::analysis::Analyzer& analyzer, const Val& a, const Val& b) {
  Result<tvm::ir::PrimExpr> x = as_expr(a);
  if (!x.ok()) return std::move(x).failure();
  Result<tvm::ir::PrimExpr> y = as_expr(b);
  if (!y.ok()) return std::move(y).failure();
  // False means that no proof was found, not that the values are known to differ.
  return catch_host([&] { return analyzer.can_prove_equal(x.value(), y.value()); });
}

Result<tvm::ir::PrimExpr> simplify_val(const tvm::analysis::Analyzer& analyzer, const Val& v) {
  Result<tvm::ir::PrimExpr> expr = as_expr(v);
  if (!expr.ok()) return expr;
  return simplified(analyzer, expr.value());
}

Result<Val> SymbolicRanges::add(std::string_view name, int64_t extent) {
  Result<tvm::ir::Var> var = catch_host([&] { return tvm::ir::Var::new_(name, "int32"); });
  if (!var.ok()) return std::move(var).failure();
  // The stored variable and the one in the returned expression must be the same object for the
  // binding to apply. An analyzer made before this call does not know the new variable.
  ranges.emplace_back(var.value(), extent);
  return Val{tvm::ir::PrimExpr::unchecked(std::move(var).value())};
}

Result<Val> SymbolicRanges::index(std::string_view name, int64_t extent) {
  // An axis with one position contributes the constant 0, so arithmetic on it can still fold and
  // no range is recorded.
  if (extent <= 1) return Val{int64_t{0}};
  return add(name, extent);
}

Result<tvm::analysis::Analyzer> SymbolicRanges::analyzer() const { return analyzer_over(ranges); }

Result<tvm::analysis::Analyzer> analyzer_over(const std::vector<std::pair<tvm::ir::Var, int64_t>>& ranges) {
  return catch_host([&] {
    tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
    for (const auto& [var, extent] : ranges) {
      const tvm::ir::PrimExpr zero = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", 0));
      const tvm::ir::PrimExpr size = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", extent));
      // The range is given as minimum and extent, so an extent of 4 covers 0 to 3.
      analyzer.bind(var, tvm::ir::Range::from_complete_fields(zero, size, {}));
    }
    return analyzer;
  });
}

Result<Val> difference(const tvm::analysis::Analyzer& analyzer, const Val& actual, const Val& expected) {
  Result<Val> d = val_op("_OpSub", actual, expected);
  // A failure is passed on, and an integer difference such as 7 - 5 = 2 has nothing left to
  // simplify.
  if (!d.ok() || std::holds_alternative<int64_t>(d.value().value)) return d;
  Result<tvm::ir::PrimExpr> simple = simplify_val(analyzer, d.value());
  if (!simple.ok()) return std::move(simple).failure();
  return Val{std::move(simple).value()};
}

Result<bool> same_value(const tvm::analysis::Analyzer& analyzer, const Val& a, const Val& b) {
  const int64_t* x = std::get_if<int64_t>(&a.value);
  const int64_t* y = std::get_if<int64_t>(&b.value);
  if (x && y) return *x == *y;
  return prove_equal(analyzer, a, b);
}

Result<bool> same_offset(const tvm::analysis::Analyzer& analyzer, const Val& actual, const Val& expected,
                         const Val& actual_origin, const Val& expected_origin) {
  // For actual i + 8 and expected i, with origins 8 and 0, both differences are 8 and the offsets
  // agree. For 2 * i against i with origins 0 and 0, the difference i is not provably 0 over a
  // range such as [0, 4).
  Result<Val> d = difference(analyzer, actual, expected);
  if (!d.ok()) return std::move(d).failure();
  Result<Val> d0 = difference(analyzer, actual_origin, expected_origin);
  if (!d0.ok()) return std::move(d0).failure();
  return same_value(analyzer, d.value(), d0.value());
}

std::optional<tvm::ir::PrimExpr> physical_get(const PhysicalCoordinates& coordinates, std::string_view axis) {
  for (const auto& [name, value] : coordinates) {
    if (name == axis) return value;
  }
  return std::nullopt;
}

std::vector<std::string> physical_axes(const PhysicalCoordinates& coordinates) {
  std::vector<std::string> names;
  for (const auto& entry : coordinates) names.push_back(entry.first);
  return parse::sorted_strings(std::move(names));
}

bool axes_are(const PhysicalCoordinates& coordinates, std::vector<std::string> names) {
  // Both sides pass through sorted_strings, so neither the order of `names` nor a repeated name
  // matters.
  return parse::sorted_strings(std::move(names)) == physical_axes(coordinates);
}

Result<PhysicalCoordinates> physical_layout_coordinates_at(const TileRegion& region,
                                                           const std::vector<Val>& point,
                                                           std::string_view label) {
  // The point is rendered up front for the message of a layout failure below.
  std::string point_text;
  for (size_t i = 0; i < point.size(); ++i) {
    Result<std::string> text = point[i].text();
    if (!text.ok()) return std::move(text).failure();
    point_text += (i > 0 ? ", " : "") + text.value();
  }
  // Unit extents take no coordinate: extents (1, 32, 32) need a point of two. This check also
  // keeps `next` within `point` in the loop.
  const size_t rank = static_cast<size_t>(
      std::count_if(region.extents.begin(), region.extents.end(), [](int64_t e) { return e != 1; }));
  if (point.size() != rank) {
    return Failure::unsupported("Tile logical coordinate rank " + std::to_string(point.size()) +
                                " does not match region rank " + std::to_string(rank));
  }
  std::vector<tvm_ffi::Any> index;
  size_t next = 0;
  for (size_t axis = 0; axis < region.extents.size(); ++axis) {
    // A unit axis stays at its minimum and the others add their coordinate to it. Minimums (3, 0,
    // 64) with extents (1, 32, 32) and point (i, j) give the index (3, 0 + i, 64 + j).
    if (region.extents[axis] == 1) {
      index.emplace_back(region.mins[axis]);
      continue;
    }
    Result<tvm::ir::PrimExpr> sum = op_binary("_OpAdd", tvm_ffi::Any(region.mins[axis]), operand_value(point[next++]));
    if (!sum.ok()) return std::move(sum).failure();
    index.emplace_back(std::move(sum).value());
  }
  const tvm::vura::BufferTypeObj& type = region.buffer.ty_in_place();
  try {
    // Thrown inside the try so that a buffer without a layout takes the same refusal path as a
    // host error.
    if (!type.layout) throw tvm_ffi::Error("AttributeError", "'NoneType' object has no attribute 'canonicalize'");
    tvm::vura::Layout canonical = tvm::vura::Layout::unchecked(type.layout).canonicalize();
    tvm::vura::AxisValues physical = canonical.apply_with_shape(
        tvm_ffi::TypedArray<tvm::ir::PrimExpr>(tvm_ffi::Array::from(std::move(index))), type.shape);
    PhysicalCoordinates coordinates;
    for (auto& [name, value] : physical.items()) {
      coordinates.emplace_back(name.as<tvm_ffi::String>().str(), value.as<tvm::ir::PrimExpr>());
    }
    return coordinates;
  } catch (const tvm_ffi::Error& e) {
    // The message gives the logical point as passed in, before the region's minimums were added.
    return parse::tile_refusal(label, "cannot apply physical layout at logical (" + point_text +
                                          "): " + std::string(e.message()));
  }
}

}  // namespace frontend::analyze::tile_forms::coordinates
