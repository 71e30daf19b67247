// "vura.LowerVURaCleanup": what tile-primitive dispatch leaves of tile
// layouts removed, every buffer flattened and every access given the offset
// its layout assigns.
#ifndef TALVEX_PASSES_TILE_LOWER_VURA_CLEANUP_H_
#define TALVEX_PASSES_TILE_LOWER_VURA_CLEANUP_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

// The rewritten function: buffer parameters without layouts, a flat body.
tvm::vura::stmt::PrimFunc lower_vura_cleanup_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass lower_vura_cleanup_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_LOWER_VURA_CLEANUP_H_
