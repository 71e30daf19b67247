// Helpers every tile emitter shares to walk a tile region element by
// element: one linear element number split into per-axis coordinates (as
// generated code or as IR), logical coordinates turned into buffer indices
// at the region's minima, the engine's element and scope markers, and the
// nested load site a per-lane evaluation installs.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_COMMON_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_COMMON_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// Which nested load site a per-lane evaluation installs.
struct LoadFactory {
  enum class Kind { kNone, kCurrent, kRejected };
  Kind kind = Kind::kNone;
  std::string message;  // of a rejecting factory

  static LoadFactory none() { return {}; }
  static LoadFactory current() { return {Kind::kCurrent, {}}; }
  static LoadFactory rejected(std::string message) { return {Kind::kRejected, std::move(message)}; }

  // None, the emitter's current site (an expression site when it has none),
  // or a refusing site with the message; never fails.
  std::optional<NestedLoadSite> resolve(const Emitter& e) const;
};

namespace tile_common {

// A new variable of `dtype` on every call, even for a name used before.
Result<tvm::ir::Var> tir_var(std::string_view name, std::string_view dtype);
// base + Cast(type of base, offset), the cast written even when the types
// already agree, so every index keeps the type of its minimum.
Result<tvm::ir::PrimExpr> offset_index(const tvm::ir::PrimExpr& base, const tvm::ir::PrimExpr& offset);
// One coordinate per axis of `extents` (row-major, last axis fastest): the
// int64 0 on a unit axis, else FloorMod(FloorDiv(linear, stride), extent).
Result<std::vector<tvm::ir::PrimExpr>> linear_coordinates(const tvm::ir::PrimExpr& linear,
                                                          std::span<const int64_t> extents);
// Host ValueError "tile coordinate is not a TIR variable" for anything but
// a variable.
Result<std::string> var_name(const tvm_ffi::ObjectRef& expr);
// The buffer indices of the element at `coordinates`, one per non-unit
// axis of the region; a unit axis sits at its minimum.
Result<std::vector<tvm::ir::PrimExpr>> tile_logical_region_indices(
    const analyze::tile_forms::TileRegion& region, std::span<const tvm::ir::PrimExpr> coordinates);
std::optional<std::string_view> v2_tile_element(std::string_view dtype);
std::optional<std::string_view> v2_tile_scope(std::string_view scope);

}  // namespace tile_common

// "let tile_coord_<k>_<n>: i64 = ...;" for each axis of `extents`, each
// coordinate a new int64 variable bound lane-uniform under its generated
// name; `linear` must be a variable whose generated name is its own name.
Result<std::vector<tvm::ir::Var>> tile_coordinates(Emitter& e, const tvm::ir::Expr& linear,
                                                   std::span<const int64_t> extents);
// `expr` lowered with loads at their own sites, whatever site an outer
// caller installed.
Result<RustValue> tile_explicit_expression(Emitter& e, const tvm::ir::Expr& expr);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_COMMON_H_
