// Reading every reflected field of a host object.
#ifndef TALVEX_TESTHOST_ANALYZER_REFLECT_H_
#define TALVEX_TESTHOST_ANALYZER_REFLECT_H_

#include <functional>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace testhost::analyzer {

// Calls `visit` with the name and value of each field of `obj`, its own
// kind's first, then its ancestors'; stops when `visit` returns false.
void ForEachField(TVMFFIObject* obj, const std::function<bool(std::string_view, ffi_host::Any)>& visit);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_REFLECT_H_
