// Layouts, axes and layout iterators. The layout algebra is the host's: the
// library reaches it through host functions and reads layouts and axes only
// by reflected field name. Iterators are the one kind built here.
#ifndef TALVEX_TVM_VURA_LAYOUT_H_
#define TALVEX_TVM_VURA_LAYOUT_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/typed.h"

namespace tvm::vura {

// A named axis of memory or of the thread hierarchy; one host object per
// name.
struct AxisObj {
  TALVEX_IR_PAYLOAD(Axis)
  TVMFFIObject header;
};

class Axis : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Axis, tvm_ffi::ObjectRef)
  // "vura.AxisGet"; a result that is not exactly an axis (none for an
  // unknown name) is the conversion TypeError.
  static Axis get(std::string_view name);
  tvm_ffi::String name() const;
  bool is_memory_axis() const;
  bool is_thread_axis() const;
};

// Steps `extent` times by `stride` along `axis`. Not an expression.
struct IterObj {
  TALVEX_IR_PAYLOAD(Iter)
  TVMFFIObject header;
  ir::PrimExpr extent;
  ir::PrimExpr stride;
  Axis axis;
};
TALVEX_IR_ASSERT_SIZE(IterObj, 48);
TALVEX_IR_ASSERT_FIELD(IterObj, extent, 24);
TALVEX_IR_ASSERT_FIELD(IterObj, stride, 32);
TALVEX_IR_ASSERT_FIELD(IterObj, axis, 40);

class Iter : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Iter, tvm_ffi::ObjectRef)
  // Extent and stride must be primitive; nothing else is required of them.
  static Iter new_(ir::Expr extent, ir::Expr stride, Axis axis);
  static Iter from_complete_fields(ir::PrimExpr extent, ir::PrimExpr stride, Axis axis);
};

using AxisValues = tvm_ffi::TypedMap<tvm_ffi::String, ir::PrimExpr>;
using AxisOffsets = tvm_ffi::TypedMap<Axis, ir::PrimExpr>;

// Any member of the layout family (a subtype test).
struct LayoutObj {
  TALVEX_IR_PAYLOAD(Layout)
  TVMFFIObject header;
};

class Layout : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Layout, tvm_ffi::ObjectRef)
  // No axis name asks about the layout as a whole.
  ir::PrimExpr get_size(std::optional<std::string_view> axis) const;
  ir::PrimExpr get_span(std::optional<std::string_view> axis) const;
  AxisValues apply(tvm_ffi::TypedArray<ir::PrimExpr> coordinates) const;
  AxisValues apply_linear(ir::PrimExpr index) const;
  AxisValues apply_with_shape(tvm_ffi::TypedArray<ir::PrimExpr> coordinates,
                              tvm_ffi::TypedArray<ir::PrimExpr> shape) const;
  Layout canonicalize() const;
};

struct TileLayoutObj : LayoutObj {
  TALVEX_IR_PAYLOAD(TileLayout)
};

class TileLayout : public Layout {
  TALVEX_IR_HANDLE(TileLayout, Layout)
  // "vura.TileLayout"; the result must be exactly a tile layout.
  static TileLayout new_(std::vector<Iter> shard, std::vector<Iter> replica, AxisOffsets offset);
  tvm_ffi::TypedArray<Iter> shard() const;
  tvm_ffi::TypedArray<Iter> replica() const;
  AxisOffsets offset() const;
  // Asks the host about each iterator's axis (shard, then replica), then
  // about each offset key, and stops at the first thread axis.
  bool has_thread_axis() const;
  bool is_trainium() const;
};

struct ComposeLayoutObj : LayoutObj {
  TALVEX_IR_PAYLOAD(ComposeLayout)
};

class ComposeLayout : public Layout {
  TALVEX_IR_HANDLE(ComposeLayout, Layout)
  // The integer field `field`, or the TypeError "ComposeLayout.FIELD does
  // not fit the native int width" outside 32 bits.
  int32_t integer_field(std::string_view field) const;
  int32_t per_element() const { return integer_field("per_element"); }
  int32_t swizzle_len() const { return integer_field("swizzle_len"); }
  int32_t atom_len() const { return integer_field("atom_len"); }
  int32_t inner_mask() const { return integer_field("inner_mask"); }
  int32_t outer_mask() const { return integer_field("outer_mask"); }
  bool swizzle_inner() const;
  TileLayout tile_layout() const;
};

}  // namespace tvm::vura

#endif  // TALVEX_TVM_VURA_LAYOUT_H_
