/*
 * Loads the front-end library on first use, after the test host's setup, and gives later callers
 * the same instance.
 */
#include "frontend_host.h"

#include <cstdlib>

#include "talvex_testhost/testhost.h"

namespace e2e {

const LoadedLibrary& FrontendWithTestHost() {
  static const LoadedLibrary library = [] {
    ffi_host::Check(TalvexTestHostInit());
    const char* chosen = std::getenv("TALVEX_TEST_FRONTEND_LIBRARY");
    return LoadedLibrary(chosen != nullptr && *chosen != '\0' ? chosen : TALVEX_FRONTEND_LIBRARY);
  }();
  return library;
}

}  // namespace e2e
