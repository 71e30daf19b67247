// The matrix multiplies: the warp-level mma.sync.m16n8k16/k8 gemm with its
// register fragment layouts proven element by element, and the tcgen05
// gemm_async with its operand layouts proven, its instruction chosen and
// its descriptor encoded.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "frontend/analyze/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::gemm {

Result<ParsedTileCall> resolve_gemm(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
// Whether the region's register layout is the fixed m16n8k<kstep> fragment
// layout of `role` ("D", "C", "A" or "B") for a rows x cols matrix, stored
// cols x rows when `transposed`.
std::optional<Failure> validate_m16n8_fragment_layout(const TileRegion& region, std::string_view role,
                                                      int64_t rows, int64_t cols, int64_t kstep, bool transposed);

}  // namespace frontend::analyze::tile_forms::gemm

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_
