// The tile-primitive lowering passes' exports, one line each: the exported
// name (without the `__tvm_ffi_` prefix) and the function that implements it.
#include "ffi/export.h"
#include "passes/tile/tile_primitive_dispatch.h"

TALVEX_FFI_EXPORT(tile_primitive_dispatch, passes::tile::tile_primitive_dispatch_prim_func)
TALVEX_FFI_EXPORT(tile_primitive_dispatch_pass, passes::tile::tile_primitive_dispatch_pass)
