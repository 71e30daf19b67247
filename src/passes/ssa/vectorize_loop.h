// "vura.VectorizeLoop": every loop of kind vectorized replaced by its body
// rewritten as vector code over all its iterations at once.
#ifndef TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_
#define TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// With `enable`, a new function whose vectorized loops are vectorized; else
// one whose vectorized loops are serial loops. A new function even when
// nothing changed.
tvm::vura::stmt::PrimFunc vectorize_loop_prim_func(tvm::vura::stmt::PrimFunc func, bool enable);

// The exports: the pass applied at once, and the host pass object whose
// flag is fixed when it is made (it reads no pass context).
tvm::vura::stmt::PrimFunc vectorize_loop(tvm::vura::stmt::PrimFunc func, bool enable);
tvm::transform::Pass vectorize_loop_pass(bool enable);

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_VECTORIZE_LOOP_H_
