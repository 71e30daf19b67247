// Answers of the structural hooks the test host gives as C functions: an
// error reaches the library as an error value, never as an exception.
#ifndef TALVEX_TESTHOST_HOOK_ANSWERS_H_
#define TALVEX_TESTHOST_HOOK_ANSWERS_H_

#include <exception>

#include "tvm_ffi_rt/host.h"

namespace testhost {

// A new reference to the error's object, as a value.
inline TVMFFIAny ErrorValue(const ffi_host::Error& e) {
  TVMFFIAny value{};
  TVMFFIObject* obj = e.object();
  TVMFFIObjectIncRef(obj);
  value.type_index = obj->type_index;
  value.v_obj = obj;
  return value;
}

// Runs a C hook's body; whatever it throws becomes an error value.
template <class F>
TVMFFIAny GuardHook(const char* hook_name, F&& body) noexcept {
  try {
    try {
      return body();
    } catch (const ffi_host::Error& e) {
      return ErrorValue(e);
    } catch (const std::exception& e) {
      return ErrorValue(ffi_host::Error("RuntimeError", e.what()));
    } catch (...) {
      return ErrorValue(ffi_host::Error("RuntimeError", std::string("unknown exception in ") + hook_name));
    }
  } catch (...) {
    return TVMFFIAny{};  // not even an error object could be made
  }
}

}  // namespace testhost

#endif  // TALVEX_TESTHOST_HOOK_ANSWERS_H_
