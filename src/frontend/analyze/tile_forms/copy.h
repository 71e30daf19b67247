// Whole-tile copies: the synchronous copy and permute_layout, a source
// region into a destination region of the same logical shape and dtype, and
// copy_async, whose transfer (ldgsts, TMA, DSMEM, tcgen05.cp, tcgen05.ld/st)
// is chosen by the memory pair and checked against what it accepts.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::copy {

// The tile primitive's name, as its messages give it.
inline constexpr std::string_view kCopyAsyncOp = "copy_async";

Result<ParsedTileCall> resolve_copy(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
Result<ParsedTileCall> resolve_permute_layout(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);

// The thread-owner axes ("laneid", "wid_in_wg", "tid_in_wg") among the
// physical axes of the region's buffer layout; empty for a per-lane buffer.
Result<std::vector<std::string>> copy_owner_axes(const Ctx& ctx, const TileRegion& region);
// Refuses a copy between a per-lane local buffer and a distributed one.
std::optional<Failure> validate_copy_owner_transport(const Ctx& ctx, const TileRegion& destination,
                                                     const TileRegion& source);

// copy_async. `node` is the same call as a generic reference, handed to the
// host's tcgen05.cp verdict.
Result<ParsedTileCall> resolve_copy_async(const Ctx& ctx, const tvm_ffi::ObjectRef& node,
                                          const tvm::vura::TilePrimitiveCall& call);

// (source scope, destination scope).
using ScopePair = std::pair<std::string_view, std::string_view>;

// "ldgsts", "tma", "dsmem", "tcgen05_cp" or "tcgen05_ldst".
Result<std::string> select_copy_async_dispatch(const parse::CommonFacts& facts, ScopePair scopes,
                                               const TileRegion& source, const TileRegion& destination,
                                               size_t gather4_count);
std::optional<Failure> validate_copy_async_config(const parse::CommonFacts& facts, std::string_view dispatch,
                                                  ScopePair scopes);
// The four row coordinates of "gather4", or none without the key.
Result<std::vector<tvm_ffi::Any>> copy_async_gather4(const parse::CommonFacts& facts);
// Whether a CTA mask names more than one CTA: a literal with two or more
// bits set; anything not a literal is taken to.
Result<bool> multicast_modifier_enabled(tvm_ffi::AnyView value);

// The rows "reduction", "oob", "tma_dtype" of the TMA options given.
Result<std::vector<TileAttrRow>> copy_async_tma_attrs(const parse::CommonFacts& facts, std::string_view dispatch,
                                                      ScopePair scopes, std::string_view source_dtype,
                                                      const TileRegion& destination);
// The rows "cache_hint", "l2_promotion", "tensormap_l2_promotion" given.
Result<std::vector<TileAttrRow>> copy_async_cache_attrs(const parse::CommonFacts& facts,
                                                        std::string_view dispatch);
// Why typed TMA has no element ABI for `dtype`.
std::string typed_tma_dtype_rejection(std::string_view dtype);
// A plain integer or an "ir.IntImm" (booleans are not).
Result<bool> is_int_like(tvm_ffi::AnyView value);

}  // namespace frontend::analyze::tile_forms::copy

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_COPY_H_
