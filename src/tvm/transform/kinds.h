// Host kinds of the pass machinery: passes and pass contexts (their handles
// are in pass.h) and the pass configurations, whose fields are read by name.
#ifndef TALVEX_TVM_TRANSFORM_KINDS_H_
#define TALVEX_TVM_TRANSFORM_KINDS_H_

#include "tvm/ir/node.h"

namespace tvm::transform {

struct PassObj {
  TALVEX_IR_PAYLOAD(Pass)
  TVMFFIObject header;
};

struct PassContextObj {
  TALVEX_IR_PAYLOAD(PassContext)
  TVMFFIObject header;
};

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
