// The analysis context of one export call: the parsed schema, a host
// arithmetic analyzer and the caches that analysis and emission share
// across the kernels of the call.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_CTX_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_CTX_H_

#include <memory>
#include <vector>

#include "ffi/map.h"
#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/node_text.h"
#include "frontend/analyze/layout/access_coordinates.h"
#include "frontend/analyze/layout/layout_info.h"
#include "frontend/analyze/tile_forms/proof_memo.h"
#include "frontend/decode/cache.h"
#include "frontend/schema.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze {

struct Ctx {
  const schema::Schema& schema;  // outlives the context
  tvm::analysis::Analyzer analyzer;
  // Inspected layouts by buffer variable (identity), filled by
  // inspect_layout.
  mutable IdMap<LayoutInfo> layouts;
  // The canonical form of each buffer variable's layout (by identity), made
  // by the host at the buffer's first mapped access in the call.
  mutable IdMap<tvm::vura::Layout> canonical_layouts;
  // The coordinates of each mapped buffer access (see access_coordinates.h).
  mutable AccessCoordinates access_coordinates;
  // Filled as analysis and emission ask; the cache guards itself.
  mutable decode::Cache ptx_cache;
  // The layout proofs the call has made (tile_forms/proof_memo.h), shared
  // by every analysis of the call, and which of their charges this
  // analysis has spent.
  std::shared_ptr<tile_forms::CallProofs> proofs;
  mutable std::vector<bool> proofs_charged;
  // The size-driven work of the call's kernels, and the net under their
  // lowering.
  mutable CallBudget budget;
  // The source-map texts of the call's nodes, the long ones kept by node.
  mutable NodeTexts node_texts;
  // Set for a compile that lowers each kernel once: the analysis leaves out
  // the lowering that lists a kernel's unsupported operations, and the
  // lowering that renders spends the call's budget in its place (nothing is
  // waived) and fails at the first of them. Such a compile is answered only
  // when it renders every kernel; any other outcome is computed again with
  // the flag clear.
  bool lowers_once = false;

  // A new host analyzer and empty caches; a Host failure when the host
  // cannot make the analyzer. `proofs`: the call's proofs made so far, when
  // the call analyses its kernels again.
  static Result<Ctx> new_(const schema::Schema& schema,
                          std::shared_ptr<tile_forms::CallProofs> proofs = nullptr);

  // The buffer's layout, inspected at its first request in the call and
  // then answered from the cache: later requests get that layout whatever
  // substitutions they pass. A failure is returned, never cached.
  Result<LayoutInfo> inspect_layout(const tvm::vura::BufferVar& buffer,
                                    const tvm_ffi::Map& substitutions) const;
  // The same, without a copy: the cached inspection lives as long as the
  // context.
  Result<const LayoutInfo*> inspected_layout(const tvm::vura::BufferVar& buffer,
                                             const tvm_ffi::Map& substitutions) const;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_CTX_H_
