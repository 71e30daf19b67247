// "vura.RemoveNoOp": statements without effect replaced by the no-op
// Evaluate(0) (which sequences drop) and conditions decided where they
// stand folded.
#ifndef TALVEX_PASSES_SSA_REMOVE_NO_OP_H_
#define TALVEX_PASSES_SSA_REMOVE_NO_OP_H_

#include <cstdint>

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

struct RemoveNoOpOptions {
  // Handed to the analyzer as its rewrite-step limit, unchanged.
  int64_t max_simplification_steps = 0;
  // Evaluated profiler timer calls are dropped whatever their effect.
  bool ignore_profiler_call = false;

  // The fields of the "vura.RemoveNoOp" configuration object of the pass
  // context (a `vura.transform.RemoveNoOpConfig`); the defaults when the key
  // is absent.
  static RemoveNoOpOptions from_context(const tvm::transform::PassContext& ctx);
};

// A new function whose body is rewritten (a new function even when nothing
// changed).
tvm::vura::stmt::PrimFunc remove_no_op_with_options(tvm::vura::stmt::PrimFunc func,
                                                    RemoveNoOpOptions options);

// The exports: the pass applied at once with the default options, and the
// host pass object, whose body reads the options from its pass context.
tvm::vura::stmt::PrimFunc remove_no_op(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass remove_no_op_pass();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_REMOVE_NO_OP_H_
