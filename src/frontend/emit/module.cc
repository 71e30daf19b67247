#include "frontend/emit/module.h"

namespace frontend::emit {

// The module templates and kernel lowering are not built yet: a compile
// that reaches rendering reports that instead of returning no source.
analyze::Result<std::string> emit_rust_module(const analyze::Ctx& /*ctx*/,
                                              std::span<const analyze::KernelPlan> /*plans*/,
                                              const CompileOptions& /*options*/) {
  return analyze::Failure::unsupported("generated module rendering is not built yet",
                                       {"module rendering"});
}

}  // namespace frontend::emit
