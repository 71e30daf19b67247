// The PTX warp collectives: active mask, election, match, movmatrix,
// reductions, shuffles and votes, each one warp-level engine call.
#ifndef TALVEX_FRONTEND_EMIT_PTX_WARP_H_
#define TALVEX_FRONTEND_EMIT_PTX_WARP_H_

#include <optional>
#include <string_view>
#include <utility>

namespace frontend::emit::ptx_warp {

// (engine mode marker, source-mask function) of a shuffle mode: "up",
// "down", "bfly" or "idx"; none for any other text.
std::optional<std::pair<std::string_view, std::string_view>> shfl_mode(std::string_view mode);

}  // namespace frontend::emit::ptx_warp

#endif  // TALVEX_FRONTEND_EMIT_PTX_WARP_H_
