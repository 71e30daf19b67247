// The exports of bf16 and fp8 compute legalisation, one line each: the
// exported name (without the `__tvm_ffi_` prefix) and the function that
// implements it.
#include "passes/legalize/compute_legalize.h"
#include "tvm/transform/pass_frame.h"

TALVEX_FUNCTION_PASS_EXPORT(bf16_compute_legalize, passes::legalize::bf16_compute_legalize)
TALVEX_FUNCTION_PASS_EXPORT(fp8_compute_legalize, passes::legalize::fp8_compute_legalize)
TALVEX_PASS_EXPORT(bf16_compute_legalize_pass, passes::legalize::bf16_compute_legalize_pass)
TALVEX_PASS_EXPORT(fp8_compute_legalize_pass, passes::legalize::fp8_compute_legalize_pass)
