// JSON object graphs: "ffi.ToJSONGraph", "ffi.ToJSONGraphString",
// "ffi.FromJSONGraph", "ffi.FromJSONGraphString".
#include "internal.h"

namespace ffirt {
void RegisterSerializationGlobals() {}
}  // namespace ffirt
