// "vura.RemoveAssume": every evaluated "vura.assume" call dropped, then the
// no-op removal over what is left.
#ifndef TALVEX_PASSES_SSA_REMOVE_ASSUME_H_
#define TALVEX_PASSES_SSA_REMOVE_ASSUME_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// The first step alone: a new function whose assumption statements are
// Evaluate(0) (a new function even when it had none).
tvm::vura::stmt::PrimFunc remove_assume_nodes(tvm::vura::stmt::PrimFunc func);

// The exports: both steps applied at once (the no-op removal with its
// default options), and the host's sequential pass of "vura.RemoveAssumeInternal"
// and "vura.RemoveNoOp" (whose options come from its pass context).
tvm::vura::stmt::PrimFunc remove_assume(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass remove_assume_pass();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_REMOVE_ASSUME_H_
