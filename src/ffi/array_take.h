// Taking the elements out of an array its caller holds alone.
#ifndef TALVEX_FFI_ARRAY_TAKE_H_
#define TALVEX_FFI_ARRAY_TAKE_H_

#include <vector>

#include "ffi/array.h"

namespace tvm_ffi {

// The elements of `array`, moved out when it holds the only reference (the
// array is left empty, as copy-on-write allows), copied otherwise: a caller
// that rewrites a large array element by element then frees each old
// element as it goes. A TypeError when `array` holds an object of another
// kind.
std::vector<Any> take_items(Array&& array);

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_ARRAY_TAKE_H_
