/*
 * Forwards to the runtime's reader after testing the weakly imported symbol, since calling it
 * unresolved would jump to a null address.
 */
#include "ffi/big_int.h"

#include "ffi/error.h"

namespace tvm_ffi {

const TVMFFIByteArray* big_int_content(TVMFFIObject* object) {
  if (&TVMFFIBigIntGetContentByteArray == nullptr) {
    throw Error("RuntimeError",
                "this TVM FFI runtime has no TVMFFIBigIntGetContentByteArray: an integer value "
                "held as an object cannot be read");
  }
  return TVMFFIBigIntGetContentByteArray(object);
}

}  // namespace tvm_ffi
