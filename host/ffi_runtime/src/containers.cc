// Containers: Array, List, Shape, Map and Dict.
#include "internal.h"

namespace ffirt {
void RegisterContainerGlobals() {}
}  // namespace ffirt
