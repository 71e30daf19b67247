/*
 * Checks the shape of control calls and lowers the trap assertion, break and continue through the
 * emitter. Each handler validates its call first, then runs the matching emitter method, and
 * returns an empty optional because these operations give no value. Break and continue differ only
 * in that method, so they share one helper that takes it as a member pointer. A failure from
 * either step goes back to the caller unchanged.
 */
#include "frontend/emit/lower/control.h"

#include <string>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/quote.h"
#include "tvm/ir/call.h"

namespace frontend::emit::control {

// An empty optional means the call is valid. The failure returned otherwise may also come from
// reading a dtype. A name other than the trap assertion's falls under the rule of no arguments, so
// the caller must pass the right `op_name`.
std::optional<analyze::Failure> validate_control_call(const schema::Schema& schema, const tvm::ir::Expr& call,
                                                      std::string_view op_name) {
  // The cast is unchecked: `call` must already be known to be a call node.
  const tvm_ffi::TypedArray<tvm::ir::Expr>& args = tvm::ir::Call::unchecked(call)->args;
  Result<std::string> result = analyze::dtype_of(call);
  if (!result.ok()) return std::move(result).failure();
  // A call without a result has the void dtype, which the runtime prints as
  // the empty text.
  const bool void_result = result.value().empty();
  if (op_name != "vura.cuda.trap_when_assert_failed") {
    if (args.size() == 0 && void_result) return std::nullopt;
    return Failure::unsupported(std::string(op_name) + " expects no arguments and a void result, got " +
                                std::to_string(args.size()) + " arguments and result dtype " +
                                frontend::quoted(result.value()));
  }
  // All argument dtypes are gathered before the test, so the refusal can list them whatever their
  // number.
  std::vector<std::string> argument_dtypes;
  for (int64_t i = 0; i < args.size(); ++i) {
    Result<std::string> dtype = analyze::dtype_of(args[i]);
    if (!dtype.ok()) return std::move(dtype).failure();
    argument_dtypes.push_back(std::move(dtype).value());
  }
  // The size test has to stay first, as it guards the read of element 0.
  if (argument_dtypes.size() == 1 && schema.scalar_dtypes.contains(argument_dtypes[0]) && void_result) {
    return std::nullopt;
  }
  return Failure::unsupported(std::string(op_name) + " expects one scalar argument and a void result, got arguments " +
                              quoted_list(argument_dtypes) + " and result dtype " + frontend::quoted(result.value()));
}

// A call for which `call_name` gives no name compares unequal to both and yields false; a failure
// to read the name is passed on.
analyze::Result<bool> is_loop_transfer(const tvm_ffi::ObjectRef& call) {
  Result<std::optional<std::string>> name = decode::call_name(call);
  if (!name.ok()) return std::move(name).failure();
  return name.value() == "vura.break_loop" || name.value() == "vura.continue_loop";
}

schema::HandlerResult trap_assert(Emitter& e, const decode::Decoded& call) {
  // Validation comes before the read of `args[0]`, since it refuses a call that does not have
  // exactly one argument.
  if (std::optional<Failure> invalid = validate_control_call(e.ctx.schema, call.expr, call.op_name)) {
    return std::move(*invalid);
  }
  Result<std::monostate> lowered = e.emit_trap_assert(call.args[0]);
  if (!lowered.ok()) return std::move(lowered).failure();
  return std::optional<RustValue>();
}

namespace {

// `lower` is the emitter method to run once the call has passed validation, so a malformed call
// emits nothing.
schema::HandlerResult transfer(Emitter& e, const decode::Decoded& call, Result<std::monostate> (Emitter::*lower)()) {
  if (std::optional<Failure> invalid = validate_control_call(e.ctx.schema, call.expr, call.op_name)) {
    return std::move(*invalid);
  }
  Result<std::monostate> lowered = (e.*lower)();
  if (!lowered.ok()) return std::move(lowered).failure();
  return std::optional<RustValue>();
}

}  // namespace

schema::HandlerResult break_loop(Emitter& e, const decode::Decoded& call) {
  return transfer(e, call, &Emitter::emit_break);
}

schema::HandlerResult continue_loop(Emitter& e, const decode::Decoded& call) {
  return transfer(e, call, &Emitter::emit_continue);
}

}  // namespace frontend::emit::control
