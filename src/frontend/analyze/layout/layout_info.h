// The inspected layout of one buffer: its shape, element size, first
// element, physical axes and span, the canonical text of its layout, and,
// for tensor memory, its lane and column view. Made only by layout
// inspection (layout.h) and handed out through `Ctx::inspect_layout`.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_INFO_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_INFO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "tvm/ir/typed.h"

namespace frontend::analyze {

// One shape extent: a static value, or an integer expression (substituted
// and simplified).
using Extent = std::variant<int64_t, tvm::ir::PrimExpr>;

inline std::optional<int64_t> static_extent(const Extent& extent) {
  if (const int64_t* value = std::get_if<int64_t>(&extent)) return *value;
  return std::nullopt;
}

struct LayoutInfo {
  // Physical element slots the view covers from the layout's slot 0 (or
  // from its first element when its "m" base is runtime); bytes for packed
  // float4; the logical element count of a tensor-memory view. None for a
  // runtime shape under the default layout or in tensor memory.
  std::optional<int64_t> physical_span;
  // Tensor memory only: the static allocated column, the lanes (1..128)
  // and the column extent in elements of the view.
  std::optional<int64_t> tmem_allocated_addr;
  std::optional<int64_t> tmem_lane_span;
  std::optional<int64_t> tmem_column_span;
  // The column of element 0 in tensor memory (none when runtime); 0 for
  // every other buffer.
  std::optional<int64_t> tmem_column_base = 0;
  std::vector<Extent> shape;
  std::string dtype;
  std::string signature;
  // Physical axis names in byte order, always holding "m" (tensor memory:
  // exactly "TCol", "TLane").
  std::vector<std::string> axes;
  std::optional<std::vector<int64_t>> explicit_strides;
  int64_t element_bytes = 0;
  // Elements (packed float4: bytes) before the first element; 0 when the
  // offset is runtime.
  int64_t static_elem_offset = 0;
  std::optional<tvm::ir::PrimExpr> runtime_elem_offset;
  // The physical "m" coordinate of element 0 when it is not static.
  std::optional<tvm::ir::PrimExpr> runtime_m_base;
  // Packed float4: 1 when the view starts in the upper half of a byte.
  int64_t float4_odd_start = 0;
  std::optional<tvm::ir::PrimExpr> tmem_allocated_addr_expr;

  // element_bytes * (static_elem_offset + physical_span). Unsupported
  // "runtime-offset buffer cannot define a compile-time backing byte end"
  // with a runtime offset, "runtime-sized buffer cannot define a
  // compile-time backing byte end" without a span. Inspection has checked
  // that the product fits 64 bits.
  Result<int64_t> byte_end() const;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_INFO_H_
