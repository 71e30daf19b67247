// The exports of bf16 and fp8 storage legalisation, one line each: the
// exported name (without the `__tvm_ffi_` prefix) and the function that
// implements it.
#include "passes/legalize/storage_legalize.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(bf16_storage_legalize, passes::legalize::bf16_storage_legalize)
TALVEX_FUNCTION_PASS_EXPORT(fp8_storage_legalize, passes::legalize::fp8_storage_legalize)
TALVEX_PASS_EXPORT(bf16_storage_legalize_pass, passes::legalize::bf16_storage_legalize_pass)
TALVEX_PASS_EXPORT(fp8_storage_legalize_pass, passes::legalize::fp8_storage_legalize_pass)
