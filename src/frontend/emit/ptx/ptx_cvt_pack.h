// PTX cvt.pack.sat: two signed 32-bit integers saturated into packed
// 16-bit fields, or into 2-, 4- or 8-bit fields over a b32 operand c. The
// engine packs and saturates; the writer lowers the operands and stores
// the 32-bit result.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_PACK_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_PACK_H_

#include <cstdint>
#include <optional>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_cvt_pack {

struct CvtPackForm {
  tvm::ir::Expr destination, a, b;
  std::optional<tvm::ir::Expr> c;  // cvt_pack_c only
  int64_t width = 0;               // of each packed field: 2, 4, 8 or 16
  bool is_signed = false;
};

// The registry handler of cvt_pack and cvt_pack_c.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_cvt_pack(Emitter& e, const decode::DecodedPtx& ptx, const CvtPackForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_cvt_pack

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_PACK_H_
