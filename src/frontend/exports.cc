// The front end's exports, one line each: the exported name (without the
// `__tvm_ffi_` prefix) and the function that implements it.
#include "ffi/export.h"
#include "frontend/identity.h"

TALVEX_FFI_EXPORT(talvex_frontend_identity, frontend::frontend_identity)
