// "vura.LowerVURa": the composite pass a host runs to lower VURa tile code.
#ifndef TALVEX_PASSES_TILE_LOWER_VURA_H_
#define TALVEX_PASSES_TILE_LOWER_VURA_H_

#include "tvm/transform/pass.h"

namespace passes::tile {

// The host's sequence of "vura.TilePrimitiveDispatch", when the environment
// variable TVM_PRINT_AFTER_VURA_DISPATCH_OPS is set (to any value, the
// empty one included) the host's "transform.PrintIR" pass, and
// "vura.LowerVURaCleanup". The variable is read here, once: later changes
// leave the pass object as it is.
tvm::transform::Pass lower_vura_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_LOWER_VURA_H_
