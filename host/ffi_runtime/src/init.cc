// Start-up of the runtime: the static type table, the always-present
// attribute columns and the runtime's global functions.
#include <mutex>

#include "internal.h"

namespace ffirt {

void EnsureInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    FindType(kTVMFFINone);  // creates the static type table
    TVMFFIAny none{};
    for (const char* column : {"__any_hash__", "__any_equal__"}) {
      TVMFFIByteArray name{column, std::strlen(column)};
      TVMFFITypeRegisterAttr(0, &name, &none);
    }
    RegisterCoreGlobals();
    RegisterContainerGlobals();
    RegisterJsonGlobals();
    RegisterReflectionGlobals();
    RegisterTestingGlobals();
    RegisterSerializationGlobals();
    RegisterStructuralGlobals();
    RegisterReprGlobals();
  });
}

namespace {
struct InitAtLoad {
  InitAtLoad() { EnsureInitialized(); }
} g_init_at_load;
}  // namespace

}  // namespace ffirt
