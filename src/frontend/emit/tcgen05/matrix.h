// Warp-level matrix multiply-accumulate: the PTX mma.sync and mma.sp calls,
// whose operands are register lists decoded from the PTX table, and the
// older pointer-based matrix calls (mma, fill and store of fragments held
// in buffers). Both name their engine form only through the type tables of
// matrix_variants.h.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::matrix {

// Registry handler of the twelve "vura.ptx.mma*" rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// Registry handler of "vura.ptx_legacy.mma", "vura.mma_fill[_legacy]" and
// "vura.mma_store[_legacy]".
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call);

struct ParsedShape {
  int64_t m = 0, n = 0, k = 0;
};
// "m<digits>n<digits>k<digits>", each part fitting 64 signed bits; none for
// anything else.
std::optional<ParsedShape> parse_mma_shape(std::string_view text);

// The host dtype name of a PTX element type of an MMA ("bf16" -> "bfloat16",
// "e4m3" -> "float8_e4m3fn", ...); none for a name outside the table.
std::optional<std::string_view> ptx_mma_dtype(std::string_view ptx_type);

}  // namespace frontend::emit::matrix

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_H_
