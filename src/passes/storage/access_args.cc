/*
 * Tells the arguments of a masked buffer access apart by position and turns primitive index lists
 * into general expression lists; the two functions share no state.
 */
#include "passes/storage/access_args.h"

#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"

namespace passes::storage {

MaskedAccessLayout masked_access_layout(const tvm::ir::Call& call, bool is_store) {
  const int64_t first_index = is_store ? 2 : 1;
  const int64_t count = call->args.size();
  if (count < first_index + 2) {
    throw tvm_ffi::Error("ValueError", "masked access requires a buffer, index, and predicate");
  }
  // A store with five arguments has its indices at 2 and 3 and its mask at 4.
  return MaskedAccessLayout{first_index, count - 1};
}

std::vector<tvm::ir::Expr> index_exprs(const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& indices) {
  return defaults::try_map_array(
      indices, [](tvm::ir::PrimExpr index) { return tvm::ir::Expr(std::move(index)); });
}

}  // namespace passes::storage
