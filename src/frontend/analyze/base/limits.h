// The bounds on compile-time work that grows with a number the kernel
// declares (a shape, an extent, a count). Each bound is a capacity of the
// hardware the construct models, so no kernel a GPU runs meets one; past it
// the construct is refused with a message naming its count and the bound,
// before any work per element starts. The bounds are in the library's one
// table (support/bounds.h); docs/frontend.md lists every bound.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_LIMITS_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_LIMITS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"
#include "support/bounds.h"

namespace frontend::analyze::limits {

// The bounds and weights live in the library's one table of them.
using support::bounds::Limit;
using support::bounds::kTmemLanes;
using support::bounds::kTmemColumns;
using support::bounds::kRegistersPerThread;
using support::bounds::kWarpLanes;
using support::bounds::kThreadLocalMemory;
using support::bounds::kTensorMemoryCells;
using support::bounds::kCtaPairTensorMemory;
using support::bounds::kWarpRegisters;
using support::bounds::kPartialAtomElements;
using support::bounds::Work;
using support::bounds::WorkWeight;
using support::bounds::kWorkWeights;

// The work units of `count` units of `work`; none beyond 64 bits (or for a
// count beyond them).
std::optional<int64_t> work_units(Work work, std::optional<int64_t> count);

// The product of `factors`; none when it does not fit 64 bits.
std::optional<int64_t> checked_product(std::span<const int64_t> factors);
// The bytes `extents` elements of `dtype` occupy (sub-byte elements packed,
// a bool a byte); none beyond 64 bits. A dtype the host cannot parse is its
// raised error.
std::optional<int64_t> byte_size(std::span<const int64_t> extents, std::string_view dtype);

// "<construct>: <count> <unit>, more than the <bound> <unit> of <capacity>"
// when `count` (none: beyond 64 bits) exceeds the limit; none otherwise.
std::optional<std::string> over_limit(std::string_view construct, std::optional<int64_t> count, const Limit& limit);
// over_limit of the bytes `extents` elements of `dtype` occupy; a dtype the
// host cannot parse is a Host failure.
Result<std::optional<std::string>> bytes_over_limit(std::string_view construct, std::span<const int64_t> extents,
                                                    std::string_view dtype, const Limit& limit);

}  // namespace frontend::analyze::limits

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_LIMITS_H_
