// The compile flags as the renderer receives them.
#ifndef TALVEX_FRONTEND_COMPILE_OPTIONS_H_
#define TALVEX_FRONTEND_COMPILE_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ffi/map.h"
#include "frontend/emit/core/split_thresholds.h"

namespace frontend {

struct CompileOptions {
  // Absent when the flag is missing, None or empty; "racecheck" selects the
  // race check of an analysis build, anything else the sync check.
  std::optional<std::string> analysis_checker;
  int64_t abi_version;
  emit::SplitThresholds split_thresholds;
  bool analysis_capable;

  // Reads "talvex_abi_version" (required), "analysis_checker",
  // "split_thresholds" (required) and "analysis_capable" (default false) in
  // that order; other keys are ignored. Throws the first error:
  // "missing talvex_abi_version flag", a version outside 0..=4294967295 (a
  // ValueError), "missing split_thresholds flag", the split thresholds' own
  // errors or a conversion TypeError.
  static CompileOptions parse(const tvm_ffi::Map& flags);
};

}  // namespace frontend

#endif  // TALVEX_FRONTEND_COMPILE_OPTIONS_H_
