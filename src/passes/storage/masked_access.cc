/*
 * Locates the indices and the trailing predicate among the arguments of a masked load or store
 * call.
 */
#include "passes/storage/masked_access.h"

#include "ffi/error.h"

namespace passes::storage {

MaskedAccessLayout masked_access_layout(const tvm::ir::Call& call, bool is_store) {
  const int64_t first_index = is_store ? 2 : 1;
  const int64_t count = call->args.size();
  if (count < first_index + 2) {
    throw tvm_ffi::Error("ValueError", "masked access requires a buffer, index, and predicate");
  }
  // A store with five arguments yields 2 and 4, so its indices are arguments 2 and 3.
  return MaskedAccessLayout{first_index, count - 1};
}

}  // namespace passes::storage
