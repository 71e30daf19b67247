/*
 * Keeps one table of threshold names, defaults and target fields, and works from it for the
 * built-in defaults, the reading of a host map and the map of defaults. Both ways of filling a
 * SplitThresholds start from a zeroed struct and write through the table's member pointers, so a
 * field without a row would stay 0.
 */
#include "frontend/emit/core/split_thresholds.h"

#include <iterator>
#include <vector>

#include "ffi/error.h"
#include "ffi/string.h"

namespace frontend::emit {
namespace {

using S = SplitThresholds;

// Each row sets exactly one of the two member pointers, and store() picks the field by which one
// is not null. The row order also decides which missing key parse() reports first.
constexpr SplitThresholdRow kRows[] = {
    {"root_uniform_if_split_min_lines", 1024, &S::root_uniform_if_split_min_lines, nullptr},
    {"root_sync_split_min_lines", 384, &S::root_sync_split_min_lines, nullptr},
    {"root_sync_split_target_lines", 512, &S::root_sync_split_target_lines, nullptr},
    {"root_async_split_min_lines", 384, &S::root_async_split_min_lines, nullptr},
    {"root_async_split_target_lines", 512, &S::root_async_split_target_lines, nullptr},
    {"inner_uniform_if_split_min_lines", 768, &S::inner_uniform_if_split_min_lines, nullptr},
    {"inner_async_split_min_lines", 384, &S::inner_async_split_min_lines, nullptr},
    {"inner_varying_if_split_min_lines", 64, &S::inner_varying_if_split_min_lines, nullptr},
    {"inner_for_body_split_min_lines", 128, &S::inner_for_body_split_min_lines, nullptr},
    {"max_transfer_split_for_extent", 4, nullptr, &S::max_transfer_split_for_extent},
    {"large_transfer_for_body_split_min_lines", 2048, &S::large_transfer_for_body_split_min_lines, nullptr},
    {"max_large_transfer_for_body_split_extent", 128, nullptr, &S::max_large_transfer_for_body_split_extent},
    {"inner_async_split_target_lines", 64, &S::inner_async_split_target_lines, nullptr},
    {"analysis_inner_async_split_target_lines", 64, &S::analysis_inner_async_split_target_lines, nullptr},
};
static_assert(std::size(kRows) == 14);

void store(SplitThresholds& out, const SplitThresholdRow& row, int64_t value) {
  if (row.line != nullptr) {
    // Clamped before the cast: -1 cast directly would become the largest uint64_t, a threshold no
    // line count meets, while 0 is met by every count.
    out.*row.line = value < 0 ? 0 : static_cast<uint64_t>(value);
  } else {
    out.*row.extent = value;
  }
}

}  // namespace

std::span<const SplitThresholdRow> split_threshold_rows() { return kRows; }

std::string split_threshold_key(std::string_view name) {
  std::string key = "_";
  // Only a to z are shifted, whatever the locale; "root_sync_split_min_lines" becomes
  // "_ROOT_SYNC_SPLIT_MIN_LINES".
  for (char c : name) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

SplitThresholds SplitThresholds::defaults() {
  SplitThresholds out{};
  for (const SplitThresholdRow& row : kRows) store(out, row, row.default_value);
  return out;
}

analyze::Result<SplitThresholds> SplitThresholds::parse(const tvm_ffi::Map& thresholds) {
  return analyze::catch_host([&] {
    SplitThresholds out{};
    for (const SplitThresholdRow& row : kRows) {
      std::string key = split_threshold_key(row.name);
      std::optional<tvm_ffi::Any> value = thresholds.get(tvm_ffi::String(key));
      if (!value) throw tvm_ffi::Error("ValueError", "missing split threshold " + key);
      store(out, row, value->as<int64_t>());
    }
    // By now every row's key has been found and the keys differ, so another size means the map
    // holds extra keys. Checking this after the loop lets a missing key be reported before an
    // unknown one.
    if (thresholds.size() != static_cast<int64_t>(std::size(kRows))) {
      throw tvm_ffi::Error("ValueError", "unknown split threshold");
    }
    return out;
  });
}

tvm_ffi::Map default_split_thresholds() {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (const SplitThresholdRow& row : kRows) {
    entries.emplace_back(tvm_ffi::Any(tvm_ffi::String(split_threshold_key(row.name))),
                         tvm_ffi::Any(row.default_value));
  }
  return tvm_ffi::Map::from(entries);
}

}  // namespace frontend::emit
