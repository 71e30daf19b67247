// Storage rewriting ("vura.StorageRewrite") plans where a function's
// allocations live so that buffers whose lifetimes do not overlap share
// storage, and moves the body onto that plan. It runs late in a GPU
// pipeline, after buffers are flattened and loops vectorized, and decides
// the kernel's shared-memory footprint. The pass context's
// "vura.merge_static_smem" turns reuse of dead allocations off (tagged
// storages are still merged). It ends with pointer re-typing, which gives
// the merged storages the vector types their accesses use.
#include "passes/storage/storage_rewrite.h"

#include <optional>
#include <utility>
#include <vector>

#include "passes/storage/pointer_value_type_rewrite.h"
#include "passes/storage/storage_plan.h"
#include "tvm/target/target.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::storage {
namespace {

using tvm::vura::stmt::PrimFunc;

// Vulkan and WebGPU share storage only between buffers of one element type.
bool needs_exact_types(const PrimFunc& func) {
  std::optional<tvm_ffi::Any> attr = func->attrs->dict.get(tvm_ffi::String("target"));
  if (!attr) return false;
  auto target = tvm_ffi::convert<tvm::target::Target>(attr->view());
  // A target without a kind is no Vulkan or WebGPU target.
  std::optional<tvm_ffi::Any> kind = target.export_().get(tvm_ffi::String("kind"));
  if (!kind) return false;
  std::optional<tvm_ffi::String> name = tvm_ffi::try_convert<tvm_ffi::String>(kind->view());
  return name && (*name == "vulkan" || *name == "webgpu");
}

}  // namespace

PrimFunc storage_rewrite_with_reuse(PrimFunc func, bool reuse) {
  const bool exact_types = needs_exact_types(func);
  BufferRoots roots;
  for (int64_t i = 0; i < func->params.size(); ++i) {
    if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(tvm_ffi::AnyView(func->params[i]))) {
      roots.set(*buffer, *buffer);
    }
  }
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  StoragePlan plan = StoragePlan::build(analyze_storage(body, std::move(roots)), reuse, exact_types);
  std::vector<vura::Stmt> stmts;
  for (const PlannedStorage& entry : plan.entries) {
    if (!entry.attach_scope && !entry.after_bind) stmts.push_back(entry.allocation);
  }
  vura::Stmt rewritten = rewrite_onto_plan(body, plan);
  if (!stmts.empty()) {
    stmts.push_back(std::move(rewritten));
    rewritten = vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
  }
  return pointer_value_type_rewrite_with_options(
      tvm::transform::utils::with_prim_func_body(func, std::move(rewritten)), kStorageRewriteRetypeOptions);
}

PrimFunc storage_rewrite_prim_func(PrimFunc func) {
  return storage_rewrite_with_reuse(std::move(func), true);
}

tvm::transform::Pass storage_rewrite_pass() {
  return tvm::transform::create_prim_func_pass_with_context(
      "vura.StorageRewrite", [](PrimFunc func, tvm::transform::PassContext ctx) {
        std::optional<tvm_ffi::Any> merge =
            ctx.config().get(tvm_ffi::String("vura.merge_static_smem"));
        const bool merge_static = merge && tvm_ffi::convert<bool>(merge->view());
        return storage_rewrite_with_reuse(std::move(func), !merge_static);
      });
}

}  // namespace passes::storage
