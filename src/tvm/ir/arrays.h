// Host arrays built from lists of handles that the new array takes over.
#ifndef TALVEX_TVM_IR_ARRAYS_H_
#define TALVEX_TVM_IR_ARRAYS_H_

#include <utility>
#include <vector>

#include "ffi/array.h"

namespace tvm::ir {

template <class T>
tvm_ffi::TypedArray<T> typed_array(std::vector<T>&& items) {
  std::vector<tvm_ffi::Any> cells;
  cells.reserve(items.size());
  for (T& item : items) cells.emplace_back(static_cast<tvm_ffi::ObjectRef&&>(item));
  return tvm_ffi::TypedArray<T>(tvm_ffi::Array::from(std::move(cells)));
}

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_ARRAYS_H_
