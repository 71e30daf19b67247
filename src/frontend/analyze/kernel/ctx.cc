/*
 * Creates the call's context and answers layout requests through its cache. inspect_layout copies
 * what inspected_layout finds, so both share one lookup and one inspection per buffer.
 */
#include "frontend/analyze/kernel/ctx.h"

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout.h"

namespace frontend::analyze {

Result<Ctx> Ctx::new_(const schema::Schema& schema, std::shared_ptr<tile_forms::CallProofs> proofs) {
  Result<tvm::analysis::Analyzer> analyzer =
      catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  // A caller that passes no proofs gets an empty set, so the context's pointer is never null.
  if (!proofs) proofs = std::make_shared<tile_forms::CallProofs>();
  return Ctx{schema, std::move(analyzer).value(), IdMap<LayoutInfo>(), IdMap<tvm::vura::Layout>(),
             AccessCoordinates(), decode::Cache(), std::move(proofs), {}, {}, {}};
}

Result<LayoutInfo> Ctx::inspect_layout(const tvm::vura::BufferVar& buffer,
                                       const tvm_ffi::Map& substitutions) const {
  Result<const LayoutInfo*> inspected = inspected_layout(buffer, substitutions);
  if (!inspected.ok()) return std::move(inspected).failure();
  return *inspected.value();
}

Result<const LayoutInfo*> Ctx::inspected_layout(const tvm::vura::BufferVar& buffer,
                                                const tvm_ffi::Map& substitutions) const {
  const tvm_ffi::ObjectRef key = buffer_ref(buffer);
  // Only the buffer forms the key; the substitutions take part in the first successful inspection
  // alone.
  if (const LayoutInfo* cached = layouts.get(key)) return cached;
  Result<LayoutInfo> inspected = inspect_buffer_layout(schema, analyzer, budget, buffer, substitutions);
  if (!inspected.ok()) return std::move(inspected).failure();
  layouts.insert(key, std::move(inspected).value());
  // Read back from the map because the local result has been moved from and ends with this call.
  return layouts.get(key);
}

}  // namespace frontend::analyze
