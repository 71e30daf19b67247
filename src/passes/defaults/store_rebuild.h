// The rebuilds of buffer accesses that the defaults, the buffer remapping
// and the passes share: the access's value and indices rewritten, the
// access naming the buffer given.
#ifndef TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_
#define TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_

#include <cstdint>

#include "passes/frame/mutator.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt.h"

namespace passes::defaults {

// `stmt`, a "vura.BufferStore", with its value and then its indices (as one
// array) rewritten, writing `buffer`: the store itself when `buffer` is its
// own variable and nothing changed, else a new store with its span.
tvm::vura::Stmt mutate_store_with_buffer(frame::Mutator& mutator, tvm::vura::Stmt stmt,
                                         tvm::vura::BufferVar buffer, uint32_t kind);

// `load` with its indices (as one array) rewritten, reading `buffer`: the
// load itself when `buffer` is its own variable and no index changed, else
// a new load with its span through the validating constructor.
tvm::ir::Expr mutate_load_with_buffer(frame::Mutator& mutator, tvm::ir::TensorLoad load,
                                      tvm::vura::BufferVar buffer, uint32_t kind);

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_
