// The statements of a kernel's prepare function: parameters taken from the
// host's inputs, the kernel's memory allocated on the engine, and the
// runtime buffers every warp of the kernel shares. Each section appends to
// one `KernelSetup`; kernel rendering puts them in order.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SETUP_H_
#define TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SETUP_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/persistent_id_map.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

struct KernelSetup {
  std::vector<std::string> lines;    // statements; one entry may span several lines
  std::vector<std::string> statics;  // the kernel's static tables
  // Scalar and shape variables as prepare-function locals.
  analyze::PersistentIdMap<RustValue> host_bindings;
  int64_t shared_backing_bytes = 0;  // the CTA shared block
  int64_t tmem_columns = 512;
};

// Scalars, pointers, shape extents and their checks, derived shape
// integers, tensor maps and the tensor-map registry.
Done parameter_setup(Emitter& e, KernelSetup& setup);
// Architecture constants, backings, runtime buffers, the persistent buffer
// list, raw address candidates and descriptor domains.
Done memory_setup(Emitter& e, KernelSetup& setup);

// Bytes from a runtime-shifted shared view's static start to the end of the
// nearest statically placed view it was declared over.
Result<int64_t> dynamic_layout_view_byte_len(const Emitter& e, const tvm::vura::BufferVar& buffer);

// Appends the statements that compute the host integer `expr` and bind it
// as `name` of `target` through a checked conversion whose error names
// `label`.
Done append_converted_host_integer(Emitter& e, KernelSetup& setup, std::string_view name,
                                   const tvm::ir::Expr& expr, std::string_view label, std::string_view target);

// The statements that compute the integers of the implicit record of
// `code`'s map from the scalar arguments and bind `code.handle` to the map
// the engine extracts or builds from them. Unsupported when the record is
// missing, has no string dtype, or its base or integers do not resolve;
// integer statements appended before a dtype refusal stay.
Done implicit_tensor_map_setup(Emitter& e, KernelSetup& setup, const raw_tma::TensorMapCode& code);

// "select_runtime_buffers(&persistent_buffers, &[<i>_usize, ...])".
std::string address_candidate_setup(std::span<const uint64_t> storage_indices);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SETUP_H_
