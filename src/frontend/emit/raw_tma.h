// TMA tensor maps as kernel parameters: a parameter whose type is a pointer
// to "vura.TensorMapType", reached by calls through "vura.address_of".
#ifndef TALVEX_FRONTEND_EMIT_RAW_TMA_H_
#define TALVEX_FRONTEND_EMIT_RAW_TMA_H_

#include <optional>
#include <span>

#include "frontend/analyze/ctx.h"
#include "tvm/ir/call.h"
#include "tvm/ir/var.h"

namespace frontend::emit::raw_tma {

// Whether `call` is a "vura.address_of" of a TensorMap pointer variable that
// is one of `params` (any such variable when no list is given). A call of
// another form of address_of answers false.
analyze::Result<bool> is_tensor_map_address_call(
    const analyze::Ctx& ctx, const tvm::ir::Call& call,
    std::optional<std::span<const tvm::ir::Var>> params);

}  // namespace frontend::emit::raw_tma

#endif  // TALVEX_FRONTEND_EMIT_RAW_TMA_H_
