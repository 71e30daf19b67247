// The PTX min and max register instructions (two sources, and three for
// f32): the handler encodes the type and the modifiers in the variant
// type and hands the call to the generic register-call writer.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_MINMAX_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_MINMAX_H_

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_minmax {

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// Whether any of ftz, nan, xorsign, abs and relu is set.
Result<bool> any_modifier(const decode::DecodedPtx& ptx);

}  // namespace frontend::emit::ptx_minmax

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_MINMAX_H_
