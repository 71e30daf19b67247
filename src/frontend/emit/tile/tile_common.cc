// Tile element walking: coordinates of a linear element number, region
// indices, and the engine's element and scope markers.
#include "frontend/emit/tile/tile_common.h"

#include <array>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::emit {
namespace {

using tvm::ir::PrimExpr;

// Both views point at string literals, so a marker handed out by marker_of stays valid for the
// whole run and needs no copy.
struct MarkerRow {
  std::string_view name;
  std::string_view marker;
};

// The markers live under three prefixes: v2::mem for bool, v2::tile for the two float8 types and
// v2::reg for the rest, so a marker cannot be built from the dtype name alone. Keep the array size
// equal to the number of rows: a larger size would add blank rows, and a blank row matches an
// empty name.
constexpr std::array<MarkerRow, 15> kElementMarkers = {{
    {"bool", "v2::mem::variant::Bool"},
    {"int8", "v2::reg::variant::I8"},
    {"uint8", "v2::reg::variant::U8"},
    {"int16", "v2::reg::variant::I16"},
    {"uint16", "v2::reg::variant::U16"},
    {"int32", "v2::reg::variant::I32"},
    {"uint32", "v2::reg::variant::U32"},
    {"int64", "v2::reg::variant::I64"},
    {"uint64", "v2::reg::variant::U64"},
    {"float16", "v2::reg::variant::F16"},
    {"bfloat16", "v2::reg::variant::Bf16"},
    {"float32", "v2::reg::variant::F32"},
    {"float64", "v2::reg::variant::F64"},
    {"float8_e4m3fn", "v2::tile::variant::E4m3"},
    {"float8_e8m0fnu", "v2::tile::variant::E8m0"},
}};

constexpr std::array<MarkerRow, 4> kScopeMarkers = {{
    {"thread", "v2::tile::variant::Thread"},
    {"warp", "v2::tile::variant::Warp"},
    {"warpgroup", "v2::tile::variant::Warpgroup<4>"},
    {"cta", "v2::tile::variant::Cta"},
}};

template <size_t N>
std::optional<std::string_view> marker_of(const std::array<MarkerRow, N>& rows, std::string_view name) {
  // The match is exact and case-sensitive, and a name without a row is reported as nullopt, which
  // the caller has to handle.
  for (const MarkerRow& row : rows) {
    if (row.name == name) return row.marker;
  }
  return std::nullopt;
}

Result<PrimExpr> int64_literal(int64_t value) {
  return analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", value)); });
}

// The product of the extents after each axis.
std::vector<int64_t> row_major_strides(std::span<const int64_t> extents) {
  std::vector<int64_t> strides(extents.size(), 1);
  // The test runs before the decrement, so the body sees k from size - 1 down to 1 and is skipped
  // for zero or one axis. Extents {2, 3, 4} start as {1, 1, 1}, then strides[1] = 1 * 4 = 4 and
  // strides[0] = 4 * 3 = 12, giving {12, 4, 1}. The first extent never enters a stride.
  for (size_t k = extents.size(); k-- > 1;) strides[k - 1] = strides[k] * extents[k];
  return strides;
}

}  // namespace

std::optional<NestedLoadSite> LoadFactory::resolve(const Emitter& e) const {
  switch (kind) {
    case Kind::kNone: return std::nullopt;
    case Kind::kCurrent:
      // The fallback is built for this result only; the emitter is const here and keeps its empty
      // site.
      return e.nested_load_site.value_or(NestedLoadSite{NestedLoadSite::Kind::kExpression, std::nullopt, ""});
    case Kind::kRejected: return NestedLoadSite{NestedLoadSite::Kind::kRefused, std::nullopt, message};
  }
  // Every enumerator returns inside the switch, so this line serves only a kind value outside the
  // enum.
  return std::nullopt;
}

namespace tile_common {

Result<tvm::ir::Var> tir_var(std::string_view name, std::string_view dtype) {
  return analyze::catch_host([&] { return tvm::ir::Var::new_(name, dtype); });
}

Result<PrimExpr> offset_index(const PrimExpr& base, const PrimExpr& offset) {
  const std::string dtype = analyze::prim_dtype_text(base);
  if (dtype.empty()) return Failure::not_covered("PrimExpr type invariant was violated");
  // Casting to the type of the base means an int64 coordinate added to an int32 minimum is
  // narrowed first, and the addition then sees two int32 operands.
  Result<PrimExpr> cast = analyze::catch_host([&] {
    return PrimExpr::unchecked(tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dtype), offset, {}));
  });
  if (!cast.ok()) return cast;
  return analyze::op_binary("_OpAdd", tvm_ffi::Any(base), tvm_ffi::Any(cast.value()));
}

Result<std::vector<PrimExpr>> linear_coordinates(const PrimExpr& linear, std::span<const int64_t> extents) {
  const std::vector<int64_t> strides = row_major_strides(extents);
  std::vector<PrimExpr> coordinates;
  coordinates.reserve(extents.size());
  // With extents {2, 3, 4} and element 17, the coordinates are 17 / 12 % 2 = 1, 17 / 4 % 3 = 1 and
  // 17 % 4 = 1, and 12 + 4 + 1 leads back to 17. The outermost axis is reduced too, so a number
  // past the last element wraps: 24 gives 24 / 12 % 2 = 0.
  for (size_t k = 0; k < extents.size(); ++k) {
    if (extents[k] == 1) {
      Result<PrimExpr> zero = int64_literal(0);
      if (!zero.ok()) return std::move(zero).failure();
      coordinates.push_back(std::move(zero).value());
      continue;
    }
    Result<PrimExpr> quotient = linear;
    // The stride is 1 on the last axis and also on an axis followed only by unit axes, as in {5,
    // 1}; the division would change nothing there and is left out.
    if (strides[k] != 1) {
      Result<PrimExpr> stride = int64_literal(strides[k]);
      if (!stride.ok()) return std::move(stride).failure();
      quotient = analyze::op_binary("_OpFloorDiv", tvm_ffi::Any(linear), tvm_ffi::Any(stride.value()));
      if (!quotient.ok()) return std::move(quotient).failure();
    }
    Result<PrimExpr> extent = int64_literal(extents[k]);
    if (!extent.ok()) return std::move(extent).failure();
    Result<PrimExpr> coordinate =
        analyze::op_binary("_OpFloorMod", tvm_ffi::Any(quotient.value()), tvm_ffi::Any(extent.value()));
    if (!coordinate.ok()) return std::move(coordinate).failure();
    coordinates.push_back(std::move(coordinate).value());
  }
  return coordinates;
}

Result<std::string> var_name(const tvm_ffi::ObjectRef& expr) {
  std::optional<tvm::ir::Var> var = analyze::as_var(expr);
  if (!var) return Failure::host("ValueError", "tile coordinate is not a TIR variable");
  return var->get()->name.str();
}

Result<std::vector<PrimExpr>> tile_logical_region_indices(const analyze::tile_forms::TileRegion& region,
                                                          std::span<const PrimExpr> coordinates) {
  size_t rank = 0;
  // Unit axes take no coordinate, so a region of extents {1, 4, 8} expects exactly two. The
  // equality check below is what keeps coordinates[next++] within the span.
  for (int64_t extent : region.extents) rank += extent != 1 ? 1 : 0;
  if (coordinates.size() != rank) {
    return Failure::unsupported("Logical tile coordinate rank " + std::to_string(coordinates.size()) +
                                " does not match region rank " + std::to_string(rank));
  }
  std::vector<PrimExpr> per_axis;
  size_t next = 0;
  // Puts the unit axes back in place: for extents {1, 4, 8}, coordinates (r, s) become (0, r, s),
  // which lines up with region.mins axis by axis.
  for (int64_t extent : region.extents) {
    if (extent != 1) {
      per_axis.push_back(coordinates[next++]);
      continue;
    }
    Result<PrimExpr> zero = int64_literal(0);
    if (!zero.ok()) return std::move(zero).failure();
    per_axis.push_back(std::move(zero).value());
  }
  if (per_axis.size() != region.extents.size()) return Failure::unsupported("Internal tile coordinate rank mismatch");
  std::vector<PrimExpr> indices;
  // Stopping at the shorter list keeps both reads in bounds.
  const size_t count = std::min(region.mins.size(), per_axis.size());
  for (size_t k = 0; k < count; ++k) {
    Result<PrimExpr> index = offset_index(region.mins[k], per_axis[k]);
    if (!index.ok()) return std::move(index).failure();
    indices.push_back(std::move(index).value());
  }
  return indices;
}

std::optional<std::string_view> v2_tile_element(std::string_view dtype) { return marker_of(kElementMarkers, dtype); }

std::optional<std::string_view> v2_tile_scope(std::string_view scope) { return marker_of(kScopeMarkers, scope); }

}  // namespace tile_common

Result<std::vector<tvm::ir::Var>> tile_coordinates(Emitter& e, const tvm::ir::Expr& linear,
                                                   std::span<const int64_t> extents) {
  // The name is pasted into the generated text as it stands, without a lookup of the variable's
  // binding in the emitter.
  Result<std::string> name = tile_common::var_name(linear);
  if (!name.ok()) return std::move(name).failure();
  const std::vector<int64_t> strides = row_major_strides(extents);
  std::vector<tvm::ir::Var> coordinates;
  for (size_t k = 0; k < extents.size(); ++k) {
    std::string quotient = name.value();
    // For a variable i and extents {2, 3} the two texts are "((i / 3_i64) % 2_i64)" and "(i %
    // 3_i64)". Rust's / and % truncate toward zero, so they agree with the FloorDiv and FloorMod
    // of linear_coordinates only while the element number is not negative.
    if (strides[k] != 1) quotient = "(" + quotient + " / " + std::to_string(strides[k]) + "_i64)";
    const std::string text =
        extents[k] == 1 ? "0_i64" : "(" + quotient + " % " + std::to_string(extents[k]) + "_i64)";
    std::string variable = e.control_name("tile_coord_" + std::to_string(k));
    e.emit_line("let " + variable + ": i64 = " + text + ";");
    // The IR variable gets the same name as the generated let, so var_name on it later yields text
    // that is valid in the output. The binding lets expressions that mention the variable be
    // lowered to that name.
    Result<tvm::ir::Var> var = tile_common::tir_var(variable, "int64");
    if (!var.ok()) return std::move(var).failure();
    e.bind(var.value(), RustValue::named(variable, "i64", false));
    coordinates.push_back(std::move(var).value());
  }
  return coordinates;
}

Result<RustValue> tile_explicit_expression(Emitter& e, const tvm::ir::Expr& expr) {
  // The outer site is moved aside and put back after the call. Failures come back as a Result, so
  // the restore also runs when lowering fails; an early return added between the two steps would
  // leave the temporary site installed for the caller.
  std::optional<NestedLoadSite> saved =
      std::exchange(e.nested_load_site, NestedLoadSite{NestedLoadSite::Kind::kExpression, std::nullopt, ""});
  Result<RustValue> value = e.emit_expr(expr);
  e.nested_load_site = std::move(saved);
  return value;
}

}  // namespace frontend::emit
