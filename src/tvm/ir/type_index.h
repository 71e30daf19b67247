// Type identity of host node kinds: one process-wide cell per kind holding
// the host's type index, filled at the kind's first use, and the kind test.
#ifndef TALVEX_TVM_IR_TYPE_INDEX_H_
#define TALVEX_TVM_IR_TYPE_INDEX_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ffi/c_api.h"
#include "tvm/ir/kind_table.h"

namespace tvm::ir {

namespace detail {

enum : uint8_t { kCellEmpty = 0, kCellFilling = 1, kCellFilled = 2 };

struct TypeIndexCell {
  std::atomic<uint8_t> state{kCellEmpty};
  int32_t index = 0;
  std::mutex guard;
};

extern TypeIndexCell g_type_index_cells[kKindCount];

// Asks the host under the cell's guard. A key the host lacks is the
// RuntimeError "Failed to get type index for type key: KEY" and leaves the
// cell empty, so a later use asks again.
int32_t fill_type_index(Kind kind);

// The ancestor-list half of the subtype test, for an object index `a`
// greater than the kind's index `t`; false when the host has no type
// information for `a`.
bool is_derived_index(int32_t a, int32_t t, int depth) noexcept;

}  // namespace detail

// The host's type index of `kind`; lock-free once the cell is filled.
[[gnu::always_inline]] inline int32_t type_index(Kind kind) {
  detail::TypeIndexCell& cell = detail::g_type_index_cells[static_cast<size_t>(kind)];
  if (cell.state.load(std::memory_order_acquire) == detail::kCellFilled) return cell.index;
  return detail::fill_type_index(kind);
}

// Whether a value or object of type index `a` is of `kind`: equality for
// final kinds, the subtype test for kinds with subtypes. Plain values (below
// the first object index) are of no kind and never reach the host.
[[gnu::always_inline]] inline bool is_kind(int32_t a, Kind kind) {
  if (a < kTVMFFIStaticObjectBegin) return false;
  int32_t t = type_index(kind);
  if (a == t) return true;
  int depth = kind_depth(kind);
  return depth != kFinal && a > t && detail::is_derived_index(a, t, depth);
}

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_TYPE_INDEX_H_
