// Buffer layout inspection: every buffer a kernel declares, allocates or
// receives is inspected once into a LayoutInfo from its buffer type and its
// declared (or default) layout. Buffers the engine cannot address are
// refused with a message that begins "buffer:" and the buffer's name.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_H_

#include "ffi/map.h"
#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/layout/layout_info.h"
#include "frontend/schema.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze {

// The declared layout, or the default one: a tile layout of one iterator
// over "m" with stride 1 and the product of the shape as its extent.
Result<tvm::vura::Layout> buffer_layout(const tvm::vura::BufferVar& buffer);

// Reached through `Ctx::inspect_layout`, which caches the answer per
// buffer. `substitutions` (the kernel's Bind definitions) are applied to
// the shape extents only; `analyzer` only simplifies; a partial layout
// atom evaluated element by element is spent from `budget`.
Result<LayoutInfo> inspect_buffer_layout(const schema::Schema& schema,
                                         const tvm::analysis::Analyzer& analyzer, CallBudget& budget,
                                         const tvm::vura::BufferVar& buffer,
                                         const tvm_ffi::Map& substitutions);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_H_
