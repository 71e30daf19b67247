/*
 * Converts parsed JSON recursively into FFI values and gives the fuzz targets one way to stop: a
 * test host that fails to start and a broken invariant both end in Broken(), which aborts the
 * process.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/map.h"
#include "ffi/string.h"

extern "C" int TalvexTestHostInit(void);

namespace fuzz {

void InitTestHost() {
  if (TalvexTestHostInit() != 0) Broken("the test host did not initialise");
}

// At depth 0 an object or array still converts, but to an empty container, while scalars convert
// at any depth: `[1,[2]]` with `max_depth` 1 gives an array holding 1 and an empty array.
tvm_ffi::Any ToAny(const nlohmann::json& value, int max_depth) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: {
      std::vector<tvm_ffi::Map::Entry> entries;
      if (max_depth > 0) {
        for (const auto& [key, item] : value.items()) {
          entries.emplace_back(tvm_ffi::Any(key), ToAny(item, max_depth - 1));
        }
      }
      return tvm_ffi::Any(tvm_ffi::Map::from(entries));
    }
    case json::value_t::array: {
      std::vector<tvm_ffi::Any> items;
      if (max_depth > 0) {
        for (const json& item : value) items.push_back(ToAny(item, max_depth - 1));
      }
      return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items)));
    }
    case json::value_t::string:
      return tvm_ffi::Any(value.get_ref<const std::string&>());
    case json::value_t::boolean:
      return tvm_ffi::Any(value.get<bool>());
    case json::value_t::number_integer:
      return tvm_ffi::Any(value.get<int64_t>());
    case json::value_t::number_unsigned:
      // An unsigned value above the int64 range wraps to a negative one: 18446744073709551615
      // becomes -1.
      return tvm_ffi::Any(static_cast<int64_t>(value.get<uint64_t>()));
    case json::value_t::number_float:
      return tvm_ffi::Any(value.get<double>());
    default:
      return tvm_ffi::Any();
  }
}

void Broken(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace fuzz
