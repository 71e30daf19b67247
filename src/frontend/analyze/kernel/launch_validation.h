// Launch statement validation: the kernel attributes and loop forms the
// engine models. Each check answers nothing (modelled) or the one message
// kernel facts file against the statement; its failures are host errors.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_LAUNCH_VALIDATION_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_LAUNCH_VALIDATION_H_

#include <optional>
#include <string>

#include "frontend/analyze/kernel/ctx.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::analyze {

using CheckMessage = std::optional<std::string>;

// The key must be a kernel, launch or memory attribute key of the schema,
// with the node and value form that key takes.
Result<CheckMessage> validate_attr_stmt(const Ctx& ctx, const tvm::vura::AttrStmtObj& stmt);
// Serial loops with the accepted annotations, and unrolled loops without
// annotations; no loop bound to a thread.
Result<CheckMessage> validate_for(const Ctx& ctx, const tvm::vura::ForObj& stmt);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_LAUNCH_VALIDATION_H_
