/*
 * Builds buffer types and works out the element type of a buffer access. Creation runs through
 * normalize_and_allocate, which turns raw expressions into primitive ones, fills in defaults and
 * allocates the node; new_ takes that path with only scope, dtype and shape given, while copy_with
 * bypasses it and reuses parts of an existing type. On the access side, buffer_type recovers the
 * type from a variable and vectorized_buffer_type combines the lanes of element and index. A
 * failed check throws before the buffer type is allocated.
 */
#include "tvm/vura/buffer_type.h"

#include <string>

#include "ffi/error.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/semantic.h"

namespace tvm::vura {
namespace {

constexpr int32_t kDefaultDataAlignment = 64;

// Consumes `items`: each handle is moved out as it is checked, and the first one that is not
// primitive throws, so a partly checked array never escapes. Empty input gives an empty array.
tvm_ffi::TypedArray<ir::PrimExpr> primitive_array(std::vector<ir::Expr> items,
                                                   std::string_view context) {
  std::vector<ir::PrimExpr> checked;
  checked.reserve(items.size());
  for (ir::Expr& item : items) checked.push_back(ir::require_primitive_expr(std::move(item), context));
  return ir::typed_array(std::move(checked));
}

// The literal 0 sharing the first extent's type object, so the offset has
// the shape's index type.
ir::PrimExpr default_elem_offset(const tvm_ffi::TypedArray<ir::PrimExpr>& shape) {
  ir::Type ty = shape.empty() ? ir::Type(ir::PrimType::from_dtype(tvm_ffi::DataType(kDLInt, 64)))
                              : shape[0]->ty;
  // Skipping the check is justified because the type comes either from a PrimExpr extent or from a
  // PrimType.
  return ir::PrimExpr::unchecked(
      ir::make_node<ir::IntImm>(std::nullopt, std::move(ty), tvm_ffi::Any(int64_t{0})));
}

}  // namespace

BufferType BufferType::new_(std::string_view scope, std::string_view dtype,
                            std::vector<ir::Expr> shape) {
  ir::PrimType element = ir::PrimType::new_(dtype);
  // The two zeros ask for defaults: alignment 0 becomes 64 and offset factor 0 becomes 1. Empty
  // strides stay empty.
  return normalize_and_allocate(scope, std::move(element), std::move(shape), {}, std::nullopt, 0, 0,
                                tvm_ffi::ObjectRef(), {}, std::nullopt);
}

BufferType BufferType::normalize_and_allocate(std::string_view scope, ir::PrimType dtype,
                                              std::vector<ir::Expr> shape,
                                              std::vector<ir::Expr> strides,
                                              std::optional<ir::Expr> elem_offset,
                                              int32_t data_alignment, int32_t offset_factor,
                                              tvm_ffi::ObjectRef layout,
                                              std::vector<ir::Expr> allocated_addr,
                                              const ir::OptionalRef<ir::Span>& span) {
  // Each group is checked in its own statement because the evaluation order of make_node's
  // arguments is unspecified; this way a bad extent is reported ahead of a bad stride.
  tvm_ffi::TypedArray<ir::PrimExpr> shape_array =
      primitive_array(std::move(shape), "buffer shape extent");
  tvm_ffi::TypedArray<ir::PrimExpr> stride_array = primitive_array(std::move(strides), "buffer stride");
  std::optional<ir::PrimExpr> offset;
  if (elem_offset) {
    offset = ir::require_primitive_expr(*std::move(elem_offset), "buffer element offset");
  }
  tvm_ffi::TypedArray<ir::PrimExpr> addr_array =
      primitive_array(std::move(allocated_addr), "buffer allocated address");
  // Must run before shape_array is moved into the node, since it reads the first extent. An int32
  // first extent gives an int32 zero.
  if (!offset) offset = default_elem_offset(shape_array);
  // Negative alignments also become 64, but only an offset factor of exactly 0 is replaced; a
  // negative one is kept.
  return ir::make_node<BufferType>(
      span, std::move(dtype), tvm_ffi::String(scope.empty() ? "global" : scope),
      std::move(shape_array), std::move(stride_array), *std::move(offset),
      data_alignment < 1 ? kDefaultDataAlignment : data_alignment,
      offset_factor == 0 ? 1 : offset_factor, std::move(layout), std::move(addr_array));
}

BufferType BufferType::copy_with(const BufferType& type, tvm_ffi::TypedArray<ir::PrimExpr> shape,
                                 tvm_ffi::TypedArray<ir::PrimExpr> strides,
                                 ir::PrimExpr elem_offset, tvm_ffi::ObjectRef layout) {
  return ir::make_node<BufferType>(type->span, type->dtype, type->scope, std::move(shape),
                                   std::move(strides), std::move(elem_offset), type->data_alignment,
                                   type->offset_factor, std::move(layout), type->allocated_addr);
}

}  // namespace tvm::vura

namespace tvm::vura::buffer {
namespace {

// A scalar's or fixed vector's lane count, a scalable vector's factor.
int32_t lane_factor(tvm_ffi::DataType dtype) {
  // Scalable vectors carry their factor negated, so -4 and 4 both give 4 and the caller must track
  // which form it had.
  int32_t lanes = dtype.lanes();
  if (lanes == 0 || lanes == -1) throw tvm_ffi::Error("TypeError", "invalid vector lane encoding");
  return lanes > 0 ? lanes : -lanes;
}

}  // namespace

BufferType buffer_type(const ir::Var& var) {
  const ir::Type& ty = var->ty;
  // An exact index comparison, so a subtype would be refused too; it is what permits the unchecked
  // cast below.
  if (ty.type_index() != BufferTypeObj::type_index()) {
    throw tvm_ffi::Error("TypeError", "buffer access requires a variable whose type is vura.BufferType");
  }
  return BufferType::unchecked(ty);
}

ir::PrimType vectorized_buffer_type(const ir::PrimType& element, const ir::PrimType& index) {
  tvm_ffi::DataType e = element->dtype, i = index->dtype;
  bool e_scalable = e.lanes() < -1, i_scalable = i.lanes() < -1;
  if (e_scalable && i_scalable) {
    throw tvm_ffi::Error("TypeError", "index dtype and buffer dtype cannot both be scalable");
  }
  // The product cannot overflow int32, since each factor comes from a 16-bit lane count and is at
  // most 32768. A 4-lane element with an 8-lane index gives 32 lanes.
  int32_t total = lane_factor(e) * lane_factor(i);
  if (total > 32767) {
    throw tvm_ffi::Error("ValueError", "buffer access lane count does not fit the DLPack encoding");
  }
  // The sign restores scalability: a factor-4 scalable element and a 2-lane index give -8. The
  // limit above keeps both signs within int16.
  int16_t lanes = static_cast<int16_t>(e_scalable || i_scalable ? -total : total);
  return ir::PrimType::from_dtype(tvm_ffi::DataType(e.code(), e.bits(), lanes));
}

}  // namespace tvm::vura::buffer
