// Hash sets and maps keyed by name that answer lookups by std::string_view
// without building a string.
#ifndef TALVEX_FRONTEND_NAME_SET_H_
#define TALVEX_FRONTEND_NAME_SET_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/large_block.h"

namespace frontend {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// Their bucket tables, once large, are mappings of their own
// (support/large_block.h).
using NameSet =
    std::unordered_set<std::string, NameHash, std::equal_to<>, support::LargeBlockAllocator<std::string>>;
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>,
                                   support::LargeBlockAllocator<std::pair<const std::string, V>>>;

}  // namespace frontend

#endif  // TALVEX_FRONTEND_NAME_SET_H_
