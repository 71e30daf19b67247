/*
 * Opens shared libraries with dlopen and calls their functions by symbol name, turning a null
 * handle, a missing export or a nonzero status into a thrown ffi_host::Error.
 */
#include "loader.h"

#include <dlfcn.h>

#include <vector>

namespace talvexc {
namespace {

// dlerror may return null, which std::string cannot be built from. Reading the message also clears
// it, so call this once, right after the failure.
std::string DlError() {
  const char* e = dlerror();
  return e == nullptr ? "unknown error" : e;
}

}  // namespace

void LoadTestHost(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw ffi_host::Error("RuntimeError", "cannot load the test host: " + DlError());
  }
  using Init = int (*)();
  // The init function is optional: a library without this symbol stays loaded and nothing is run.
  if (auto init = reinterpret_cast<Init>(dlsym(handle, "TalvexTestHostInit"))) {
    ffi_host::Check(init());
  }
}

FrontendLibrary::FrontendLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    throw ffi_host::Error("RuntimeError", "cannot load the front-end library: " + DlError());
  }
}

ffi_host::Any FrontendLibrary::Call(const std::string& name,
                                    const std::vector<ffi_host::Any>& args) const {
  std::string symbol = "__tvm_ffi_" + name;
  auto entry = reinterpret_cast<TVMFFISafeCallType>(dlsym(handle_, symbol.c_str()));
  if (entry == nullptr) {
    throw ffi_host::Error("AttributeError", "the library has no export `" + symbol + "`");
  }
  std::vector<TVMFFIAny> cells;
  cells.reserve(args.size());
  for (const ffi_host::Any& a : args) cells.push_back(a.raw());
  TVMFFIAny result{};
  if (entry(nullptr, cells.data(), static_cast<int32_t>(cells.size()), &result) != 0) {
    ffi_host::ThrowRaised();
  }
  return ffi_host::Any::Adopt(result);
}

}  // namespace talvexc
