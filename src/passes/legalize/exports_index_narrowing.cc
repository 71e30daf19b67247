// The exports of index narrowing, one line each: the exported name (without
// the `__tvm_ffi_` prefix) and the function that implements it.
#include "passes/legalize/index_narrowing.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(force_narrow_index_to_int32, passes::legalize::force_narrow_index_to_int32_prim_func)
TALVEX_PASS_EXPORT(force_narrow_index_to_int32_pass, passes::legalize::force_narrow_index_to_int32)
TALVEX_FUNCTION_PASS_EXPORT(narrow_data_type, passes::legalize::narrow_data_type_prim_func)
TALVEX_PASS_EXPORT(narrow_data_type_pass, passes::legalize::narrow_data_type)
