/*
 * Holds the lookups and comparisons that the memory planner and users of a finished plan share.
 * Scope text is turned into a memory space, a node list into the distinct buffers it references,
 * and a layout into the end of its byte range, as a number where possible and as a host expression
 * otherwise. A finished plan is searched by buffer identity, and two of its views can be compared
 * by geometry. None of these functions keeps state between calls.
 */
#include "frontend/analyze/kernel/memory.h"

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/tmem_view.h"
#include "frontend/decode/decoded.h"
#include "frontend/quote.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

struct ScopeRow {
  std::string_view scope;
  MemorySpace space;
};
constexpr ScopeRow kScopeSpaces[] = {
    {"param", MemorySpace::kGlobal},
    {"global", MemorySpace::kGlobal},
    {"shared", MemorySpace::kShared},
    {"shared.dyn", MemorySpace::kShared},
    {"local_scalar", MemorySpace::kLocalScalar},
    {"local", MemorySpace::kLocal},
    {"reg", MemorySpace::kLocal},
    {"register", MemorySpace::kLocal},
};

// The buffer a node of the kinds that reference one names directly.
std::optional<tvm::vura::BufferVar> named_buffer(tvm_ffi::AnyView node, bool include_loads) {
  // The kind test has to come before each cast, since reinterpret_cast checks nothing itself.
  const int32_t kind = node.type_index();
  if (tvm::ir::is_kind(kind, Kind::BufferStore)) {
    return reinterpret_cast<const tvm::vura::BufferStoreObj*>(node.object())->buffer;
  }
  if (tvm::ir::is_kind(kind, Kind::TensorRegion)) {
    return as_buffer(reinterpret_cast<const tvm::ir::TensorRegionObj*>(node.object())->buffer);
  }
  if (include_loads && tvm::ir::is_kind(kind, Kind::TensorLoad)) {
    return as_buffer(reinterpret_cast<const tvm::ir::TensorLoadObj*>(node.object())->buffer);
  }
  return std::nullopt;
}

// An extent without a static value never matches, not even itself: shapes (4, n) and (4, n) with
// the same n count as different. Ranks must agree too.
bool same_extents(const std::vector<Extent>& a, const std::vector<Extent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    std::optional<int64_t> x = static_extent(a[i]), y = static_extent(b[i]);
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

}  // namespace

Result<MemorySpace> space_of(std::string_view scope, std::string_view buffer_name) {
  for (const ScopeRow& row : kScopeSpaces) {
    if (row.scope == scope) return row.space;
  }
  // Tensor memory has no row in the table, so its scopes are recognised here, before the text is
  // given up as unsupported.
  if (is_tmem_scope(scope)) return MemorySpace::kTmem;
  return buffer_failure(buffer_name, ":unsupported memory scope " + frontend::quoted(scope));
}

Result<std::vector<tvm::vura::BufferVar>> referenced_buffers(const tvm_ffi::Array& nodes,
                                                             bool include_loads) {
  std::vector<tvm::vura::BufferVar> buffers;
  IdSet seen;
  for (const tvm_ffi::AnyView node : nodes) {
    std::optional<tvm::vura::BufferVar> buffer = named_buffer(node, include_loads);
    // Only a call projects a buffer's data.
    if (!buffer && tvm::ir::is_kind(node.type_index(), tvm::ir::Kind::Call)) {
      Result<std::optional<tvm::vura::BufferVar>> projected =
          decode::projected_buffer(tvm_ffi::ObjectRef::borrow(node.object()));
      if (!projected.ok()) return std::move(projected).failure();
      buffer = projected.value();
    }
    if (buffer && seen.add(*buffer)) buffers.push_back(*buffer);
  }
  return buffers;
}

// The expression is built when the span or the offset is known at run time alone. For shape (n,
// 8), static offset 2 and 4-byte elements, count grows from 1 to 1 * n * 8 and the result is (2 +
// 1 * n * 8) * 4. With a static span and a runtime offset the shape is not read, and the span
// serves as the count.
Result<Scalar> buffer_byte_end_expression(const tvm::vura::BufferVar& buffer,
                                          const LayoutInfo& layout) {
  if (layout.physical_span && !layout.runtime_elem_offset) {
    Result<int64_t> end = layout.byte_end();
    if (!end.ok()) return std::move(end).failure();
    return Scalar(end.value());
  }
  tvm_ffi::Any count;
  if (layout.physical_span) {
    count = tvm_ffi::Any(*layout.physical_span);
  } else {
    count = tvm_ffi::Any(int64_t{1});
    const auto& shape = buffer.ty_in_place().shape;
    for (int64_t i = 0; i < shape.size(); ++i) {
      Result<tvm::ir::PrimExpr> product = op_binary("_OpMul", std::move(count), tvm_ffi::Any(shape[i]));
      if (!product.ok()) return std::move(product).failure();
      count = tvm_ffi::Any(std::move(product).value());
    }
    Result<tvm::ir::PrimExpr> converted = prim(count.as<tvm_ffi::ObjectRef>());
    if (!converted.ok()) return std::move(converted).failure();
  }
  tvm_ffi::Any offset = layout.runtime_elem_offset ? tvm_ffi::Any(*layout.runtime_elem_offset)
                                                   : tvm_ffi::Any(layout.static_elem_offset);
  Result<tvm::ir::PrimExpr> elements = op_binary("_OpAdd", std::move(offset), std::move(count));
  if (!elements.ok()) return std::move(elements).failure();
  Result<tvm::ir::PrimExpr> bytes =
      op_binary("_OpMul", tvm_ffi::Any(elements.value()), tvm_ffi::Any(layout.element_bytes));
  if (!bytes.ok()) return std::move(bytes).failure();
  return Scalar(std::move(bytes).value());
}

// The pointer leads into this plan's own vector, so it is valid only while the plan lives and its
// buffers are not changed.
Result<const BufferPlan*> MemoryPlan::resolve(const tvm::vura::BufferVar& buffer) const {
  for (const BufferPlan& plan : buffers) {
    if (same(plan.buffer, buffer)) return &plan;
  }
  return buffer_failure(buffer_name(buffer), ":has no declared physical view");
}

Result<bool> BufferPlan::view_geometry_changed(const BufferPlan& first, const BufferPlan& second) {
  const tvm_ffi::ObjectRef& a = first.buffer.ty_in_place().layout;
  const tvm_ffi::ObjectRef& b = second.buffer.ty_in_place().layout;
  // Equal declared layouts do not settle the answer, and neither does their absence on both sides:
  // the inspected fields below are then compared as well. A layout declared on one side alone
  // already counts as a change.
  if (a && b) {
    Result<bool> equal = structural_equal(a, b);
    if (!equal.ok()) return equal;
    if (!equal.value()) return true;
  } else if (a || b) {
    return true;
  }
  const LayoutInfo& x = first.layout;
  const LayoutInfo& y = second.layout;
  return !(same_extents(x.shape, y.shape) && x.dtype == y.dtype && x.element_bytes == y.element_bytes &&
           x.signature == y.signature && x.axes == y.axes && x.explicit_strides == y.explicit_strides &&
           x.float4_odd_start == y.float4_odd_start);
}

}  // namespace frontend::analyze
