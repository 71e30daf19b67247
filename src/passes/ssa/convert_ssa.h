// SSA conversion ("vura.ConvertSSA"): no variable defined twice. Loop
// unrolling converts the statements it copies, and the passes that build
// modules (private-function inlining, the host/device split) convert the
// modules they produce.
#ifndef TALVEX_PASSES_SSA_CONVERT_SSA_H_
#define TALVEX_PASSES_SSA_CONVERT_SSA_H_

#include "tvm/ir/module.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt.h"

namespace passes::ssa {

// Every `vura.PrimFunc` of the module converted by one converter, so that a
// variable object an earlier function defines is redefined in a later one;
// the module itself when no function changed.
tvm::ir::IRModule convert_ssa_module(tvm::ir::IRModule module);
// One function converted by a converter of its own: its parameters are
// first definitions.
tvm::vura::stmt::PrimFunc convert_ssa_prim_func(tvm::vura::stmt::PrimFunc func);
// One statement: only redefinitions inside it get fresh variables.
tvm::vura::Stmt convert_ssa_stmt(tvm::vura::Stmt stmt);
// The module pass "vura.ConvertSSA".
tvm::transform::Pass convert_ssa();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_CONVERT_SSA_H_
