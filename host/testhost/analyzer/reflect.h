// Reading every reflected field of a host object, and every value one holds.
#ifndef TALVEX_TESTHOST_ANALYZER_REFLECT_H_
#define TALVEX_TESTHOST_ANALYZER_REFLECT_H_

#include <functional>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace testhost::analyzer {

// Calls `visit` with the name and value of each field of `obj`, its own
// kind's first, then its ancestors'; stops when `visit` returns false.
void ForEachField(TVMFFIObject* obj, const std::function<bool(std::string_view, ffi_host::Any)>& visit);

// Calls `visit` with each value an object of kind `type_index` holds: the
// elements of an array or list, the keys and values of a map, the fields of
// anything else; stops when `visit` returns false.
void ForEachChild(int32_t type_index, TVMFFIObject* obj, const std::function<bool(const TVMFFIAny&)>& visit);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_REFLECT_H_
