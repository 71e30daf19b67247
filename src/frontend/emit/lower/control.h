// Control operations: the trap assertion's handler, the validation of
// control calls and the test for a loop transfer.
#ifndef TALVEX_FRONTEND_EMIT_LOWER_CONTROL_H_
#define TALVEX_FRONTEND_EMIT_LOWER_CONTROL_H_

#include <optional>
#include <string_view>

#include "frontend/analyze/base/failure.h"
#include "frontend/handlers.h"
#include "frontend/schema.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::control {

// The argument and result dtypes a control call must have: one scalar
// argument for the trap assertion, none for the loop transfers, and never a
// result (the void dtype, whose text is empty). Unsupported otherwise.
std::optional<analyze::Failure> validate_control_call(const schema::Schema& schema, const tvm::ir::Expr& call,
                                                      std::string_view op_name);

// Whether the call is "vura.break_loop" or "vura.continue_loop".
analyze::Result<bool> is_loop_transfer(const tvm_ffi::ObjectRef& call);

// "vura.cuda.trap_when_assert_failed": ends the warp function when its
// predicate fails on an active lane. Gives no value.
schema::HandlerResult trap_assert(Emitter& e, const decode::Decoded& call);

// "vura.break_loop" and "vura.continue_loop": the break or continue of the
// innermost generated loop. Give no value.
schema::HandlerResult break_loop(Emitter& e, const decode::Decoded& call);
schema::HandlerResult continue_loop(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::control

#endif  // TALVEX_FRONTEND_EMIT_LOWER_CONTROL_H_
