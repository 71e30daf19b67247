// The one entry of tile-form analysis: a tile primitive call resolved by
// the resolver of its op kind, or refused.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RESOLVE_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RESOLVE_H_

#include "ffi/object.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms {

// Host ValueError "resolve_tile_call expects a TilePrimitiveCall" for any
// other node; Unsupported "TilePrimitiveCall(<op>, scope=<scope>):
// unregistered tile operation" for an op outside the modelled kinds.
Result<ParsedTileCall> resolve_tile_call(const Ctx& ctx, const tvm_ffi::ObjectRef& node);

}  // namespace frontend::analyze::tile_forms

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RESOLVE_H_
