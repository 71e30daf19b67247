// Operations on buffer variables: the host's views of a buffer (its data,
// its flattened form, flattened offsets) and new buffers made from one.
#ifndef TALVEX_TVM_VURA_BUFFER_VAR_H_
#define TALVEX_TVM_VURA_BUFFER_VAR_H_

#include "ffi/array.h"
#include "ffi/string.h"
#include "tvm/vura/buffer_type.h"

namespace tvm::vura::buffer {

// The buffer's data expression ("vura.BufferData").
ir::Expr data(const BufferVar& buffer);
// The one-dimensional form of the buffer ("vura.BufferGetFlattenedBuffer").
BufferVar flattened(const BufferVar& buffer);
// The indices of the same element in the flattened buffer
// ("vura.BufferOffsetOf").
tvm_ffi::TypedArray<ir::PrimExpr> offset_of(const BufferVar& buffer,
                                            tvm_ffi::TypedArray<ir::PrimExpr> indices);

// A new buffer (a new variable, hence a new identity) with `buffer`'s span,
// the given name and type; a type that is not exactly a "vura.BufferType"
// is the conversion TypeError to TypedVar<vura.BufferType>.
BufferVar with_name_and_type(const BufferVar& buffer, tvm_ffi::String name, BufferType ty);
// As with_name_and_type, keeping `buffer`'s name.
BufferVar with_type(const BufferVar& buffer, BufferType ty);

}  // namespace tvm::vura::buffer

#endif  // TALVEX_TVM_VURA_BUFFER_VAR_H_
