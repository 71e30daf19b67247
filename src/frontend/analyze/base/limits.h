// The bounds on compile-time work that grows with a number the kernel
// declares (a shape, an extent, a count). Each bound is a capacity of the
// hardware the construct models, so no kernel a GPU runs meets one; past it
// the construct is refused with a message naming its count and the bound,
// before any work per element starts. docs/frontend.md lists every bound.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_LIMITS_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_LIMITS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"

namespace frontend::analyze::limits {

// A hardware capacity: `bound` units of `capacity`.
struct Limit {
  int64_t bound;
  std::string_view unit;
  std::string_view capacity;
};

inline constexpr int64_t kTmemLanes = 128;
inline constexpr int64_t kTmemColumns = 512;
inline constexpr int64_t kRegistersPerThread = 255;
inline constexpr int64_t kWarpLanes = 32;

// The most local memory one thread addresses.
inline constexpr Limit kThreadLocalMemory{512 * 1024, "bytes", "per-thread local memory"};
// 128 lanes x 512 columns of 32-bit cells a CTA; a tcgen05 tile spans at
// most the tensor memory of a CTA pair.
inline constexpr Limit kTensorMemoryCells{kTmemLanes * kTmemColumns, "cells", "tensor memory"};
inline constexpr Limit kCtaPairTensorMemory{2 * kTmemLanes * kTmemColumns * 4, "bytes", "a CTA pair's tensor memory"};
// 255 32-bit registers on each of 32 lanes.
inline constexpr Limit kWarpRegisters{kRegistersPerThread * kWarpLanes * 4, "bytes", "one warp's registers"};
// Layout inspection evaluates a partial layout atom element by element.
inline constexpr int64_t kPartialAtomElements = 1000000;

// Each bound above holds for one construct; the work they let through is
// also summed over a kernel, so that many constructs each inside its bound
// cannot add up. A unit of each kind weighs what it costs to analyse and
// compile, about 10 us a work unit where the weights were measured
// (bench/kernel_budget_bench, bench/tcgen_layout_bench).
enum class Work : uint8_t {
  kWaitElement,         // a local-buffer element a wait predicate captures
  kTmemElement,         // a tensor-memory element proven one by one
  kFragmentElement,     // an mma.sync fragment element proven, per k-step tried
  kCopyEntry,           // a tcgen05.cp destination replica of one CTA
  kPartialAtomElement,  // a partial layout atom element evaluated
};
struct WorkWeight {
  Work work;
  int64_t weight;  // work units per unit
};
inline constexpr WorkWeight kWorkWeights[] = {
    {Work::kWaitElement, 5},
    {Work::kTmemElement, 3},
    {Work::kFragmentElement, 8},
    {Work::kCopyEntry, 10},
    {Work::kPartialAtomElement, 1},
};
// The work units one export call may spend over all its kernels: the
// costliest call it admits compiles in ten to fifteen seconds within 750 MB.
inline constexpr Limit kKernelBudget{1000000, "work units", "a call's compile budget"};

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
