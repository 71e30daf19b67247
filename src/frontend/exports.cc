// The front end's exports, one line each: the exported name (without the
// `__tvm_ffi_` prefix) and the function that implements it.
#include "ffi/export.h"
#include "frontend/identity.h"
#include "frontend/surface.h"

TALVEX_FFI_EXPORT(talvex_frontend_identity, frontend::frontend_identity)
TALVEX_FFI_EXPORT(talvex_split_thresholds, frontend::split_thresholds)
TALVEX_FFI_EXPORT(talvex_ptx_payload_schema, frontend::ptx_payload_schema)
TALVEX_FFI_EXPORT(talvex_registry, frontend::registry)
TALVEX_FFI_EXPORT(talvex_ptx_call_parts, frontend::ptx_call_parts)
