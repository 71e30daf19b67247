// Host kinds of the pass machinery: passes (handed back to the host), pass
// contexts and the pass configurations, whose fields are read by name.
#ifndef TALVEX_TVM_TRANSFORM_KINDS_H_
#define TALVEX_TVM_TRANSFORM_KINDS_H_

#include "tvm/ir/node.h"

namespace tvm::transform {
TALVEX_IR_HEADER_ONLY_KIND(Pass)
TALVEX_IR_HEADER_ONLY_KIND(PassContext)
}  // namespace tvm::transform

namespace tvm::transform::remove_no_op {
TALVEX_IR_HEADER_ONLY_KIND(RemoveNoOpConfig)
}  // namespace tvm::transform::remove_no_op

namespace tvm::transform::stmt_simplify {
TALVEX_IR_HEADER_ONLY_KIND(StmtSimplifyConfig)
}  // namespace tvm::transform::stmt_simplify

namespace tvm::transform::unroll_loop {
TALVEX_IR_HEADER_ONLY_KIND(UnrollLoopConfig)
}  // namespace tvm::transform::unroll_loop

#endif  // TALVEX_TVM_TRANSFORM_KINDS_H_
