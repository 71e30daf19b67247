// "vura.FlattenBuffer": every buffer access of a function through a flat,
// one-dimensional buffer.
#ifndef TALVEX_PASSES_STORAGE_FLATTEN_BUFFER_H_
#define TALVEX_PASSES_STORAGE_FLATTEN_BUFFER_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::storage {

// The rewritten function (parameters and attributes shared with `func`).
tvm::vura::stmt::PrimFunc flatten_buffer_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass flatten_buffer_pass();

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_FLATTEN_BUFFER_H_
