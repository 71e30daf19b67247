// One analysed and lowered kernel turned into its `KernelItem`: the setup of
// its prepare function, its buffers struct, its finished body and split
// helpers, its function names and the facts of its phase blocks.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_RENDER_KERNEL_H_
#define TALVEX_FRONTEND_EMIT_RENDER_RENDER_KERNEL_H_

#include <cstddef>
#include <optional>
#include <string>

#include "frontend/compile_options.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/render/kernel_item.h"
#include "support/large_block.h"

namespace frontend::emit {

// "RaceCheckWarpEngine" for the checker "racecheck" (whatever the build),
// else "SyncCheckWarpEngine" in an analysis build, "TalVexWarpEngine" in a
// numeric one.
std::string warp_engine_type(const std::optional<std::string>& analysis_checker, bool analysis_capable);

// Kernel `index` of `count`, after `Emitter::emit` gave `body`. Writes no
// line into the emitter.
Result<KernelItem> render_kernel(Emitter& e, size_t index, size_t count, support::LargeString body,
                                 const CompileOptions& options);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_RENDER_KERNEL_H_
