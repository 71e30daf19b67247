// Buffer declarations. A view the memory plan placed inside a parameter's
// or an allocation's storage needs no code: its accesses are addressed
// through its plan. A view over a pointer known only at run time becomes a
// runtime-view binding, which `buffer_ref` hands out for the rest of the
// enclosing scope.
#include <string>
#include <utility>

#include "frontend/analyze/kernel/memory.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/emitter.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit {
namespace {

constexpr std::string_view kActive = "ctx.active_mask()";

// The item size of a pointer that came with none of the view's own:
// element-0 pointers of a storage and untyped or byte pointers.
bool needs_view_itemsize(const std::string& pointee, int64_t element_bytes) {
  return (pointee.empty() || pointee == "int8" || pointee == "uint8") && element_bytes != 1;
}

}  // namespace

Result<std::monostate> Emitter::emit_decl_buffer(const tvm::vura::DeclBuffer& decl) {
  const tvm::vura::BufferVar& buffer = decl->buffer;
  Result<const analyze::BufferPlan*> resolved = memory_plan->resolve(buffer);
  if (!resolved.ok()) return std::move(resolved).failure();
  const analyze::BufferPlan& plan = *resolved.value();
  if (!plan.data_pointer) return done();
  const std::string failure_prefix = "buffer:" + plan.name + ":";

  Result<RustValue> source = emit_expr(*plan.data_pointer);
  if (!source.ok()) return std::move(source).failure();
  const bool from_pointer = source.value().rust_type == "PhysicalPtr";
  Result<RustValue> pointer = source;
  if (!from_pointer) {
    if (!plan.accessed) return done();
    const std::string& type = source.value().rust_type;
    if (type == "u32") {
      pointer = emit_raw_shared_pointer(*this, *plan.data_pointer, std::move(source).value(), kActive);
    } else if (type == "u64") {
      pointer = emit_raw_address_pointer(*this, std::move(source).value(), kActive,
                                         "physical_ptr_from_view_addresses_u64");
    } else {
      return Failure::unsupported(failure_prefix + "integer data address lowered to " + type + ", expected u32 or u64");
    }
    if (!pointer.ok()) return std::move(pointer).failure();
  }
  const analyze::LayoutInfo& layout = plan.layout;
  if (!layout.physical_span) {
    return Failure::unsupported(failure_prefix + "pointer-derived view requires a static element count");
  }
  const std::string view = control_name("pointer_view");
  // Layout inspection has checked that the byte end of the view fits 64 bits.
  const int64_t element_bytes = layout.element_bytes;
  const std::string byte_offset = std::to_string(element_bytes * layout.static_elem_offset);
  const std::string byte_size = std::to_string(element_bytes * *layout.physical_span);
  const std::string itemsize = std::to_string(element_bytes) + "_usize";
  const std::string& p = pointer.value().code;
  std::string base = p;
  if (!from_pointer || needs_view_itemsize(pointer_pointee_dtype(decl->data).value_or(""), element_bytes)) {
    base += ".with_pointee_itemsize(" + itemsize + ")";
  }
  emit_line("let " + view + " = " + base + ".runtime_view(&physical, (" + p +
            ").pointer_space_for_mask(ctx.active_mask())?, " + byte_offset + "_usize, " + byte_size + "_usize, " +
            itemsize + ", &ctx, ctx.active_mask())?;");
  scoped_buffers.emplace_back(buffer, view);
  return done();
}

}  // namespace frontend::emit
