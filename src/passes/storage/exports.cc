// The buffer and storage passes' exports, one line each: the exported name
// (without the `__tvm_ffi_` prefix) and the function that implements it.
#include "passes/storage/flatten_buffer.h"
#include "passes/storage/lower_warp_memory.h"
#include "passes/storage/pointer_value_type_rewrite.h"
#include "passes/storage/storage_rewrite.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(flatten_buffer, passes::storage::flatten_buffer_prim_func)
TALVEX_PASS_EXPORT(flatten_buffer_pass, passes::storage::flatten_buffer_pass)
TALVEX_FUNCTION_PASS_EXPORT(pointer_value_type_rewrite, passes::storage::pointer_value_type_rewrite_prim_func)
TALVEX_PASS_EXPORT(pointer_value_type_rewrite_pass, passes::storage::pointer_value_type_rewrite_pass)
TALVEX_FUNCTION_PASS_EXPORT(lower_warp_memory, passes::storage::lower_warp_memory_prim_func)
TALVEX_PASS_EXPORT(lower_warp_memory_pass, passes::storage::lower_warp_memory_pass)
TALVEX_FUNCTION_PASS_EXPORT(storage_rewrite, passes::storage::storage_rewrite_prim_func)
TALVEX_PASS_EXPORT(storage_rewrite_pass, passes::storage::storage_rewrite_pass)
