// The PTX bit-manipulation register instructions (and, or, xor, not, cnot,
// brev, popc, clz, shl, shr, abs, bfe, bfi, bfind, szext, bmsk, fns, shf,
// prmt, selp): each becomes one "reg::<instruction>" engine call whose
// variant type carries the instruction's type and modes; what it computes
// is the engine's.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_BITOPS_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_BITOPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_bitops {

struct BitForm {
  // The raw width of the engine result, converted to the destination's
  // dtype; none when the result already has the destination's form.
  std::optional<int64_t> result_width;
  std::vector<tvm::ir::Expr> sources;  // in engine order
  std::string variant;
  std::vector<std::string> source_carriers;
  // Present: the source is taken as raw bits of that width; absent: as a
  // value coerced to its carrier.
  std::vector<std::optional<int64_t>> source_widths;
  std::string result_carrier;
  tvm::ir::Expr destination;
  std::string_view instruction;  // after "reg::"
  bool predicate_form = false;   // the "pred" forms of and, or, xor, not
};

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Result<BitForm> resolve_ptx_bit_op(const decode::Decoded& call, const decode::DecodedPtx& ptx);
Done emit_ptx_bit_op(Emitter& e, const decode::DecodedPtx& ptx, const BitForm& form, uint64_t site);
// The generated type of an integer register dtype; a "KeyError" otherwise.
Result<std::string_view> carrier_rust_type(std::string_view dtype);

}  // namespace frontend::emit::ptx_bitops

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_BITOPS_H_
