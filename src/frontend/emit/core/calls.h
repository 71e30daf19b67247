// Registry handlers of call dispatch itself.
#ifndef TALVEX_FRONTEND_EMIT_CORE_CALLS_H_
#define TALVEX_FRONTEND_EMIT_CORE_CALLS_H_

#include <cstdint>

#include "ffi/object.h"
#include "frontend/handlers.h"

namespace frontend::emit::calls {

// The site number behind `Emitter::expr_site`: the node's op id, else 2^63
// plus the control counter, which then advances.
uint64_t expr_site_number(Emitter& e, const tvm_ffi::ObjectRef& node);

// The handler of every rejected row: "<op> is unsupported: <reason>".
schema::HandlerResult rejected(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::calls

#endif  // TALVEX_FRONTEND_EMIT_CORE_CALLS_H_
