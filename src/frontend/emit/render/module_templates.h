// The fixed texts the generated module is filled from: the module itself,
// one block per kernel and phase, and the three functions of each kernel.
// Placeholders are "__TALVEX_" + a key in upper case + "__" (see `fill`).
#ifndef TALVEX_FRONTEND_EMIT_RENDER_MODULE_TEMPLATES_H_
#define TALVEX_FRONTEND_EMIT_RENDER_MODULE_TEMPLATES_H_

#include <string_view>

namespace frontend::emit::templates {

extern const std::string_view kModule;
extern const std::string_view kRunPhase;
extern const std::string_view kSynccheckPhase;
extern const std::string_view kRacecheckPhase;
extern const std::string_view kPrepareFunction;
extern const std::string_view kWarpFunction;
extern const std::string_view kExecuteFunction;

// The one block through which the module names the engine.
extern const std::string_view kEngineImports;

}  // namespace frontend::emit::templates

#endif  // TALVEX_FRONTEND_EMIT_RENDER_MODULE_TEMPLATES_H_
