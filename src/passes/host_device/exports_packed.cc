// The exports of the packed calling convention, builtin lowering and entry
// annotation, one line each: the exported name (without the `__tvm_ffi_`
// prefix) and the function that implements it.
#include "passes/host_device/annotate_entry_func.h"
#include "passes/host_device/lower_tvm_builtin.h"
#include "passes/host_device/make_packed_api.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(make_packed_api, passes::host_device::make_packed_api_prim_func)
TALVEX_PASS_EXPORT(make_packed_api_module, passes::host_device::make_packed_api_module)
TALVEX_PASS_EXPORT(make_packed_api_pass, passes::host_device::make_packed_api_pass)
TALVEX_PASS_EXPORT(annotate_entry_func_pass, passes::host_device::annotate_entry_func_pass)
TALVEX_FUNCTION_PASS_EXPORT(lower_tvm_builtin, passes::host_device::lower_tvm_builtin_prim_func)
TALVEX_PASS_EXPORT(lower_tvm_builtin_pass, passes::host_device::lower_tvm_builtin_pass)
