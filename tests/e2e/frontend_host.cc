#include "frontend_host.h"

#include "talvex_testhost/testhost.h"

namespace e2e {

const LoadedLibrary& FrontendWithTestHost() {
  static const LoadedLibrary library = [] {
    ffi_host::Check(TalvexTestHostInit());
    return LoadedLibrary(TALVEX_FRONTEND_LIBRARY);
  }();
  return library;
}

}  // namespace e2e
