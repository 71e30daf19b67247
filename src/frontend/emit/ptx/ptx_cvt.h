// The PTX cvt conversions, scalar and packed: the handler names the
// engine conversion with one variant marker and fixes the register
// carriers; the writer lowers the sources to those carriers, makes one
// "reg::cvt" lane call and widens its result into the destination.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_cvt {

struct CvtForm {
  std::vector<tvm::ir::Expr> sources;
  std::vector<std::string> source_carriers;  // generated scalar types ("u16", "f32", ...)
  std::string marker;
  tvm::ir::Expr destination;
  std::string destination_type;  // the generated type of the result register; "i.." is signed
};

// The dtype carrying one scalar PTX type ("f16" travels as "uint16").
std::optional<std::string_view> scalar_carrier(std::string_view ptx_type);

// The registry handler of the 38 cvt rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_cvt(Emitter& e, const decode::DecodedPtx& ptx, const CvtForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_cvt

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_H_
