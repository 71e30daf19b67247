/*
 * Wraps the host's layout objects. Queries and transformations pass the object to a named host
 * function and convert the result, while plain attributes are read by reflected name through
 * field_as. Iter is the exception: it is allocated here, after its extent and stride are checked,
 * and then serves as input to TileLayout::new_. Function handles are local statics, constructed on
 * first use. TileLayout::has_thread_axis combines both routes, reading iterators and offsets by
 * field and asking the host about each axis until one matches.
 */
#include "tvm/vura/layout.h"

#include <limits>
#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/reflection.h"

namespace tvm::vura {
namespace {

// The name is looked up on each call and the value converted to `T`, so a caller must request a
// type the field really converts to.
template <class T>
T field_as(const tvm_ffi::ObjectRef& obj, std::string_view name) {
  return ir::read_reflected_field(obj, name).as<T>();
}

// Absence becomes an empty Any, which is distinct from an empty string: the latter is still sent
// as an axis name.
tvm_ffi::Any optional_name(std::optional<std::string_view> axis) {
  return axis ? tvm_ffi::Any(tvm_ffi::String(*axis)) : tvm_ffi::Any();
}

// A free function so that Axis and TileLayout::has_thread_axis share one host handle.
bool is_thread_axis(const Axis& axis) {
  static tvm_ffi::GlobalFunction axis_is_thread_axis("vura.AxisIsThreadAxis");
  return ir::call_host<bool>(axis_is_thread_axis, axis);
}

}  // namespace

Axis Axis::get(std::string_view name) {
  static tvm_ffi::GlobalFunction axis_get("vura.AxisGet");
  return ir::call_host<Axis>(axis_get, tvm_ffi::String(name));
}

tvm_ffi::String Axis::name() const { return field_as<tvm_ffi::String>(*this, "name"); }

bool Axis::is_memory_axis() const {
  static tvm_ffi::GlobalFunction axis_is_memory_axis("vura.AxisIsMemoryAxis");
  return ir::call_host<bool>(axis_is_memory_axis, *this);
}

// The vura:: qualifier is required: unqualified, the name would find this member and hide the free
// function.
bool Axis::is_thread_axis() const { return vura::is_thread_axis(*this); }

Iter Iter::new_(ir::Expr extent, ir::Expr stride, Axis axis) {
  // Extent is checked before stride, so when both are wrong the error concerns the extent.
  ir::PrimExpr checked_extent = ir::require_primitive_expr(std::move(extent), "layout iterator extent");
  ir::PrimExpr checked_stride = ir::require_primitive_expr(std::move(stride), "layout iterator stride");
  return from_complete_fields(std::move(checked_extent), std::move(checked_stride), std::move(axis));
}

// Takes parts that are already primitive by type and allocates directly; zero or negative extents
// and strides are not looked at.
Iter Iter::from_complete_fields(ir::PrimExpr extent, ir::PrimExpr stride, Axis axis) {
  return ir::make_node<Iter>(std::move(extent), std::move(stride), std::move(axis));
}

ir::PrimExpr Layout::get_size(std::optional<std::string_view> axis) const {
  static tvm_ffi::GlobalFunction layout_get_size("vura.LayoutGetSize");
  return ir::call_host<ir::PrimExpr>(layout_get_size, *this, optional_name(axis));
}

ir::PrimExpr Layout::get_span(std::optional<std::string_view> axis) const {
  static tvm_ffi::GlobalFunction layout_get_span("vura.LayoutGetSpan");
  return ir::call_host<ir::PrimExpr>(layout_get_span, *this, optional_name(axis));
}

AxisValues Layout::apply(tvm_ffi::TypedArray<ir::PrimExpr> coordinates) const {
  static tvm_ffi::GlobalFunction layout_apply("vura.LayoutApply");
  return ir::call_host<AxisValues>(layout_apply, *this, coordinates);
}

AxisValues Layout::apply_linear(ir::PrimExpr index) const {
  static tvm_ffi::GlobalFunction layout_apply_linear("vura.LayoutApplyLinear");
  return ir::call_host<AxisValues>(layout_apply_linear, *this, index);
}

AxisValues Layout::apply_with_shape(tvm_ffi::TypedArray<ir::PrimExpr> coordinates,
                                    tvm_ffi::TypedArray<ir::PrimExpr> shape) const {
  static tvm_ffi::GlobalFunction layout_apply_with_shape("vura.LayoutApplyWithShape");
  return ir::call_host<AxisValues>(layout_apply_with_shape, *this, coordinates, shape);
}

Layout Layout::canonicalize() const {
  static tvm_ffi::GlobalFunction layout_canonicalize("vura.LayoutCanonicalize");
  // The result is converted to the general Layout, so a caller that needs a tile or compose layout
  // has to narrow it again.
  return ir::call_host<Layout>(layout_canonicalize, *this);
}

TileLayout TileLayout::new_(std::vector<Iter> shard, std::vector<Iter> replica, AxisOffsets offset) {
  static tvm_ffi::GlobalFunction make_tile_layout("vura.TileLayout");
  // The vectors become typed arrays for the call; empty vectors are passed as empty arrays.
  return ir::call_host<TileLayout>(make_tile_layout, ir::typed_array(std::move(shard)),
                                   ir::typed_array(std::move(replica)), offset);
}

tvm_ffi::TypedArray<Iter> TileLayout::shard() const {
  return field_as<tvm_ffi::TypedArray<Iter>>(*this, "shard");
}

tvm_ffi::TypedArray<Iter> TileLayout::replica() const {
  return field_as<tvm_ffi::TypedArray<Iter>>(*this, "replica");
}

AxisOffsets TileLayout::offset() const { return field_as<AxisOffsets>(*this, "offset"); }

bool TileLayout::has_thread_axis() const {
  // Both arrays are held in locals because the loop below takes their addresses. They are read
  // before the first host query, whereas the offsets are fetched only when no iterator matched.
  tvm_ffi::TypedArray<Iter> shard_iters = shard();
  tvm_ffi::TypedArray<Iter> replica_iters = replica();
  for (const tvm_ffi::TypedArray<Iter>* iters : {&shard_iters, &replica_iters}) {
    for (int64_t i = 0; i < iters->size(); ++i) {
      if (vura::is_thread_axis((*iters)[i]->axis)) return true;
    }
  }
  for (const auto& [axis, value] : offset().items()) {
    // Only the key matters, so a thread axis counts even when its offset is 0. The map yields
    // untyped keys, hence the conversion to Axis.
    if (vura::is_thread_axis(axis.as<Axis>())) return true;
  }
  return false;
}

bool TileLayout::is_trainium() const {
  static tvm_ffi::GlobalFunction tile_layout_is_trainium("vura.TileLayoutIsTrainium");
  return ir::call_host<bool>(tile_layout_is_trainium, *this);
}

int32_t ComposeLayout::integer_field(std::string_view field) const {
  // Read at full 64-bit width first, so that a value such as 2147483648 reaches the range check
  // below instead of being cut to 32 bits.
  int64_t value = field_as<int64_t>(*this, field);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw tvm_ffi::Error("TypeError",
                         "ComposeLayout." + std::string(field) + " does not fit the native int width");
  }
  return static_cast<int32_t>(value);
}

bool ComposeLayout::swizzle_inner() const { return field_as<bool>(*this, "swizzle_inner"); }

TileLayout ComposeLayout::tile_layout() const { return field_as<TileLayout>(*this, "tile_layout"); }

}  // namespace tvm::vura
