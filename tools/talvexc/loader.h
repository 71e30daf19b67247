// Loading as a TVM host does: the test host (when present), then the
// front-end library with dlopen(RTLD_LAZY | RTLD_LOCAL), exports by name.
#ifndef TALVEXC_LOADER_H_
#define TALVEXC_LOADER_H_

#include <string>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace talvexc {

// Loads a test host library and runs its init function; throws on failure.
void LoadTestHost(const std::string& path);

class FrontendLibrary {
 public:
  // Throws a RuntimeError naming the dlopen failure.
  explicit FrontendLibrary(const std::string& path);
  // Calls `__tvm_ffi_<name>` with the arguments as borrowed cells; a raised
  // error is thrown as ffi_host::Error.
  ffi_host::Any Call(const std::string& name, const std::vector<ffi_host::Any>& args) const;

 private:
  // Never closed: objects the library made may outlive any scope here.
  void* handle_;
};

}  // namespace talvexc

#endif  // TALVEXC_LOADER_H_
