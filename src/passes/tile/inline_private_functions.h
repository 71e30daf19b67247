// "vura.InlinePrivateFunctions": statement-level calls of a module's
// private functions replaced by their bodies.
#ifndef TALVEX_PASSES_TILE_INLINE_PRIVATE_FUNCTIONS_H_
#define TALVEX_PASSES_TILE_INLINE_PRIVATE_FUNCTIONS_H_

#include "tvm/ir/module.h"
#include "tvm/transform/pass.h"

namespace passes::tile {

// The module itself when nothing was inlined; else a new module in SSA
// form without the private functions that nothing left names. A
// RuntimeError when what inlining would add passes the call's allowance
// (support::bounds::kInlinedNodes).
tvm::ir::IRModule inline_private_functions_module(tvm::ir::IRModule module);
// The host's module pass object running it.
tvm::transform::Pass inline_private_functions_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_INLINE_PRIVATE_FUNCTIONS_H_
