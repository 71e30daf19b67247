// Taking the elements out of an array its caller holds alone.
#ifndef TALVEX_FFI_ARRAY_TAKE_H_
#define TALVEX_FFI_ARRAY_TAKE_H_

#include <span>
#include <vector>

#include "ffi/array.h"

namespace tvm_ffi {

// The elements of `array`, moved out when it holds the only reference (the
// array is left empty, as copy-on-write allows), copied otherwise: a caller
// that rewrites a large array element by element then frees each old
// element as it goes. A TypeError when `array` holds an object of another
// kind.
std::vector<Any> take_items(Array&& array);

// `array` with `items` moved onto its end (each is left None). An array the
// caller holds alone is grown itself: in place while it has room (one the
// library made), else moved into a new one with room for as many again, so
// that appending to it step by step costs time linear in what is appended;
// any other array is copied into a new one of the combined length. A
// TypeError when `array` holds an object of another kind.
Array append_items(Array&& array, std::span<Any> items);

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_ARRAY_TAKE_H_
