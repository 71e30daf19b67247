// Analysis of one kernel into its `KernelPlan`: what the compile and analyze
// drivers, the manifest and the renderer take from each kernel.
#ifndef TALVEX_FRONTEND_ANALYZE_FRONTEND_H_
#define TALVEX_FRONTEND_ANALYZE_FRONTEND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/object.h"
#include "frontend/analyze/ctx.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

struct KernelPlan {
  // The kernel's merged list of unsupported constructs is empty.
  bool supported = false;
  // The kernel facts object: "buffers", "name", "pointers",
  // "requires_implicit_tmem", "scalars", "semantic_requirements",
  // "source_map", "structural_hash", "tensor_maps", "topology",
  // "unsupported", "uses_dynamic_tmem_lifecycle".
  nlohmann::json facts;
  // post_order_nodes of the body: node n is "op#" + n.
  std::vector<tvm_ffi::ObjectRef> nodes;
};

// The plan of one kernel against the context shared by all kernels of the
// call. A function without a body is the Host ValueError "PrimFunc has no
// body".
Result<KernelPlan> analyze_primfunc(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func);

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

#endif  // TALVEX_FRONTEND_ANALYZE_FRONTEND_H_
