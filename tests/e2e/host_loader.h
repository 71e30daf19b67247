// The host's side of the end-to-end tests: loads a library with dlopen as a
// TVM host does and calls its exports through the safe-call convention.
#ifndef TALVEX_TESTS_E2E_HOST_LOADER_H_
#define TALVEX_TESTS_E2E_HOST_LOADER_H_

#include <functional>
#include <string>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace e2e {

// The outcome of one call: the result, or the raised error object.
struct Outcome {
  int rc = 0;
  ffi_host::Any result;
  ffi_host::ObjPtr error;
  std::string kind() const;
  std::string message() const;
};

class LoadedLibrary {
 public:
  // Loaded with immediate binding, so a library that needs an entry the
  // runtime lacks fails here (std::runtime_error with dlerror's text).
  explicit LoadedLibrary(const std::string& path);
  Outcome Call(const std::string& name, const std::vector<ffi_host::Any>& args) const;
  Outcome CallCells(const std::string& name, std::vector<TVMFFIAny> cells) const;

 private:
  void* handle_;
};

// Called after every call that returned a result (set once, before any call),
// with the arguments the call was given.
using CallObserver = void (*)(const std::string& name, const std::vector<TVMFFIAny>& args,
                              const ffi_host::Any& result);
void ObserveSuccessfulCalls(CallObserver f);

// Called before every call with its arguments (set once, before any call);
// the function it returns, when not empty, is called after the call with its
// outcome.
using AfterCall = std::function<void(const Outcome& out)>;
using CallWatcher = AfterCall (*)(const std::string& name, const std::vector<TVMFFIAny>& args);
void WatchCalls(CallWatcher f);

// The names of the dynamic symbols a shared library file defines.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_HOST_LOADER_H_
