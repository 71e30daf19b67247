// The built-in dtype registry: every dtype the front end knows, its bit
// width and the capabilities its class grants ("scalar", "cast", "buffer",
// "reinterpret_raw", "integer", "predicate").
#ifndef TALVEX_FRONTEND_DTYPES_H_
#define TALVEX_FRONTEND_DTYPES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/name_set.h"

namespace frontend::dtypes {

struct Entry {
  std::string_view name;
  int64_t bits;
  uint32_t capabilities;  // bits of the capability table
  bool has(std::string_view capability) const noexcept;
};

// Every entry in ascending byte order of the names; built once.
std::span<const Entry> registry();
// The names of the dtypes with `capability`, ascending; empty for a
// capability no class grants.
std::vector<std::string> names(std::string_view capability);
NameSet with_capability(std::string_view capability);
// Name -> bits for every entry of at least 8 bits.
NameMap<int64_t> scalar_bits();
// names("integer") and names("predicate"), computed once.
const std::vector<std::string>& integer_dtypes();
const std::vector<std::string>& predicate_dtypes();

}  // namespace frontend::dtypes

#endif  // TALVEX_FRONTEND_DTYPES_H_
