// The exports of the simplification passes and the loop vectorizer, one
// line each: the exported name (without the `__tvm_ffi_` prefix) and the
// function that implements it.
#include "passes/ssa/remove_assume.h"
#include "passes/ssa/remove_no_op.h"
#include "passes/ssa/stmt_simplify.h"
#include "passes/ssa/vectorize_loop.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(stmt_simplify, passes::ssa::stmt_simplify)
TALVEX_PASS_EXPORT(stmt_simplify_pass, passes::ssa::stmt_simplify_pass)
TALVEX_FUNCTION_PASS_EXPORT(remove_no_op, passes::ssa::remove_no_op)
TALVEX_PASS_EXPORT(remove_no_op_pass, passes::ssa::remove_no_op_pass)
TALVEX_FUNCTION_PASS_EXPORT(remove_assume, passes::ssa::remove_assume)
TALVEX_PASS_EXPORT(remove_assume_pass, passes::ssa::remove_assume_pass)
TALVEX_FUNCTION_PASS_EXPORT(vectorize_loop, passes::ssa::vectorize_loop_prim_func)
TALVEX_PASS_EXPORT(vectorize_loop_pass, passes::ssa::vectorize_loop_pass)
