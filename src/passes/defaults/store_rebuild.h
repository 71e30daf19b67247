// The rebuild of a buffer store that the statement default and the buffer
// remapping share: the store's value and indices rewritten, the store
// writing the buffer given.
#ifndef TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_
#define TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_

#include <cstdint>

#include "passes/frame/mutator.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt.h"

namespace passes::defaults {

// `stmt`, a "vura.BufferStore", with its value and then its indices (as one
// array) rewritten, writing `buffer`: the store itself when `buffer` is its
// own variable and nothing changed, else a new store with its span.
tvm::vura::Stmt mutate_store_with_buffer(frame::Mutator& mutator, tvm::vura::Stmt stmt,
                                         tvm::vura::BufferVar buffer, uint32_t kind);

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_STORE_REBUILD_H_
