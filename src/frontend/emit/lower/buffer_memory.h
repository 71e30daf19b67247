// Buffer element reads and writes of generated warp code: loads (scalar,
// decoded storage formats, packed float4 and the two contiguous vector
// forms), stores, and the vector-shaped expressions around them (a load
// used as a value, a lane of a packed vector, a packed vector built from
// scalars).
#ifndef TALVEX_FRONTEND_EMIT_LOWER_BUFFER_MEMORY_H_
#define TALVEX_FRONTEND_EMIT_LOWER_BUFFER_MEMORY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/analyze/kernel/memory.h"
#include "frontend/emit/core/emitter.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit {

// How a load of one dtype from one memory space is written.
struct WarpLoadPlan {
  enum class Kind { kElement, kPackedFloat4, kTmem };
  Kind kind;
  std::optional<std::string_view> decode;  // the per-lane bits-to-f32 helper
};
// Unsupported "float4 TMEM scalar loads are not implemented" for float4 in
// tensor memory.
Result<WarpLoadPlan> warp_load_plan(std::string_view dtype, analyze::MemorySpace space);

struct BufferLoadOptions {
  std::optional<std::string> mask{};           // the lanes that load; the active lanes when absent
  std::optional<std::string> register_mask{};  // applies only to a buffer in registers
  bool zero_fill = false;                      // zero-filled padding reads
  std::optional<std::string> result_dtype{};   // "float32x4" or "uint32x2" for a vector load
  std::optional<tvm_ffi::ObjectRef> source_node{};  // whose op id is the site
  std::optional<uint64_t> source_op_id{};
};
// The element at `indices` as every loading lane sees it: varying, a mask
// for "bool", "F32x4" or "u64" for the vector forms.
Result<RustValue> emit_buffer_load(Emitter& e, const tvm::vura::BufferVar& buffer,
                                   std::span<const tvm::ir::Expr> indices, const BufferLoadOptions& options);
// One store line for the active lanes that own the element, after the
// write is recorded.
Done emit_store(Emitter& e, const tvm::vura::BufferStore& store);

// A load used as a value, routed by the emitter's nested load site.
Result<RustValue> emit_buffer_load_expr(Emitter& e, const tvm::ir::TensorLoad& load);
// A lane of a packed vector, or a packed vector built from scalars.
Result<RustValue> emit_vector_extract(Emitter& e, const tvm::prim::Shuffle& shuffle);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_LOWER_BUFFER_MEMORY_H_
