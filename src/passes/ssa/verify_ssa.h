// SSA verification ("vura.VerifySSA"): whether any variable of a function
// is defined twice. A check, not a rewrite; pipelines run it after the
// passes that must leave their output in SSA form.
#ifndef TALVEX_PASSES_SSA_VERIFY_SSA_H_
#define TALVEX_PASSES_SSA_VERIFY_SSA_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// True when no variable object of `func` is defined twice.
bool verify_ssa_prim_func(tvm::vura::stmt::PrimFunc func);
// The module pass "vura.VerifySSA": the module unchanged, or the
// RuntimeError "IR is not in SSA form" at the first function that fails.
tvm::transform::Pass verify_ssa();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_VERIFY_SSA_H_
