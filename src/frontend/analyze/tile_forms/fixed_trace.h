// Whether the dynamic operands of a kernel's asynchronous tile calls hold a
// call the engine cannot evaluate on its own; the module renderer lets the
// fixed-trace synccheck replay a kernel only when none does.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_FIXED_TRACE_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_FIXED_TRACE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "frontend/analyze/base/op_ids.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms {

// Scans the copy_async "mbar", "cta_mask" and "remote_cta_id" values and
// the gemm_async region minimums and expression scalars. A call is known
// when it projects a buffer's data, is a key of `known_calls`, or is a pure
// address form whose signature check accepts it; an unsupported verdict of
// that check only marks the call unknown, any other failure is returned.
Result<bool> fixed_trace_has_unknown_call(const Ctx& ctx, const OpIds& known_calls,
                                          const TileCalls& tile_calls);

}  // namespace frontend::analyze::tile_forms

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_FIXED_TRACE_H_
