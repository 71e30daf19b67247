// Cluster-launch-control queries: reading the 128-bit response a
// try-cancel wrote. The engine models a one-dimensional launch domain: the
// response's low 32 bits hold the linear index of the first CTA of the
// cancelled cluster, or u32::MAX when nothing was cancelled; the y and z
// coordinates are always 0.
#ifndef TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CLC_H_
#define TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CLC_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::clc {

// The operands of one query.
struct ClcQueryParts {
  // "p" of the is-canceled query; the lanes of "d" (one, or four for the
  // v4 form) of the first-ctaid queries; an absent lane is sunk.
  std::vector<std::optional<tvm::ir::Expr>> destinations;
  tvm::ir::Expr response;
  std::optional<tvm::ir::Expr> predicate;
};

// The registry handler of the three queries; a statement.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// Writes one query's lines at engine site `site`.
Done emit_ptx_clc_query(Emitter& e, const decode::DecodedPtx& ptx, const ClcQueryParts& parts, uint64_t site);

}  // namespace frontend::emit::clc

#endif  // TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CLC_H_
