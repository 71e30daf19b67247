// Typed tcgen05 tile transfers: a copy_async between tensor memory and
// registers (tcgen05.ld, tcgen05.st) or from shared memory into tensor
// memory (tcgen05.cp), written as one engine call whose type arguments
// name the raw instruction shape, the repeat count, the element types and
// the tensor-memory access mode. The views are allocation-only for the
// layouts the instruction moves natively, lazy closures when the element
// positions read no simulated memory, and tables otherwise.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_TCGEN05_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_TCGEN05_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/records.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// Whether the copy_async `call` moves local -> tmem, shared -> tmem or
// tmem -> local, and so is a tcgen05 transfer.
bool is_tcgen_transfer(const analyze::tile_forms::ParsedTileCall& call);

// One per tcgen05 transfer call: the kernel's emitter and the call's op id.
struct TcgenTransferEmitter {
  using TileRegion = analyze::tile_forms::TileRegion;
  using Indices = std::vector<tvm::ir::PrimExpr>;

  Emitter& e;
  uint64_t op_id;

  // ---- Building blocks (tile_tcgen_transfer.cc) ----
  // The compile-time value of `expr`; Unsupported "TCGEN transfer <label>
  // must be static, got <expr>" otherwise.
  Result<int64_t> static_int(const tvm::ir::PrimExpr& expr, std::string_view label);
  bool is_static_zero(const tvm::ir::PrimExpr& expr);
  // The buffer indices of the region's element at `linear`; "m64_d_low_slab"
  // spreads the 64 rows over the low 16 lanes of each 32-lane group.
  Result<Indices> indices(const TileRegion& region, const tvm::ir::PrimExpr& linear, std::string_view row_mode);
  Result<std::string> access_marker(const TileRegion& region);
  Result<bool> is_canonical_f32_m64_ld(const TileRegion& source, const TileRegion& destination,
                                       std::string_view row_mode, std::string_view shape, int64_t repeat);
  Result<bool> is_canonical_32x32b_mapping(const TileRegion& registers, const TileRegion& tmem,
                                           std::string_view row_mode, std::string_view shape, int64_t repeat);
  // "let <prefix>_<n> = v2::MappedView::<space>::allocation_only(...);"
  Result<std::string> allocation_only_view(const TileRegion& region, std::string_view prefix);
  Result<std::string> regular_ref(const TileRegion& region, const Indices& indices, std::string_view lane,
                                  std::string_view cta, std::optional<NestedLoadSite> site);
  Result<std::string> tmem_ref(const TileRegion& region, const Indices& indices, std::string_view lane,
                               std::string_view cta, int64_t lane_offset, int64_t column_offset,
                               std::optional<NestedLoadSite> site);

  // ---- Emission (tile_tcgen_emit.cc) ----
  Done emit(const analyze::tile_forms::ParsedTileCall& call);
};

namespace tile_tcgen05 {

Result<bool> same_expr(const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b);
Result<bool> same_optional_expr(const std::optional<tvm::ir::PrimExpr>& a, const std::optional<tvm::ir::PrimExpr>& b);
// "(v2_register((<lane>).clone()), ...)" of the three values.
std::string coordinate_operands(std::string_view lane, std::string_view column, std::string_view base);
// "v2::LaneMask::single(<lane>)?".
std::string single_lane_mask(std::string_view lane);
// The generated value of the owner coordinate named `axis`.
Result<std::string> owner_value(const std::vector<std::pair<std::string, std::string>>& owners, std::string_view axis);
// The (lane, column) offsets of every replica of a tcgen05.cp destination:
// one offset list per replica axis, every sum of one offset per axis, the
// first axis slowest. None when an offset overflows.
struct ReplicaAxis {
  bool lane;  // "TLane", else "TCol"
  int64_t extent, stride;
};
std::optional<std::vector<std::pair<int64_t, int64_t>>> replica_offsets(const std::vector<ReplicaAxis>& axes);

}  // namespace tile_tcgen05

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_TCGEN05_H_
