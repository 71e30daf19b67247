/*
 * Does overflow-checked arithmetic on element counts and turns a count above a limit into refusal
 * text. byte_size returns an empty optional for a size beyond 64 bits, and over_limit refuses that
 * like any count above its bound.
 */
#include "frontend/analyze/base/limits.h"

#include <algorithm>

#include "ffi/dtype.h"

namespace frontend::analyze::limits {

std::optional<int64_t> checked_product(std::span<const int64_t> factors) {
  int64_t product = 1;
  for (int64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  }
  return product;
}

std::optional<int64_t> byte_size(std::span<const int64_t> extents, std::string_view dtype) {
  const tvm_ffi::DataType parsed = tvm_ffi::DataType::parse(dtype);
  const int64_t bits = dtype == "bool" ? 8 : int64_t{parsed.bits()} * std::max<int64_t>(parsed.lanes(), 1);
  std::optional<int64_t> count = checked_product(extents);
  if (!count) return std::nullopt;
  // Rounds up to whole bytes: 3 elements of 4 bits take 12 bits, and (12 + 7) / 8 gives 2. The
  // product is 128-bit because the bit count can overflow 64 bits while the byte count still fits.
  const __int128 bytes = (static_cast<__int128>(*count) * bits + 7) / 8;
  if (bytes > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

std::optional<int64_t> work_units(Work work, std::optional<int64_t> count) {
  if (!count) return std::nullopt;
  for (const WorkWeight& row : kWorkWeights) {
    if (row.work != work) continue;
    // A negative count becomes 0, so it cannot lower a running total.
    const int64_t factors[] = {std::max<int64_t>(*count, 0), row.weight};
    return checked_product(factors);
  }
  return std::nullopt;
}

std::optional<std::string> over_limit(std::string_view construct, std::optional<int64_t> count, const Limit& limit) {
  // A count equal to the bound is still allowed.
  if (count && *count <= limit.bound) return std::nullopt;
  std::optional<uint64_t> amount;
  if (count) amount = static_cast<uint64_t>(*count);
  return support::over_text(construct, amount, limit.unit, static_cast<uint64_t>(limit.bound), limit.capacity);
}

Result<std::optional<std::string>> bytes_over_limit(std::string_view construct, std::span<const int64_t> extents,
                                                    std::string_view dtype, const Limit& limit) {
  Result<std::optional<int64_t>> bytes = catch_host([&] { return byte_size(extents, dtype); });
  if (!bytes.ok()) return std::move(bytes).failure();
  return over_limit(construct, bytes.value(), limit);
}

}  // namespace frontend::analyze::limits
