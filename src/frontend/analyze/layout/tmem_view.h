// Tensor-memory views: a buffer in the "tmem" scopes is a view onto columns
// of tensor memory (128 lanes of 512 four-byte columns) whose tile layout
// maps elements to the axes "TLane" and "TCol" and which carries exactly one
// allocated address, its first column.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_TMEM_VIEW_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_TMEM_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/layout/layout_info.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze {

// "tmem" and every scope that begins with "tmem.".
bool is_tmem_scope(std::string_view scope);

// What layout inspection has gathered about a buffer when it decides the
// buffer's kind: `info` holds the shape, dtype, element size and offsets,
// the signature and the runtime "m" base.
struct LayoutDraft {
  std::string name;
  LayoutInfo info;
  bool packed_float4 = false;
  std::optional<int64_t> count;  // the logical element count of a static shape
  tvm::vura::Layout layout;      // declared or default
  tvm::vura::Layout canonical;
  AxisCoordinates coordinates;  // of element 0, sorted by axis name
  std::vector<std::string> axis_names;
};

// The view's LayoutInfo: the allocated address, lane span, column span and
// column base checked and recorded, axes "TCol" and "TLane".
Result<LayoutInfo> inspect_tmem(const tvm::analysis::Analyzer& analyzer,
                                const tvm::vura::BufferVar& buffer, LayoutDraft draft);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_TMEM_VIEW_H_
