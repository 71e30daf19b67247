// Common-subexpression elimination ("vura.CommonSubexprElim"): expressions
// a function computes more than once are bound once to "cse_v1",
// "cse_v2", ... and the repeats read the variable.
#ifndef TALVEX_PASSES_SSA_COMMON_SUBEXPR_ELIM_H_
#define TALVEX_PASSES_SSA_COMMON_SUBEXPR_ELIM_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// The function with its common subexpressions bound, or the function
// itself when nothing is.
tvm::vura::stmt::PrimFunc common_subexpr_elim_prim_func(tvm::vura::stmt::PrimFunc func);
// The function pass "vura.CommonSubexprElim"; it has no configuration.
tvm::transform::Pass common_subexpr_elim();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_COMMON_SUBEXPR_ELIM_H_
