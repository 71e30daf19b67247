/*
 * Looks up a shuffle mode's text in one constant table.
 */
#include "frontend/emit/ptx_warp.h"

namespace frontend::emit::ptx_warp {
namespace {

struct ShuffleMode {
  std::string_view mode, marker, source_mask;
};

constexpr ShuffleMode kShuffleModes[] = {
    {"up", "Up", "warp::shfl_source_mask_up"},
    {"down", "Down", "warp::shfl_source_mask_down"},
    {"bfly", "Butterfly", "warp::shfl_source_mask_bfly"},
    {"idx", "Index", "warp::shfl_source_mask_idx"},
};

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> shfl_mode(std::string_view mode) {
  for (const ShuffleMode& row : kShuffleModes) {
    // The match is exact and case-sensitive, so "Up" or an empty text finds no row. The returned
    // views point at string literals and never dangle.
    if (row.mode == mode) return std::pair{row.marker, row.source_mask};
  }
  return std::nullopt;
}

}  // namespace frontend::emit::ptx_warp
