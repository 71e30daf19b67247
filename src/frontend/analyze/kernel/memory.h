// The memory plan of one kernel: in which physical storage (a backing)
// every buffer lives, in which memory space, and how large each storage
// is. Buffers that name the same storage share one backing, owned by a
// buffer parameter or by one allocation; tensor-memory views share one
// tensor-memory backing; a view over any other pointer has no backing.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_MEMORY_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/layout/layout_info.h"
#include "frontend/analyze/layout/shapes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

// In this order (the order the spaces of one storage are sorted in).
enum class MemorySpace : uint8_t { kGlobal, kShared, kLocalScalar, kLocal, kTmem };

struct BackingPlan {
  std::string name;  // "backing_" + index
  size_t index;
  MemorySpace space;
  // Absent only for a parameter whose size is known at run time alone.
  std::optional<int64_t> capacity_bytes;
  std::optional<int64_t> alignment;
  std::optional<std::string> parameter_name;  // the owning buffer parameter
  std::optional<uint64_t> tmem_lanes;         // tensor memory: 128
  std::optional<uint64_t> tmem_columns;       // tensor memory: 1..512
};

struct BufferPlan {
  std::optional<size_t> backing;  // absent for a pointer-derived view
  LayoutInfo layout;
  std::string name;
  tvm::vura::BufferVar buffer;
  std::optional<tvm::ir::Expr> data_pointer;  // of a pointer-derived view
  bool parameter;
  // True for views of a backing; for a pointer-derived view, whether any
  // node of the kernel references it.
  bool accessed;
  MemorySpace space;

  // Whether the two views differ in declared layout, shape (a runtime
  // extent always differs), dtype, element size, signature, axes, strides
  // or float4 start; element offsets are not compared.
  static Result<bool> view_geometry_changed(const BufferPlan& first, const BufferPlan& second);
};

struct MemoryPlan {
  std::vector<BackingPlan> backings;
  std::vector<BufferPlan> buffers;

  // The plan of `buffer` (by identity); Unsupported "buffer:<name>:has no
  // declared physical view" when the plan has none.
  Result<const BufferPlan*> resolve(const tvm::vura::BufferVar& buffer) const;
};

// Unsupported "buffer:<name>:unsupported memory scope <quoted scope>" for a
// scope outside the table (exact, case-sensitive text).
Result<MemorySpace> space_of(std::string_view scope, std::string_view buffer_name);

// The buffers the nodes write, name as a region or project with
// "vura.buffer_data" (and, with `include_loads`, load), each once, in order
// of first reference.
Result<std::vector<tvm::vura::BufferVar>> referenced_buffers(const tvm_ffi::Array& nodes,
                                                             bool include_loads);

// The end of the buffer's byte range: static when the layout has a static
// span and offset, else element_bytes * (offset + element count) built
// through the host's operators.
Result<Scalar> buffer_byte_end_expression(const tvm::vura::BufferVar& buffer,
                                          const LayoutInfo& layout);

// Groups the kernel's buffers by storage, checks owners, spaces, pool
// capacities and alias bounds, and places tensor-memory views. The
// failures it makes itself are Unsupported (the driver lists them as
// reasons); a failure of what it calls is returned unchanged. Given
// `shapes`, a plan made always hands over there the shape context it read
// from the statements (ShapeExpressionContext::build of them).
Result<MemoryPlan> build_memory_plan(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                     const tvm_ffi::Array& statements, const tvm_ffi::Array& nodes,
                                     const BufferBindings& bindings,
                                     std::optional<ShapeExpressionContext>* shapes = nullptr);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_MEMORY_H_
