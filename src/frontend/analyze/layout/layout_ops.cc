#include "frontend/analyze/layout/layout_ops.h"

#include <algorithm>

#include "ffi/function.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze {

using tvm::ir::Kind;

Result<tvm::ir::PrimExpr> simplified(const tvm::analysis::Analyzer& analyzer,
                                     const tvm::ir::Expr& expr) {
  return catch_host([&] { return analyzer.simplify(expr); });
}

Result<tvm::ir::PrimExpr> op_binary(std::string_view name, tvm_ffi::Any lhs, tvm_ffi::Any rhs) {
  if (!name.starts_with("_Op")) throw tvm_ffi::Error("RuntimeError", "primitive constructor prefix");
  return catch_host([&] {
    tvm_ffi::Function op = tvm_ffi::Function::get_global_required("prim." + std::string(name));
    tvm_ffi::Any result = op(std::move(lhs), std::move(rhs), tvm_ffi::AnyView());
    return tvm_ffi::convert<tvm::ir::PrimExpr>(result.view());
  });
}

Result<int64_t> static_buffer_int(const tvm::analysis::Analyzer& analyzer,
                                  const tvm::ir::Expr& expr, std::string_view label) {
  Result<tvm::ir::PrimExpr> value = simplified(analyzer, expr);
  if (!value.ok()) return std::move(value).failure();
  if (std::optional<int64_t> literal = int_imm(value.value())) return *literal;
  if (is_object_of(value.value(), Kind::IntImm)) {
    return Failure::host("ValueError",
                         "integer literal does not fit the frontend's signed 64-bit contract");
  }
  Result<std::string> text = repr_text(value.value());
  if (!text.ok()) return std::move(text).failure();
  return Failure::unsupported("buffer:" + std::string(label) + ":requires a static integer, got " +
                              text.value());
}

std::optional<Failure> prove_equal(const tvm::analysis::Analyzer& analyzer,
                                   const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b,
                                   std::string_view label) {
  Result<tvm::ir::PrimExpr> difference = op_binary("_OpSub", tvm_ffi::Any(a), tvm_ffi::Any(b));
  if (!difference.ok()) return std::move(difference).failure();
  Result<tvm::ir::PrimExpr> value = simplified(analyzer, difference.value());
  if (!value.ok()) return std::move(value).failure();
  if (int_imm(value.value()) == 0) return std::nullopt;
  Result<std::string> a_text = repr_text(a);
  if (!a_text.ok()) return std::move(a_text).failure();
  Result<std::string> b_text = repr_text(b);
  if (!b_text.ok()) return std::move(b_text).failure();
  return Failure::unsupported("buffer:" + std::string(label) + ":cannot prove " + a_text.value() +
                              " == " + b_text.value());
}

Result<std::string> layout_signature(const tvm::vura::Layout& layout) {
  if (is_object_of(layout, Kind::ComposeLayout)) {
    Result<std::string> text = repr_text(layout);
    if (!text.ok()) return text;
    return "ComposeLayout(" + text.value() + ")";
  }
  if (!is_object_of(layout, Kind::TileLayout)) {
    return Failure::not_covered("layout kind without a native binding");
  }
  Result<tvm::vura::TileLayout> canonical = canonical_tile(layout);
  if (!canonical.ok()) return std::move(canonical).failure();
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard =
      catch_host([&] { return canonical.value().shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> replica =
      catch_host([&] { return canonical.value().replica(); });
  if (!replica.ok()) return std::move(replica).failure();
  Result<std::string> shard_text = iter_signature(shard.value());
  if (!shard_text.ok()) return shard_text;
  Result<std::string> replica_text = iter_signature(replica.value());
  if (!replica_text.ok()) return replica_text;
  return "TileLayout(shard=[" + shard_text.value() + "],replica=[" + replica_text.value() + "])";
}

Result<std::string> iter_signature(const tvm_ffi::TypedArray<tvm::vura::Iter>& iterators) {
  std::string out;
  for (int64_t i = 0; i < iterators.size(); ++i) {
    const tvm::vura::Iter iter = iterators[i];
    Result<std::string> extent = repr_text(iter->extent);
    if (!extent.ok()) return extent;
    Result<std::string> stride = repr_text(iter->stride);
    if (!stride.ok()) return stride;
    Result<std::string> axis = axis_name(iter->axis);
    if (!axis.ok()) return axis;
    if (i > 0) out += ",";
    out += extent.value() + ":" + stride.value() + "@" + axis.value();
  }
  return out;
}

Result<std::string> axis_name(const tvm::vura::Axis& axis) {
  return catch_host([&] { return axis.name().str(); });
}

Result<tvm::vura::TileLayout> canonical_tile(const tvm::vura::Layout& layout) {
  return catch_host([&] {
    tvm::vura::Layout canonical = layout.canonicalize();
    return tvm_ffi::convert<tvm::vura::TileLayout>(tvm_ffi::AnyView(canonical));
  });
}

Result<bool> tile_layout_is_trivial(const tvm::vura::TileLayout& layout) {
  static tvm_ffi::GlobalFunction is_trivial("vura.TileLayoutIsTrivial");
  return catch_host([&] { return tvm::ir::call_host<bool>(is_trivial, layout); });
}

std::optional<tvm::ir::PrimExpr> map_get(const tvm::vura::AxisValues& coordinates) {
  return coordinates.get(tvm_ffi::String("m"));
}

void set_axis(AxisCoordinates& coordinates, tvm::ir::PrimExpr value) {
  for (auto& [axis, coordinate] : coordinates) {
    if (axis == "m") {
      coordinate = std::move(value);
      return;
    }
  }
  coordinates.emplace_back("m", std::move(value));
  std::stable_sort(coordinates.begin(), coordinates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

Failure size_overflow(std::string_view name, std::string_view what) {
  return buffer_failure(name, ":" + std::string(what) + " exceeds the signed 64-bit range");
}

Failure buffer_failure(std::string_view name, std::string_view detail) {
  return Failure::unsupported("buffer:" + std::string(name) + std::string(detail));
}

}  // namespace frontend::analyze
