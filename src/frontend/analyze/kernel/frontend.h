// Analysis of one kernel into its `KernelPlan`: what the compile and analyze
// drivers, the manifest and the renderer take from each kernel.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_FRONTEND_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_FRONTEND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/object.h"
#include "ffi/array.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/kernel/parameters.h"
#include "frontend/analyze/base/source_map.h"
#include "frontend/analyze/tile_forms/records.h"
#include "frontend/analyze/kernel/topology.h"
#include "frontend/emit/core/family_states.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

// The analysis of one kernel. Created complete by `analyze_primfunc` and
// read-only afterwards (the buffer bindings' memo of storage keys grows).
struct KernelPlan {
  explicit KernelPlan(tvm::vura::stmt::PrimFunc func) : func(std::move(func)) {}

  tvm::vura::stmt::PrimFunc func;
  // The kernel facts object: "buffers", "name", "pointers",
  // "requires_implicit_tmem", "scalars", "semantic_requirements",
  // "structural_hash", "tensor_maps", "topology", "unsupported",
  // "uses_dynamic_tmem_lifecycle"; the manifest adds "source_map" from
  // `source_map`.
  nlohmann::json facts;
  std::optional<SourceMap> source_map;
  tvm_ffi::Array statements;  // walk_statements of the body
  // post_order_nodes of the body: node n is "op#" + n, its op id.
  tvm_ffi::Array nodes;
  // Over the entries of `nodes`: the resolved form of each tile call.
  tile_forms::TileCalls tile_calls;
  BufferBindings buffer_bindings;
  // Both absent when either ended with an unsupported failure.
  std::optional<MemoryPlan> memory;
  std::optional<ExpressionBindings> expressions;
  // The unsupported failure (message, messages) of the memory plan or the
  // Bind definitions, which leaves the plan without either.
  std::optional<std::pair<std::string, std::vector<std::string>>> memory_failure;
  std::string name;
  std::vector<std::string> buffer_names;  // the buffer parameters, in order
  std::vector<ParameterSpec> scalar_params;
  std::vector<ParameterSpec> pointer_params;  // pointers to a primitive other than "handle"
  std::vector<emit::raw_tma::TensorMapParameter> tensor_map_params;
  std::vector<nlohmann::json> implicit_tensor_maps;
  LaunchTopology topology{};
  int64_t min_blocks_per_sm = 1;
  // The facts' "unsupported" list is empty after diagnostic collection.
  bool supported = false;
  bool requires_tensor_map_registry = false;
  // The kernel uses tensor memory but its memory plan has no backing there.
  bool requires_implicit_tmem = false;
  bool uses_dynamic_tmem_lifecycle = false;  // allocates tensor memory itself
  bool uses_readonly_proxy = false;
};

// The plan of one kernel against the context shared by all kernels of the
// call. Unsupported constructs become the facts' "unsupported" texts; a
// failure means the kernel has no plan. A function without a body is the
// Host RuntimeError "PrimFunc has no body".
// `refused`: the reason the call refuses the kernel before its lowering is
// tried (what sharing adds to its text), without its "op#N:".
Result<KernelPlan> analyze_primfunc(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                    std::optional<std::string> refused = std::nullopt);

// The plan analyze_primfunc makes of `func` when `planned` is the plan of
// an earlier kernel of the call with the same body, parameters and
// attributes but its name, supported, whose analysis asked the budget for
// nothing (see SharedBodies): `planned` with this kernel's name, hash and
// node list, and its name checked as a fact.
Result<KernelPlan> analyze_primfunc_as(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                       const KernelPlan& planned);

// The function attribute "global_symbol" when it is a string, else "main".
std::string kernel_name(const tvm::vura::stmt::PrimFunc& func);
// The function attribute "vura.cuda_arch"; none without it, NotCovered
// "vura.cuda_arch attribute is not a string" for a value of another kind.
Result<std::optional<std::string>> cuda_arch(const tvm::vura::stmt::PrimFunc& func);
// The host's "ffi.StructuralHash" of the function (free variables not
// mapped), as the unsigned number the host's 64 bits spell.
Result<uint64_t> structural_hash(const tvm::vura::stmt::PrimFunc& func);

// A buffer of one of the schema's buffer dtypes, or an opaque handle kept
// in a register: dtype "handle", a register scope and the shape [1].
bool is_supported_buffer_dtype(const Ctx& ctx, const tvm::vura::BufferVar& buffer);

// An Unmodeled failure without a span takes the node's span (when it has a
// renderable one); every other failure is returned unchanged.
Failure with_node_span(Failure failure, const tvm_ffi::ObjectRef& node);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_FRONTEND_H_
