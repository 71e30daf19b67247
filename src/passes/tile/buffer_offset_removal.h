// The second stage of "vura.LowerVURaCleanup": after the layout stage every
// load of a flattened buffer has one element index, and each
// "vura.buffer_offset" call of such a load becomes that index.
#ifndef TALVEX_PASSES_TILE_BUFFER_OFFSET_REMOVAL_H_
#define TALVEX_PASSES_TILE_BUFFER_OFFSET_REMOVAL_H_

#include "tvm/vura/stmt.h"

namespace passes::tile {

// `body` with every one-argument "vura.buffer_offset" call replaced by the
// index of its load, and every declared buffer whose element offset changed
// by that declared again, its later uses naming the new buffer variable.
tvm::vura::Stmt remove_buffer_offsets(tvm::vura::Stmt body);

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_BUFFER_OFFSET_REMOVAL_H_
