// The front end's identity: version and the source revision it was built from.
#ifndef TALVEX_FRONTEND_IDENTITY_H_
#define TALVEX_FRONTEND_IDENTITY_H_

#include "ffi/string.h"

namespace frontend {

// "0.2.4:" followed by the 40 lower-case hexadecimal digits of the source
// revision fixed at build time.
tvm_ffi::String frontend_identity();

}  // namespace frontend

#endif  // TALVEX_FRONTEND_IDENTITY_H_
