// The "vura.ptx.addr" wrapper: an address operand given as a base pointer
// plus a byte offset that is a compile-time signed 32-bit constant.
#ifndef TALVEX_FRONTEND_EMIT_CORE_PTX_ADDR_H_
#define TALVEX_FRONTEND_EMIT_CORE_PTX_ADDR_H_

#include <cstdint>

#include "ffi/array.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/handlers.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::ptx_addr {

struct PtxAddrParts {
  tvm::ir::Expr base;
  tvm::ir::Expr byte_offset;  // as written
  int64_t offset;             // simplified, within the signed 32-bit range
};

// Whether `expr` is an "ir.Call" of the operation named exactly
// "vura.ptx.addr".
analyze::Result<bool> is_addr_call(const tvm_ffi::ObjectRef& expr);
// The checked parts of a wrapper; Unsupported for a form the engine cannot
// address, a Host ValueError for an expression that is no call.
analyze::Result<PtxAddrParts> ptx_addr_parts(const analyze::Ctx& ctx,
                                             const tvm_ffi::ObjectRef& expr);

// The wrappers that PTX calls among `nodes` take as an "addr" operand that
// allows an immediate offset: the only places a wrapper may stand. The
// first failure to decode a call ends the walk.
analyze::Result<analyze::IdSet> consumed_calls(const analyze::Ctx& ctx, const tvm_ffi::Array& nodes);

// The registry handler: a consumed wrapper becomes a per-lane u32 or u64
// address, the base plus the offset with wrapping addition.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::ptx_addr

#endif  // TALVEX_FRONTEND_EMIT_CORE_PTX_ADDR_H_
