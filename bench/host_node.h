// Building IR nodes through the test host's generic object constructor, for
// the benchmarks' inputs, and the compile schema they analyse with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ffi/any.h"
#include "frontend/schema.h"

namespace bench {

// A node of type `key` with the given fields.
tvm_ffi::Any Node(const char* key, std::initializer_list<std::pair<const char*, tvm_ffi::Any>> fields);

tvm_ffi::Any Arr(std::vector<tvm_ffi::Any> items);
tvm_ffi::Any Type(const char* dtype);
tvm_ffi::Any Int(int64_t value, const char* dtype = "int32");
// A buffer variable of one axis of `extent` elements, at offset 0.
tvm_ffi::Any Buffer(const std::string& name, const char* dtype, int64_t extent, const char* scope);
// The schema of no PTX tables and no vector ABIs.
const frontend::schema::Schema& MinimalSchema();

}  // namespace bench
