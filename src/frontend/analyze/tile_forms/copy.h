// Synchronous whole-tile copies: copy and permute_layout, a source region
// into a destination region of the same logical shape and dtype.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_

#include <string>
#include <vector>

#include "frontend/analyze/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::copy {

Result<ParsedTileCall> resolve_copy(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
Result<ParsedTileCall> resolve_permute_layout(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);

// The thread-owner axes ("laneid", "wid_in_wg", "tid_in_wg") among the
// physical axes of the region's buffer layout; empty for a per-lane buffer.
Result<std::vector<std::string>> copy_owner_axes(const Ctx& ctx, const TileRegion& region);
// Refuses a copy between a per-lane local buffer and a distributed one.
std::optional<Failure> validate_copy_owner_transport(const Ctx& ctx, const TileRegion& destination,
                                                     const TileRegion& source);

}  // namespace frontend::analyze::tile_forms::copy

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_
