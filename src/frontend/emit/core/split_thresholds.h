// The fourteen thresholds that decide when the renderer moves a stretch of
// generated code into a helper function, as the host passes them in the
// compile flag "split_thresholds" (keys "_" + the name in ASCII upper case).
#ifndef TALVEX_FRONTEND_EMIT_CORE_SPLIT_THRESHOLDS_H_
#define TALVEX_FRONTEND_EMIT_CORE_SPLIT_THRESHOLDS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ffi/map.h"
#include "frontend/analyze/base/failure.h"

namespace frontend::emit {

// Line thresholds are met by a count of generated lines at least as large
// (unsigned); the two extent limits admit a static trip count at most as
// large (signed, so a negative limit admits no loop).
struct SplitThresholds {
  uint64_t root_uniform_if_split_min_lines;
  uint64_t root_sync_split_min_lines;
  uint64_t root_sync_split_target_lines;
  uint64_t root_async_split_min_lines;
  uint64_t root_async_split_target_lines;
  uint64_t inner_uniform_if_split_min_lines;
  uint64_t inner_async_split_min_lines;
  uint64_t inner_varying_if_split_min_lines;
  uint64_t inner_for_body_split_min_lines;
  int64_t max_transfer_split_for_extent;
  uint64_t large_transfer_for_body_split_min_lines;
  int64_t max_large_transfer_for_body_split_extent;
  uint64_t inner_async_split_target_lines;
  uint64_t analysis_inner_async_split_target_lines;

  static SplitThresholds defaults();
  // Reads the fourteen keys in table order: the first missing one is the
  // ValueError "missing split threshold <key>", a non-integer value the
  // conversion TypeError, a map of another size "unknown split threshold";
  // negative line thresholds become 0. Errors come back as Host failures.
  static analyze::Result<SplitThresholds> parse(const tvm_ffi::Map& thresholds);
};

struct SplitThresholdRow {
  std::string_view name;
  int64_t default_value;
  uint64_t SplitThresholds::*line;   // a line threshold, or
  int64_t SplitThresholds::*extent;  // an extent limit
};
// The fourteen thresholds in their fixed order.
std::span<const SplitThresholdRow> split_threshold_rows();
// "_" + the name in ASCII upper case.
std::string split_threshold_key(std::string_view name);
// The defaults under their keys, in table order.
tvm_ffi::Map default_split_thresholds();

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_SPLIT_THRESHOLDS_H_
