// "vura.TilePrimitiveDispatch": every tile-primitive call of a function
// replaced by the body the host's dispatcher builds for it, and every
// kernel entry's scope-id definitions turned into launch attributes.
#ifndef TALVEX_PASSES_TILE_TILE_PRIMITIVE_DISPATCH_H_
#define TALVEX_PASSES_TILE_TILE_PRIMITIVE_DISPATCH_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

// The rewritten function (every field but the body shared with `func`).
tvm::vura::stmt::PrimFunc tile_primitive_dispatch_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass tile_primitive_dispatch_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_TILE_PRIMITIVE_DISPATCH_H_
