// Building IR nodes through the test host's generic object constructor, for
// the benchmarks' inputs.
#pragma once

#include <initializer_list>
#include <utility>

#include "ffi/any.h"

namespace bench {

// A node of type `key` with the given fields.
tvm_ffi::Any Node(const char* key, std::initializer_list<std::pair<const char*, tvm_ffi::Any>> fields);

}  // namespace bench
