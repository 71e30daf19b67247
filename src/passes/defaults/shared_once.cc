#include "passes/defaults/shared_once.h"

#include "tvm/ir/type_index.h"

namespace passes::defaults::once_detail {

// A type index names one type for the life of the process, so the answer
// tested first holds for every later object of it; threads that test an
// index at once store the same answer.
std::atomic<uint8_t> kind_worth_by_index[kKindsRemembered];

namespace {

// An expression or statement, but not a variable (whose work is a lookup)
// nor a constant (whose work is the same along any number of paths).
bool test_kind(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  if (is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
      is_kind(index, Kind::StringImm)) {
    return false;
  }
  return is_kind(index, Kind::Expr) || is_kind(index, Kind::Stmt);
}

}  // namespace

bool test_kind_worth(int32_t index) noexcept {
  const bool worth = test_kind(index);
  if (static_cast<uint32_t>(index) < kKindsRemembered) {
    kind_worth_by_index[static_cast<uint32_t>(index)].store(worth ? kKindWorth : kKindNotWorth,
                                                            std::memory_order_relaxed);
  }
  return worth;
}

}  // namespace passes::defaults::once_detail
