// Registry handlers of call dispatch itself.
#ifndef TALVEX_FRONTEND_EMIT_CALLS_H_
#define TALVEX_FRONTEND_EMIT_CALLS_H_

#include "frontend/handlers.h"

namespace frontend::emit::calls {

// The handler of every rejected row: "<op> is unsupported: <reason>".
schema::HandlerResult rejected(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::calls

#endif  // TALVEX_FRONTEND_EMIT_CALLS_H_
