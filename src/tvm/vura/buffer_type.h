// The buffer type node and the buffer variable, an "ir.Var" whose `ty` is a
// "vura.BufferType". Constructors and queries come with the buffer module.
#ifndef TALVEX_TVM_VURA_BUFFER_TYPE_H_
#define TALVEX_TVM_VURA_BUFFER_TYPE_H_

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
};

using BufferVar = ir::TypedVar<BufferType>;

}  // namespace tvm::vura

#endif  // TALVEX_TVM_VURA_BUFFER_TYPE_H_
