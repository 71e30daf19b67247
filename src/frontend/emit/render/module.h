// Rendering the generated module of the analysed kernels.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_MODULE_H_
#define TALVEX_FRONTEND_EMIT_RENDER_MODULE_H_

#include <span>
#include <string>
#include <vector>

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/compile_options.h"
#include "frontend/emit/render/kernel_item.h"

namespace frontend::emit {

// The source text of the module of `plans` (in kernel order), called only
// when every kernel is supported. The failures of building, lowering and
// rendering a kernel are returned; a module that would name the engine
// outside its import block is a raised ValueError.
// `lowering_counts`, when given, receives how many times each statement
// was lowered.
analyze::Result<support::LargeString> emit_rust_module(const analyze::Ctx& ctx,
                                              std::span<const analyze::KernelPlan> plans,
                                              const CompileOptions& options,
                                              analyze::IdMap<uint64_t>* lowering_counts = nullptr);

// The module text of rendered kernel items: the kernel and phase templates
// filled per item, the module template filled and cut to the build's
// entry points. Split-helper modules that need the module around them
// assemble through here.
support::LargeString assemble_module(std::vector<KernelItem> items, const CompileOptions& options);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_MODULE_H_
