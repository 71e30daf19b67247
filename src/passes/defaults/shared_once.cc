#include "passes/defaults/shared_once.h"

#include <atomic>

#include "tvm/ir/type_index.h"

namespace passes::defaults {
namespace {

// Indices past this are rare enough to be tested each time.
constexpr int32_t kLargestRemembered = 1 << 16;

enum : uint8_t { kNotTested = 0, kNotWorth = 1, kWorth = 2 };

// The answer by type index. A type index names one type for the life of the
// process, so the answer tested first holds for every later object of it;
// threads that test an index at once store the same answer.
std::atomic<uint8_t> g_worth_by_index[kLargestRemembered];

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

bool kind_worth_keeping(int32_t index) noexcept {
  if (index < 0 || index >= kLargestRemembered) return test_kind(index);
  std::atomic<uint8_t>& known = g_worth_by_index[static_cast<size_t>(index)];
  const uint8_t answer = known.load(std::memory_order_relaxed);
  if (answer != kNotTested) return answer == kWorth;
  const bool worth = test_kind(index);
  known.store(worth ? kWorth : kNotWorth, std::memory_order_relaxed);
  return worth;
}

}  // namespace passes::defaults
