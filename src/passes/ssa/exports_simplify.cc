// The exports of the simplification passes and the loop vectorizer, one
// line each: the exported name (without the `__tvm_ffi_` prefix) and the
// function that implements it.
#include "ffi/export.h"
#include "passes/ssa/stmt_simplify.h"

TALVEX_FFI_EXPORT(stmt_simplify, passes::ssa::stmt_simplify)
TALVEX_FFI_EXPORT(stmt_simplify_pass, passes::ssa::stmt_simplify_pass)
