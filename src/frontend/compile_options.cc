/*
 * Turns the host's flag map into a CompileOptions value, stopping with a host exception at the
 * first flag that is missing or malformed. Lookups go through flag, whose empty optional means an
 * absent key; required_flag turns that case into a ValueError naming the key.
 */
#include "frontend/compile_options.h"

#include <cstdint>
#include <limits>
#include <string>

#include "ffi/error.h"
#include "ffi/string.h"
#include "frontend/analyze/base/failure.h"

namespace frontend {
namespace {

std::optional<tvm_ffi::Any> flag(const tvm_ffi::Map& flags, std::string_view key) {
  return flags.get(tvm_ffi::String(key));
}

tvm_ffi::Any required_flag(const tvm_ffi::Map& flags, std::string_view key) {
  std::optional<tvm_ffi::Any> value = flag(flags, key);
  if (!value) throw tvm_ffi::Error("ValueError", "missing " + std::string(key) + " flag");
  return *std::move(value);
}

// The generated module declares the version as a `u32` constant, which
// holds no other value.
int64_t checked_abi_version(const tvm_ffi::Any& value) {
  // Read as a signed 64-bit value so that out-of-range versions stay visible to the test below:
  // 4294967295 passes, while -1 and 4294967296 are refused.
  const int64_t version = value.as<int64_t>();
  if (version < 0 || version > int64_t{std::numeric_limits<uint32_t>::max()}) {
    throw tvm_ffi::Error("ValueError", "talvex_abi_version flag must be in 0..=4294967295, got " +
                                           std::to_string(version));
  }
  return version;
}

}  // namespace

CompileOptions CompileOptions::parse(const tvm_ffi::Map& flags) {
  // Value-initialised, so analysis_capable is already false if its flag is absent.
  CompileOptions options{};
  options.abi_version = checked_abi_version(required_flag(flags, "talvex_abi_version"));

  // None counts as absent, as the empty text does.
  std::optional<tvm_ffi::Any> checker = flag(flags, "analysis_checker");
  if (checker && !checker->is_none()) {
    tvm_ffi::String text = checker->as<tvm_ffi::String>();
    if (!text.empty()) options.analysis_checker = text.str();
  }

  auto thresholds = required_flag(flags, "split_thresholds").as<tvm_ffi::Map>();
  options.split_thresholds = analyze::value_or_raise(emit::SplitThresholds::parse(thresholds));

  // Only absence keeps the default here; a None that is present goes to the bool conversion,
  // unlike for analysis_checker.
  if (std::optional<tvm_ffi::Any> capable = flag(flags, "analysis_capable")) {
    options.analysis_capable = capable->as<bool>();
  }
  return options;
}

}  // namespace frontend
