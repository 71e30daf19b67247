// Rendering the generated module of the analysed kernels.
#ifndef TALVEX_FRONTEND_EMIT_MODULE_H_
#define TALVEX_FRONTEND_EMIT_MODULE_H_

#include <span>
#include <string>

#include "frontend/analyze/ctx.h"
#include "frontend/analyze/frontend.h"
#include "frontend/compile_options.h"

namespace frontend::emit {

// The source text of the module of `plans` (in kernel order), called only
// when every kernel is supported.
analyze::Result<std::string> emit_rust_module(const analyze::Ctx& ctx,
                                              std::span<const analyze::KernelPlan> plans,
                                              const CompileOptions& options);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_MODULE_H_
