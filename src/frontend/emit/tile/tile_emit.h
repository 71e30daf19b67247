// The synchronous tile emitter: the entry every tile call of a kernel body
// goes through, and the writers of the synchronous tile operations
// (elementwise, cast, reductions, copies, warp MMA gemm) with the steps
// they share: region indices, scope synchronisation, owner-slot loops,
// element owner masks, region stores, owner transport and snapshots.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_EMIT_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_EMIT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/tile/tile_descriptor.h"
#include "tvm/vura/layout.h"

namespace frontend::emit {

namespace tile {

using analyze::tile_forms::ParsedTileCall;
using analyze::tile_forms::TileOperand;
using analyze::tile_forms::TileRegion;
using Indices = std::vector<tvm::ir::PrimExpr>;

// ---- Indices, synchronisation, engine calls, owner slots (tile_slots.cc) ----
// The region's buffer indices of the element at the linear index (writes
// the coordinate lines).
Result<Indices> tile_region_indices(Emitter& e, const TileRegion& region, const tvm::ir::Var& linear);
// Minimum + coordinate (cast to the minimum's dtype) per axis.
Result<Indices> tile_region_indices_from_coordinates(const TileRegion& region,
                                                     std::span<const tvm::ir::PrimExpr> coordinates);
// The indices of an operand that broadcasts to a destination of
// `destination_extents`, axes aligned at the right.
Result<Indices> tile_broadcast_region_indices(Emitter& e, std::span<const int64_t> destination_extents,
                                              const TileRegion& region, const tvm::ir::Var& linear);
Done tile_emit_scope_sync(Emitter& e, std::string_view scope, bool barrier);
// A fallible warp call of `operation` at `site` (a synthetic one when none).
std::string tile_stateful(Emitter& e, std::string_view operation, std::optional<uint64_t> site,
                          const std::vector<std::string>& operands, std::string_view type_argument,
                          std::optional<std::string_view> context, bool awaited);
Result<std::string> tile_buffer_field(Emitter& e, const tvm::vura::BufferVar& buffer);
// "v2::Global", "v2::Shared" or "v2::Local" of the buffer's planned space;
// Unsupported "<what> has no scalar memory form for tmem" in tensor memory.
Result<std::string> tile_scalar_space(Emitter& e, const tvm::vura::BufferVar& buffer, std::string_view what,
                                      bool* local = nullptr);
// A region element loaded under `mask`; global and shared loads are issued
// at `op_id`, register loads at a fresh site.
Result<RustValue> tile_region_load(Emitter& e, const tvm::vura::BufferVar& buffer, std::span<const tvm::ir::PrimExpr> indices,
                                   std::optional<std::string> mask, bool zero_fill, uint64_t op_id);
// The row and slot variables of an owner-slot loop (the row is the
// thread's index in its warpgroup), open until closed.
struct OwnerSlots {
  tvm::ir::Var rows;
  tvm::ir::Var slot;
  ScopeSnapshot outer;
};
Result<OwnerSlots> open_owner_slots(Emitter& e, int64_t count);
void close_owner_slots(Emitter& e, OwnerSlots slots);
// One iteration per owner slot: the source element of the lane's row is
// loaded and stored into the call's destination.
Done tile_owner_slot_loop(Emitter& e, int64_t count, const TileRegion& source, uint64_t op_id,
                          const ParsedTileCall& call);
Result<RustValue> tile_load_owner_aligned_region(Emitter& e, const TileRegion& region, const tvm::ir::Var& row,
                                                 const tvm::ir::Var& slot, uint64_t op_id);

// ---- Stores and element owner masks (tile_store.cc) ----
Done tile_store_region_at_indices(Emitter& e, const TileRegion& region, std::span<const tvm::ir::PrimExpr> indices,
                                  RustValue value, std::optional<std::string> mask, bool final_mask, uint64_t site);
Done tile_store_region(Emitter& e, const TileRegion& region, const tvm::ir::Var& linear, RustValue value,
                       std::optional<std::string> mask, uint64_t site);
Result<std::string> tile_elementwise_operation_mask(Emitter& e, std::span<const int64_t> destination_extents,
                                                    std::span<const TileRegion* const> regions,
                                                    const tvm::ir::Var& linear, std::string_view base);
Result<std::string> tile_semantic_element_owner_mask(Emitter& e, std::string_view scope,
                                                     std::span<const TileRegion* const> regions,
                                                     const tvm::ir::Var& linear);
// The lanes that carry out the current element: the semantic owner mask
// narrowed by the operation mask.
Result<std::string> tile_element_mask(Emitter& e, std::string_view scope, std::span<const int64_t> destination_extents,
                                      std::span<const TileRegion* const> regions, const tvm::ir::Var& linear);

// ---- Owner transport decisions (tile_owners.cc) ----
Result<std::vector<std::string>> tile_distributed_owner_axes(Emitter& e, const TileRegion& region);
Result<bool> tile_needs_distributed_owner_transport(Emitter& e, std::span<const TileRegion* const> regions);
Result<std::optional<tvm::vura::TileLayout>> tile_canonical_tid_owner_layout(Emitter& e, const TileRegion& region);
Result<bool> tile_scalar_operands_are_independent(Emitter& e, std::span<const TileOperand> operands,
                                                  std::span<const size_t> backings);
Result<std::optional<int64_t>> tile_owner_driven_extent(Emitter& e, const ParsedTileCall& call, bool allow);

// ---- Snapshots and whole-tile copy (tile_snapshot.cc) ----
struct OperandSnapshot {
  std::string name;       // the vector of one value per destination element
  std::string rust_type;  // its element type
};
Result<std::vector<OperandSnapshot>> tile_snapshot_transported_operands(Emitter& e, const ParsedTileCall& call);
Done tile_emit_whole_tile_copy(Emitter& e, const ParsedTileCall& call, const TileRegion& source, bool zero_fill,
                               uint64_t site);
Result<TileRegion> tile_snapshot_copy_region_mins(Emitter& e, const TileRegion& region, std::string_view role,
                                                  uint64_t site);
// The restore loop after a transport: `body` stores the element of the
// destination at its indices under the destination's owner mask.
using RestoreBody = std::function<Done(Emitter&, const tvm::ir::Var& linear, const Indices& indices,
                                       const std::string& mask)>;
Done tile_transport_restore_loop(Emitter& e, const TileRegion& destination, const RestoreBody& body);

// ---- Writers (tile_elementwise.cc, tile_reduction.cc, tile_gemm.cc) ----
Done tile_emit_elementwise(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                           bool owner_driven, uint64_t op_id);
Result<RustValue> tile_emit_result(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                                   const std::vector<RustValue>& operands, std::string_view rounding_mode, bool ftz,
                                   uint64_t op_id);
RustValue tile_emit_elementwise_register_call(Emitter& e, analyze::tile_forms::TileOpKind kind,
                                              std::string_view operation, std::string_view marker,
                                              const std::vector<RustValue>& operands, std::string_view result_type,
                                              uint64_t op_id);
RustValue tile_emit_elementwise_atom(Emitter& e, analyze::tile_forms::TileOpKind kind, std::string_view result_type,
                                     std::string_view expression);
Result<std::string> tile_elementwise_type(const ParsedTileCall& call);
Done tile_emit_elementwise_completion(Emitter& e, const ParsedTileCall& call);
Done tile_emit_reduction(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor, uint64_t op_id);
Done tile_emit_warp_gemm(Emitter& e, const ParsedTileCall& call, uint64_t op_id);

// Index expressions as the buffer accessors take them.
std::vector<tvm::ir::Expr> as_exprs(std::span<const tvm::ir::PrimExpr> indices);
inline tvm::ir::PrimExpr prim_of(const tvm::ir::Var& var) { return tvm::ir::PrimExpr::unchecked(var); }
std::vector<tvm::ir::PrimExpr> prims_of(const std::vector<tvm::ir::Var>& vars);
// The regions of an operation: the destination, then the region operands.
std::vector<const TileRegion*> operation_regions(const ParsedTileCall& call);
// The call's short op name ("add", "sum", ...).
std::string op_name(const ParsedTileCall& call);
// The product of the extents, 1 for none.
int64_t element_count(std::span<const int64_t> extents);

}  // namespace tile
}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_EMIT_H_
