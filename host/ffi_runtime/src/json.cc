// JSON text: "ffi.json.Parse" and "ffi.json.Stringify".
#include "internal.h"

namespace ffirt {
void RegisterJsonGlobals() {}
}  // namespace ffirt
