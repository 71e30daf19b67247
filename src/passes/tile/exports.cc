// The tile-primitive lowering passes' exports, one line each: the exported
// name (without the `__tvm_ffi_` prefix) and the function that implements it.
#include "passes/tile/inline_private_functions.h"
#include "passes/tile/lower_vura.h"
#include "passes/tile/lower_vura_cleanup.h"
#include "passes/tile/lower_vura_dedup_tensormap.h"
#include "passes/tile/lower_vura_opaque.h"
#include "passes/tile/remap_thread_axis.h"
#include "passes/tile/tile_primitive_dispatch.h"
#include "tvm/transform/pass_frame.h"

// Binds the tile lowering entry points to the names by which they are looked up at run time. Most
// steps appear twice, once as a rewrite that can be applied directly and once as a function giving
// the pass object for a pipeline; lower_vura_pass has no direct counterpart here. Private function
// inlining works on a whole module, so its direct form uses the plain pass macro, not the function
// one. Its two exports reach the same code, since inline_private_functions_pass wraps
// inline_private_functions_module.
TALVEX_FUNCTION_PASS_EXPORT(tile_primitive_dispatch, passes::tile::tile_primitive_dispatch_prim_func)
TALVEX_PASS_EXPORT(tile_primitive_dispatch_pass, passes::tile::tile_primitive_dispatch_pass)
TALVEX_PASS_EXPORT(lower_vura_pass, passes::tile::lower_vura_pass)
TALVEX_FUNCTION_PASS_EXPORT(lower_vura_cleanup, passes::tile::lower_vura_cleanup_prim_func)
TALVEX_PASS_EXPORT(lower_vura_cleanup_pass, passes::tile::lower_vura_cleanup_pass)
TALVEX_FUNCTION_PASS_EXPORT(lower_vura_dedup_cu_tensor_maps, passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func)
TALVEX_PASS_EXPORT(lower_vura_dedup_cu_tensor_maps_pass, passes::tile::lower_vura_dedup_cu_tensor_maps_pass)
TALVEX_FUNCTION_PASS_EXPORT(lower_vura_opaque, passes::tile::lower_vura_opaque_prim_func)
TALVEX_PASS_EXPORT(lower_vura_opaque_pass, passes::tile::lower_vura_opaque_pass)
TALVEX_FUNCTION_PASS_EXPORT(remap_thread_axis, passes::tile::remap_thread_axis_prim_func)
TALVEX_PASS_EXPORT(remap_thread_axis_pass, passes::tile::remap_thread_axis_pass)
TALVEX_PASS_EXPORT(inline_private_functions, passes::tile::inline_private_functions_module)
TALVEX_PASS_EXPORT(inline_private_functions_pass, passes::tile::inline_private_functions_pass)
