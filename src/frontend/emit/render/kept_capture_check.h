// The kept-capture check: a kernel lowered again at split caps 3, 4 and 16,
// with and without keeping declined captures in place, must give the same
// body and helpers at each cap.
//
// The library's own definition (in module.cc) checks nothing. The checking
// library (target talvex_frontend_check, which scripts/check_moves.sh
// builds) and a build configured with -DTALVEX_CHECK_MOVES=ON link
// kept_capture_check.cc, whose definition replaces it: slow, for checking
// the lowering, never for use.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_KEPT_CAPTURE_CHECK_H_
#define TALVEX_FRONTEND_EMIT_RENDER_KEPT_CAPTURE_CHECK_H_

#include <cstddef>
#include <string_view>

#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// `kept` and `body` are the call's own lowering of kernel `index` of
// `count`, made with `call_options`; `before` is what the call had spent before
// it. A difference raises the RuntimeError "kept captures changed at split
// cap N: ..."; the check's lowerings give back what they spent of the
// call's budget, and the call's net neither counts nor stops them. A call
// of the lowering-counts instrument (`call_options.lowering_counts` set) is
// not checked.
void check_kept_captures(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t index, size_t count,
                         const EmitOptions& call_options, const analyze::CallBudget::Spent& before,
                         const Emitter& kept, std::string_view body);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_KEPT_CAPTURE_CHECK_H_
