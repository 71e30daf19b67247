// Reading the host's big integers, the objects newer TVM FFI runtimes keep
// integers beyond 64 bits in.
#ifndef TALVEX_FFI_BIG_INT_H_
#define TALVEX_FFI_BIG_INT_H_

#include "ffi/c_api.h"

namespace tvm_ffi {

// The content of a big-integer object (two's-complement little-endian 64-bit
// words), or null for an object of another kind. On a runtime without
// TVMFFIBigIntGetContentByteArray no object can be read as an integer: the
// RuntimeError names the missing function.
const TVMFFIByteArray* big_int_content(TVMFFIObject* object);

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_BIG_INT_H_
