/*
 * Offers operations on buffer variables in two groups: data, flattened and offset_of forward to
 * host functions and convert the result to the expected type, while with_name_and_type and
 * with_type allocate a new variable here. The host function handles are function-local statics,
 * constructed on first use and reused by later calls.
 */
#include "tvm/vura/buffer_var.h"

#include "ffi/function.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/narrow.h"

namespace tvm::vura::buffer {

ir::Expr data(const BufferVar& buffer) {
  static tvm_ffi::GlobalFunction buffer_data("vura.BufferData");
  return ir::call_host<ir::Expr>(buffer_data, buffer);
}

BufferVar flattened(const BufferVar& buffer) {
  static tvm_ffi::GlobalFunction get_flattened("vura.BufferGetFlattenedBuffer");
  return ir::call_host<BufferVar>(get_flattened, buffer);
}

tvm_ffi::TypedArray<ir::PrimExpr> offset_of(const BufferVar& buffer,
                                            tvm_ffi::TypedArray<ir::PrimExpr> indices) {
  static tvm_ffi::GlobalFunction buffer_offset_of("vura.BufferOffsetOf");
  return ir::call_host<tvm_ffi::TypedArray<ir::PrimExpr>>(buffer_offset_of, buffer, indices);
}

BufferVar with_name_and_type(const BufferVar& buffer, tvm_ffi::String name, BufferType ty) {
  // Passing the type as a plain ir::Type loses the static knowledge that it is a buffer type, so
  // narrow checks the new variable again before it is returned as a BufferVar.
  ir::Var var = ir::make_node<ir::Var>(buffer->span, ir::Type(std::move(ty)), std::move(name));
  return ir::narrow<BufferVar>(var);
}

BufferVar with_type(const BufferVar& buffer, BufferType ty) {
  return with_name_and_type(buffer, buffer->name, std::move(ty));
}

}  // namespace tvm::vura::buffer
