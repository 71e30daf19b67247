// The PTX carry-less multiply-add "clmad" (u64, high or low half of the
// product), written through the generic register-call writer.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_CLMAD_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_CLMAD_H_

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_clmad {

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::ptx_clmad

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_CLMAD_H_
