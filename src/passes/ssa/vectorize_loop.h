// "vura.VectorizeLoop": every loop of kind vectorized replaced by its body
// rewritten as vector code over all its iterations at once.
#ifndef TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_
#define TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// The pass applied at once (the plain export): with `enable`, a new
// function whose vectorized loops are vectorized; else one whose vectorized
// loops are serial loops. A new function even when nothing changed.
tvm::vura::stmt::PrimFunc vectorize_loop_prim_func(tvm::vura::stmt::PrimFunc func, bool enable);
// The host pass object: its flag is fixed when it is made, and it reads no
// pass context.
tvm::transform::Pass vectorize_loop_pass(bool enable);

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_
