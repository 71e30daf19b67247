// What the test host's structural hooks share: the elements of a sequence
// or a map, and answers of hooks given as C functions, where an error reaches the
// library as an error value, never as an exception.
#ifndef TALVEX_TESTHOST_HOOK_SUPPORT_H_
#define TALVEX_TESTHOST_HOOK_SUPPORT_H_

#include <exception>
#include <string>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost {

// The elements of an Array or List, borrowed.
inline std::vector<TVMFFIAny> SeqElements(TVMFFIObject* seq) {
  std::vector<TVMFFIAny> items;
  int64_t n = ffi_host::ArraySize(seq);
  items.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) items.push_back(ffi_host::ArrayAt(seq, i));
  return items;
}

// The keys and values of a Map or Dict in turn, owned.
inline std::vector<ffi_host::Any> MapEntries(TVMFFIObject* map) {
  std::vector<ffi_host::Any> entries;
  for (auto& [key, value] : ffi_host::MapItems(map)) {
    entries.push_back(std::move(key));
    entries.push_back(std::move(value));
  }
  return entries;
}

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

#endif  // TALVEX_TESTHOST_HOOK_SUPPORT_H_
