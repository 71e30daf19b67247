// "vura.LowerVURaOpaque": thread-bound loops made launch attributes, unit
// loops removed and loop pragmas made attribute statements.
#ifndef TALVEX_PASSES_TILE_LOWER_VURA_OPAQUE_H_
#define TALVEX_PASSES_TILE_LOWER_VURA_OPAQUE_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

// The function with its body lowered; every other field shared with `func`.
tvm::vura::stmt::PrimFunc lower_vura_opaque_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass lower_vura_opaque_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_LOWER_VURA_OPAQUE_H_
