// The rewriting of a buffer's tile layout through a pass's mutator: every
// iterator's extent and stride goes through the mutator, and a layout or
// iterator is rebuilt only when one of them comes back as another object.
// How a value is rewritten is the mutator type's `value_rewrite`: in the
// active run under the caller's kind, or in a mutation run of its own (which
// needs no active run and sees none of an enclosing run's variable remap).
#ifndef TALVEX_PASSES_FRAME_LAYOUT_REWRITE_H_
#define TALVEX_PASSES_FRAME_LAYOUT_REWRITE_H_

#include <cstdint>

#include "passes/frame/mutator.h"
#include "tvm/vura/layout.h"

namespace passes::frame {

// `layout` (null when absent) with the iterators of a "vura.TileLayout"
// rewritten, shard first, then replica, in order: null for null, the layout
// itself when it is of another kind or nothing changed, else a new layout
// from the host's constructor with the same offset map. The first error is
// thrown and no layout is built.
tvm_ffi::ObjectRef mutate_layout(Mutator& mutator, const tvm_ffi::ObjectRef& layout,
                                 uint32_t kind);

// One expression of a buffer's type or layout rewritten the mutator type's
// way (`value_rewrite`): `mutate` under `kind`, or a run of its own (which
// ignores `kind`). It must come back a primitive expression (the TypeError
// naming "TypedExpr<ir.PrimType>").
tvm::ir::PrimExpr rewrite_prim_expr(Mutator& mutator, const tvm::ir::PrimExpr& value,
                                    uint32_t kind);

// `iter` with its extent, then its stride, rewritten; each must come back a
// primitive expression (the TypeError naming "TypedExpr<ir.PrimType>"). The
// same iterator when both come back as the same objects, else a new one
// sharing the axis.
tvm::vura::Iter mutate_layout_iter(Mutator& mutator, uint32_t kind, tvm::vura::Iter iter);

}  // namespace passes::frame

#endif  // TALVEX_PASSES_FRAME_LAYOUT_REWRITE_H_
