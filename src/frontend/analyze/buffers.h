// Reading the operation a call names.
#ifndef TALVEX_FRONTEND_ANALYZE_BUFFERS_H_
#define TALVEX_FRONTEND_ANALYZE_BUFFERS_H_

#include <optional>
#include <string>

#include "frontend/analyze/failure.h"
#include "tvm/ir/call.h"

namespace frontend::analyze {

// The callee's raw operation name (not canonicalised) when the callee is an
// "ir.Op", none when it is anything else; a name the host cannot deliver is
// a Host failure.
Result<std::optional<std::string>> call_op_name(const tvm::ir::CallObj& call);
// The same for an expression: none unless it is an "ir.Call".
Result<std::optional<std::string>> call_op_name(const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BUFFERS_H_
