// Readable printing of values: "ffi.ReprPrint".
#include "internal.h"

namespace ffirt {
void RegisterReprGlobals() {}
}  // namespace ffirt
