// What a buffer's layout makes of one access: the layout is applied to the
// logical indices and gives one coordinate per physical axis. The axis "m"
// is the element's place in storage; the owner axes ("laneid", "wid_in_wg",
// "tid_in_wg") say which lane, warp or thread of the warpgroup holds it.
// These build host expressions only; buffer_access.h turns them into
// generated code.
#ifndef TALVEX_FRONTEND_EMIT_CORE_LAYOUT_H_
#define TALVEX_FRONTEND_EMIT_CORE_LAYOUT_H_

#include <cstddef>
#include <optional>
#include <span>

#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// Unsupported "buffer:<name>:expected <rank> indices, got <count>".
std::optional<Failure> check_index_count(const Emitter& e, const tvm::vura::BufferVar& buffer, size_t count);
// The buffer's layout (declared or default) applied to the indices, by
// axis name in byte order; kept for the rest of the call.
Result<const analyze::AxisCoordinates*> mapped_axes(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                             std::span<const tvm::ir::Expr> indices);
// The element's offset in storage: the sum of index * stride for a buffer
// with static strides, else the "m" coordinate (int32 0 without one) plus
// the packed-float4 half; a runtime element offset is added last.
Result<tvm::ir::PrimExpr> physical_element_offset(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                                  std::span<const tvm::ir::Expr> indices);
// The owner-axis coordinates of the access, in axis-name order.
Result<analyze::AxisCoordinates> physical_owner_coordinates(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                                            std::span<const tvm::ir::Expr> indices);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_LAYOUT_H_
