// The PTX packed comparison "set" on packed integer registers (two 16-bit
// or four 8-bit elements in one 32-bit register): both sources go to one
// "reg::set" call as 32-bit carriers, and the 32 result bits are stored.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_SET_PACKED_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_SET_PACKED_H_

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_set_packed {

struct SetPackedForm {
  std::vector<tvm::ir::Expr> sources;  // the two read registers
  std::string variant;  // "v2::reg::variant::SetPacked<element, comparison>"
  tvm::ir::Expr destination;
};

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_set_packed(Emitter& e, const decode::DecodedPtx& ptx, const SetPackedForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_set_packed

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_SET_PACKED_H_
