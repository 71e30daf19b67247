// Shared pieces of the fuzz targets: the test host set up once per process,
// and JSON values turned into the TVM FFI values a host hands the library.
#ifndef TALVEX_FUZZ_FUZZ_SUPPORT_H_
#define TALVEX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffi/any.h"

namespace fuzz {

// Registers the test host's node kinds and host functions (once).
void InitTestHost();

// The bytes as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Objects become Maps, arrays Arrays, numbers int64 or double; nothing
// deeper than `max_depth` (shallower values are what a host builds).
tvm_ffi::Any ToAny(const nlohmann::json& value, int max_depth = 32);

// Ends the run with `what` on stderr: an invariant of a result broke.
[[noreturn]] void Broken(std::string_view what);

}  // namespace fuzz

#endif  // TALVEX_FUZZ_FUZZ_SUPPORT_H_
