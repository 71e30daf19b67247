// The buffer type node and the buffer variable, an "ir.Var" whose `ty` is a
// "vura.BufferType": a buffer's identity is its variable, its description
// the type. Operations on buffer variables are in buffer_var.h.
#ifndef TALVEX_TVM_VURA_BUFFER_TYPE_H_
#define TALVEX_TVM_VURA_BUFFER_TYPE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"
#include "tvm/ir/type.h"
#include "tvm/ir/typed.h"

namespace tvm::vura {

struct BufferTypeObj : ir::TypeObj {
  TALVEX_IR_PAYLOAD(BufferType)
  ir::PrimType dtype;  // element type
  tvm_ffi::String scope;
  tvm_ffi::TypedArray<ir::PrimExpr> shape;
  tvm_ffi::TypedArray<ir::PrimExpr> strides;  // empty: no explicit strides
  ir::PrimExpr elem_offset;
  int32_t data_alignment;
  int32_t offset_factor;
  tvm_ffi::ObjectRef layout;  // a "vura.Layout" object, or null
  tvm_ffi::TypedArray<ir::PrimExpr> allocated_addr;
};
TALVEX_IR_ASSERT_SIZE(BufferTypeObj, 104);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, dtype, 32);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, scope, 40);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, shape, 56);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, strides, 64);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, elem_offset, 72);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, data_alignment, 80);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, offset_factor, 84);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, layout, 88);
TALVEX_IR_ASSERT_FIELD(BufferTypeObj, allocated_addr, 96);

class BufferType : public ir::Type {
  TALVEX_IR_HANDLE(BufferType, ir::Type)
  // A fresh buffer type of `dtype` (TVM FFI's text form, under the rule of
  // PrimType) with every default of normalize_and_allocate.
  static BufferType new_(std::string_view scope, std::string_view dtype, std::vector<ir::Expr> shape);
  // Every extent, stride, the offset and every address must be primitive
  // (checked in that order). Defaults: an empty scope is "global"; no
  // offset is the literal 0 of the first extent's type (int64 for rank 0);
  // an alignment below 1 is 64; an offset factor of 0 is 1.
  static BufferType normalize_and_allocate(std::string_view scope, ir::PrimType dtype,
                                           std::vector<ir::Expr> shape,
                                           std::vector<ir::Expr> strides,
                                           std::optional<ir::Expr> elem_offset,
                                           int32_t data_alignment, int32_t offset_factor,
                                           tvm_ffi::ObjectRef layout,
                                           std::vector<ir::Expr> allocated_addr,
                                           const ir::OptionalRef<ir::Span>& span);
  // `type` with another shape, strides, element offset and layout, keeping
  // its span, element type, scope, alignment, offset factor and allocated
  // addresses; checks nothing.
  static BufferType copy_with(const BufferType& type, tvm_ffi::TypedArray<ir::PrimExpr> shape,
                              tvm_ffi::TypedArray<ir::PrimExpr> strides, ir::PrimExpr elem_offset,
                              tvm_ffi::ObjectRef layout);
};

using BufferVar = ir::TypedVar<BufferType>;

}  // namespace tvm::vura

namespace tvm::vura::buffer {

// The variable's `ty` when it is exactly a "vura.BufferType", else the
// TypeError "buffer access requires a variable whose type is vura.BufferType".
BufferType buffer_type(const ir::Var& var);

// The type of an access of a buffer of element type `element` whose last
// index has type `index`: the element type widened by the index's lanes
// (scalable when either is).
ir::PrimType vectorized_buffer_type(const ir::PrimType& element, const ir::PrimType& index);

}  // namespace tvm::vura::buffer

#endif  // TALVEX_TVM_VURA_BUFFER_TYPE_H_
