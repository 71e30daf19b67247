// PTX createpolicy: an opaque 64-bit L2 cache-policy token made by one
// lane-level engine call. Residency and the hardware encoding are not
// modelled; the token only has to be valid where a cache-policy operand is
// taken.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_CACHE_POLICY_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_CACHE_POLICY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_cache_policy {

using OperandRow = std::pair<std::string_view, std::string_view>;  // (operand, dtype)

struct CachePolicyParts {
  std::string kind;  // "cvt", "fractional" or "range"
  tvm::ir::Expr destination;  // the uint64 "cache_policy" element
  std::span<const OperandRow> operands;  // the rows the kind passes, in order
};

// The registry handler of the four createpolicy rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_cache_policy(Emitter& e, const decode::DecodedPtx& ptx, const CachePolicyParts& parts, uint64_t site);

}  // namespace frontend::emit::ptx_cache_policy

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_CACHE_POLICY_H_
