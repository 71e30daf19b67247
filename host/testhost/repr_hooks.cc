// Script-like printing of IR nodes: "__ffi_repr__" hooks.
#include "host_functions.h"

namespace testhost {
void RegisterReprHooks() {}
}  // namespace testhost
