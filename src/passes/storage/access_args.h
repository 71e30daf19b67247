// The arguments of buffer accesses as the storage passes rewrite them: the
// layout of the masked accesses "vura.masked_load" (buffer, indices...,
// mask) and "vura.masked_store" (buffer, value, indices..., mask), and index
// lists.
#ifndef TALVEX_PASSES_STORAGE_ACCESS_ARGS_H_
#define TALVEX_PASSES_STORAGE_ACCESS_ARGS_H_

#include <cstdint>
#include <vector>

#include "ffi/array.h"
#include "tvm/ir/call.h"

namespace passes::storage {

// Positions in a masked access's arguments: the indices are
// [first_index, mask), the mask comes last.
struct MaskedAccessLayout {
  int64_t first_index;
  int64_t mask;
};

// The layout of a masked load (`is_store` false) or store. A call without
// at least the buffer, one index and the mask (and, for a store, the value)
// is the ValueError "masked access requires a buffer, index, and predicate":
// its arguments cannot be told apart.
MaskedAccessLayout masked_access_layout(const tvm::ir::Call& call, bool is_store);

// Indices as the arguments of a load's constructor.
std::vector<tvm::ir::Expr> index_exprs(const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& indices);

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_ACCESS_ARGS_H_
