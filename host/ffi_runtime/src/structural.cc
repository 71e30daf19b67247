// Structural equality and hashing: "ffi.StructuralEqual", "ffi.StructuralHash".
#include "internal.h"

namespace ffirt {
void RegisterStructuralGlobals() {}
}  // namespace ffirt
