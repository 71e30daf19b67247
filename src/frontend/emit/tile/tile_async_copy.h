// The asynchronous tile copy writer: one copy_async tile call becomes one
// engine tile call over two mapped views (one per side of the copy), each
// pairing a named buffer with an element map from logical coordinate and
// lane to an element reference. The maps are written as lazy closures when
// their element computation reads no simulated memory, else as tables
// filled at emission time. Single-issuer copies (TMA and cluster bulk
// copies) first fix their region minima and gather coordinates as the
// issuing lane sees them. The synchronous whole-tile copy writes its views
// with the same operations.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_ASYNC_COPY_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_ASYNC_COPY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// One per copy_async call (and one per element closure), made as a plain
// record: the gather coordinates (empty but for a gather4 copy), the
// kernel's emitter and the call's static op id.
struct AsyncCopyEmitter {
  using TileRegion = analyze::tile_forms::TileRegion;
  using Indices = std::vector<tvm::ir::PrimExpr>;

  std::vector<tvm::ir::PrimExpr> gather;
  Emitter& e;
  uint64_t op_id;

  // ---- Regions, bounds and snapshots (tile_async_regions.cc) ----
  // The buffer index of every axis of `region` for the element at `linear`
  // (an int64 variable, row-major over `shape`); with gather coordinates
  // the row is chosen among them and the column offset from minimum 1.
  static Result<Indices> region_indices(const TileRegion& region, const tvm::ir::Var& linear,
                                        std::span<const int64_t> shape, std::span<const tvm::ir::PrimExpr> gather);
  // A generated bool: whether `indices` lie inside the region's buffer as
  // `lane` sees them. Axes the analyzer proves inside are not tested,
  // unless `every_axis`. Loads go through `site`, a lane site attributed
  // to `op_id` when none is given.
  static Result<std::string> bounds_at_lane(Emitter& e, uint64_t op_id, const TileRegion& region,
                                            std::span<const tvm::ir::PrimExpr> indices, std::string_view lane,
                                            std::optional<NestedLoadSite> site, bool every_axis);
  // The region with each non-literal minimum replaced by a variable holding
  // its value at the issuing lane; `role` is "source" or "destination".
  Result<TileRegion> snapshot_region_mins(const TileRegion& region, std::string_view issuer, std::string_view role);
  // Replaces every gather coordinate by a variable holding its value at
  // the issuing lane.
  Done snapshot_gather_coordinates(std::string_view issuer);

  // ---- Markers and mapped views (tile_async_views.cc) ----
  // "v2::tile::variant::Shape<rank><e0, e1, ...>" for ranks 1 to 5.
  static Result<std::string> shape_variant(std::span<const int64_t> shape);
  // The physical element marker of `dtype`, bit-typed under a bitwise
  // reduction, byte-typed for bool and the 8-bit floats.
  static Result<std::string> element_variant(std::string_view dtype, std::optional<std::string_view> reduction);
  // Writes the view of one side of the copy and returns its name. `remote`
  // is "None" or "Some(<rank>)"; `gather` is empty but for a gather4 source.
  Result<std::string> mapped_view(const TileRegion& region, std::string_view role, std::span<const int64_t> shape,
                                  std::string_view remote, std::span<const tvm::ir::PrimExpr> gather);
  // The body lines of one lazy map closure, every load refused by `site`.
  Done lazy_map_body(const TileRegion& region, std::span<const int64_t> shape, std::string_view space,
                     std::string_view remote, std::span<const tvm::ir::PrimExpr> gather, int64_t element_bytes,
                     const NestedLoadSite& site);
  // One iteration of the table loop over the element `element`.
  Done materialized_body(const TileRegion& region, std::string_view role, std::span<const int64_t> shape,
                         std::string_view space, std::string_view remote, std::span<const tvm::ir::PrimExpr> gather,
                         std::string_view table, int64_t element_bytes, const tvm::ir::Var& element);

  // ---- Issue (tile_async_issue.cc) ----
  // Writes the whole copy: snapshots, views and the one engine tile call.
  Done emit(const analyze::tile_forms::ParsedTileCall& call);
  // "v2_address::<v2::Shared>((<name>).clone())" of the mbarrier pointer
  // `node`, bound to a variable first.
  static Result<std::string> shared_address(Emitter& e, const tvm_ffi::ObjectRef& node);
};

namespace tile_async_copy {

// The engine space and table map type of a storage scope, none for a
// scope the views cannot map.
struct ViewSpace {
  std::string_view space;
  std::string_view table_map;
};
std::optional<ViewSpace> view_space(std::string_view scope);

// The load sites the tile emitters make carry the call's op id, except in
// the diagnostics pass.
std::optional<uint64_t> attributed_op_id(const Emitter& e, uint64_t op_id);

// The "mbar" attribute's node; Host ValueError when it is missing or holds
// no object.
Result<tvm_ffi::ObjectRef> attr_node(std::span<const analyze::tile_forms::TileAttrRow> attributes);
// The engine marker of a TMA store reduction ("add" ... "xor"), or none.
std::optional<std::string_view> v2_reduction(std::string_view name);

// The product of `extents` (1 for none), none when it overflows.
std::optional<int64_t> checked_element_count(std::span<const int64_t> extents);

}  // namespace tile_async_copy

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_ASYNC_COPY_H_
