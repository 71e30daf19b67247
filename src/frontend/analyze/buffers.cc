/*
 * Reads the name of the operation a call invokes. The expression overload checks for a call and
 * passes it to the overload that checks the callee, so a mismatch at either level gives none, not
 * a failure.
 */
#include "frontend/analyze/buffers.h"

namespace frontend::analyze {

Result<std::optional<std::string>> call_op_name(const tvm::ir::CallObj& call) {
  if (!call.op || !tvm::ir::is_kind(call.op.type_index(), tvm::ir::Kind::Op)) {
    return std::optional<std::string>();
  }
  return catch_host(
      [&] { return std::optional<std::string>(tvm::ir::Op::unchecked(call.op).name().str()); });
}

Result<std::optional<std::string>> call_op_name(const tvm_ffi::ObjectRef& expr) {
  if (!expr || !tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::Call)) {
    return std::optional<std::string>();
  }
  return call_op_name(*tvm::ir::Call::unchecked(expr).get());
}

}  // namespace frontend::analyze
