// The exports of intrinsic lowering, one line each: the exported name
// (without the `__tvm_ffi_` prefix) and the function that implements it.
#include "passes/legalize/lower_intrin.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(lower_intrin, passes::legalize::lower_intrin_prim_func)
TALVEX_PASS_EXPORT(lower_intrin_pass, passes::legalize::lower_intrin)
