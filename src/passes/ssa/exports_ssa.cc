// The exports of the SSA, common-subexpression and unrolling passes, one
// line each: the exported name (without the `__tvm_ffi_` prefix) and the
// function that implements it.
#include "passes/ssa/common_subexpr_elim.h"
#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/expr_complexity.h"
#include "passes/ssa/unroll_loop.h"
#include "passes/ssa/verify_ssa.h"
#include "tvm/transform/pass_frame.h"

TALVEX_PASS_EXPORT(convert_ssa, passes::ssa::convert_ssa_module)
TALVEX_FUNCTION_PASS_EXPORT(convert_ssa_prim_func, passes::ssa::convert_ssa_prim_func)
TALVEX_PASS_EXPORT(convert_ssa_pass, passes::ssa::convert_ssa)
TALVEX_FUNCTION_PASS_EXPORT(verify_ssa, passes::ssa::verify_ssa_prim_func)
TALVEX_PASS_EXPORT(verify_ssa_pass, passes::ssa::verify_ssa)
TALVEX_PASS_EXPORT(expr_complexity, passes::ssa::expr_complexity)
TALVEX_FUNCTION_PASS_EXPORT(common_subexpr_elim, passes::ssa::common_subexpr_elim_prim_func)
TALVEX_PASS_EXPORT(common_subexpr_elim_pass, passes::ssa::common_subexpr_elim)
TALVEX_FUNCTION_PASS_EXPORT(unroll_loop, passes::ssa::unroll_loop_prim_func)
TALVEX_PASS_EXPORT(unroll_loop_pass, passes::ssa::unroll_loop)
