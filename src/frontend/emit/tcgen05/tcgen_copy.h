// tcgen05.cp: a matrix copied from shared memory, described by a 64-bit
// shared-memory matrix descriptor, into tensor memory at a TMEM address,
// optionally for several warps at once (multicast) and optionally widening
// packed 4- or 6-bit elements to 8 bits. Each call becomes one engine call
// "tcgen05::cp" inside its predicated region.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_COPY_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_COPY_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::raw_tcgen {

// One checked copy; the codes index the engine's shape and decompression
// markers.
struct CpParts {
  tvm::ir::Expr taddr;
  tvm::ir::Expr s_desc;
  int64_t form;
  int64_t decompress;
  int64_t cta_group;
  std::optional<tvm::ir::Expr> predicate;
};

// The registry handler of "vura.ptx.tcgen05_cp".
schema::HandlerResult emit_copy(Emitter& e, const decode::Decoded& call);

// The form code of a "shape" and "multicast" pair; none for a pair the
// engine does not model.
std::optional<int64_t> cp_form_code(std::string_view shape, std::string_view multicast);
// The decompression code of a "dst_fmt" and "src_fmt" pair.
std::optional<int64_t> cp_decompress_code(std::string_view dst_fmt, std::string_view src_fmt);
Done emit_ptx_tcgen_cp(Emitter& e, const decode::DecodedPtx& ptx, const CpParts& parts, uint64_t site);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_COPY_H_
