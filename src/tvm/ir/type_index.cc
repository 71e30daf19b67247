#include "tvm/ir/type_index.h"

#include "ffi/object.h"

namespace tvm::ir::detail {

TypeIndexCell g_type_index_cells[kKindCount];

int32_t fill_type_index(Kind kind) {
  TypeIndexCell& cell = g_type_index_cells[static_cast<size_t>(kind)];
  std::lock_guard<std::mutex> lock(cell.guard);
  if (cell.state.load(std::memory_order_relaxed) == kCellFilled) return cell.index;
  cell.state.store(kCellFilling, std::memory_order_relaxed);
  try {
    cell.index = tvm_ffi::type_index_of(kind_key(kind));
  } catch (...) {
    cell.state.store(kCellEmpty, std::memory_order_relaxed);
    throw;
  }
  cell.state.store(kCellFilled, std::memory_order_release);
  return cell.index;
}

bool is_derived_index(int32_t a, int32_t t, int depth) noexcept {
  return t >= kTVMFFIStaticObjectBegin && tvm_ffi::has_ancestor_at(a, t, depth);
}

}  // namespace tvm::ir::detail
