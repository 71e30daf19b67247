// The PTX warp collectives: active mask, election, match, movmatrix,
// reductions, shuffles and votes, each one warp-level engine call.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_WARP_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_WARP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_warp {

struct WarpParts {
  // In operand order: the data result first, a predicate result second.
  std::vector<tvm::ir::Expr> destinations;
  // The engine variant of the shuffles and matches.
  std::optional<std::string> specialization;
  uint64_t source_bits = 32;    // of operand a of a shuffle or match
  bool with_predicate = false;  // shfl_sync_p and match_all_sync_p
};

// The registry handler of the thirteen warp rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_warp(Emitter& e, const decode::DecodedPtx& ptx, const WarpParts& parts, uint64_t site);

// (engine mode marker, source-mask function) of a shuffle mode: "up",
// "down", "bfly" or "idx"; none for any other text.
std::optional<std::pair<std::string_view, std::string_view>> shfl_mode(std::string_view mode);

}  // namespace frontend::emit::ptx_warp

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_WARP_H_
