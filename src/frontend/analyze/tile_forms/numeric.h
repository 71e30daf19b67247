// The numeric tile forms: cast, the unary and nullary elementwise ops, the
// elementwise arithmetic ops and the reductions.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_NUMERIC_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_NUMERIC_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::numeric {

// The "float..." dtypes native tile lowering computes in; any other one is
// an unmodeled tile form.
inline constexpr std::string_view kNativeFloatNames[] = {"float16", "float32", "float64"};

Result<ParsedTileCall> resolve_cast(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
// zero, fill, sqrt, reciprocal, silu, exp, exp2, log2.
Result<ParsedTileCall> resolve_unary_elementwise(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                                 TileOpKind kind);
// add, sub, mul, maximum, fdiv, fma.
Result<ParsedTileCall> resolve_elementwise(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                           TileOpKind kind);
// sum, max, min.
Result<ParsedTileCall> resolve_reduction(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                         TileOpKind kind);

// The dtype of the first operand with the most bits; the host's parse
// error for a dtype it does not know. Never called with no operands.
Result<std::string> widest_float_dtype(std::span<const TileOperand* const> operands);
// bfloat16, float16, float32, float64 and the registry's integer dtypes.
bool is_arithmetic_dtype(std::string_view dtype);
// The thread axes that own the region's elements, from its buffer layout's
// shard iterators; empty for a buffer without a tile layout.
Result<std::vector<std::string>> thread_owner_axes(const TileRegion& region);

}  // namespace frontend::analyze::tile_forms::numeric

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_NUMERIC_H_
