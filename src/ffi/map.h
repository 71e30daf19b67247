// "ffi.Map": an immutable hash map owned by the host. Built and read only
// through the host's "ffi.Map*" global functions, never through its layout.
#ifndef TALVEX_FFI_MAP_H_
#define TALVEX_FFI_MAP_H_

#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ffi/any.h"

namespace tvm_ffi {

class Map : public ObjectRef {
 public:
  using Entry = std::pair<Any, Any>;

  // A map the host cannot build is a host fault: the RuntimeError
  // "ffi.Map() failed to construct an empty map" for the empty map made
  // here, "ffi.Map() failed to construct a map" for every map made from
  // entries (none included), with the host's error as its cause.
  Map();  // empty
  Map(std::initializer_list<Entry> entries) : Map(from(std::span<const Entry>(entries))) {}
  // Later duplicates of a key overwrite earlier ones.
  static Map from(std::span<const Entry> entries);
  // The caller guarantees that `ref` is an "ffi.Map".
  explicit Map(ObjectRef ref) noexcept : ObjectRef(std::move(ref)) {}

  int64_t size() const;
  bool contains(AnyView key) const;
  std::optional<Any> get(AnyView key) const;
  Any at(AnyView key) const;  // the host's KeyError when absent
  // Every entry, in the map's iteration order.
  std::vector<Entry> items() const;
};

namespace detail {
// True when `v` is an "ffi.Map" whose every key passes `check_key` and every
// value `check_value`.
bool is_map_of(AnyView v, bool (*check_key)(AnyView), bool (*check_value)(AnyView));
}  // namespace detail

// A Map whose keys are all K and values all V (checked once, on entry).
template <class K, class V>
class TypedMap : public Map {
 public:
  // The caller guarantees the key and value kinds.
  explicit TypedMap(Map entries) noexcept : Map(std::move(entries)) {}
  std::optional<V> get(AnyView key) const {
    if (std::optional<Any> v = Map::get(key)) {
      return TypeTraits<V>::copy_from_any_view_after_check(AnyView(*v));
    }
    return std::nullopt;
  }
};

template <>
struct TypeTraits<Map> : ExactObjectTraits<Map, kTVMFFIMap> {
  static std::string type_str() { return "Map<Any, Any>"; }
};

// Keys and values must pass the strict checks of K and V.
template <class K, class V>
struct TypeTraits<TypedMap<K, V>> {
  static std::string type_str() {
    return "Map<" + TypeTraits<K>::type_str() + ", " + TypeTraits<V>::type_str() + ">";
  }
  static bool check_any_strict(AnyView v) {
    return detail::is_map_of(
        v, [](AnyView k) { return TypeTraits<K>::check_any_strict(k); },
        [](AnyView e) { return TypeTraits<V>::check_any_strict(e); });
  }
  static TypedMap<K, V> copy_from_any_view_after_check(AnyView v) noexcept {
    return TypedMap<K, V>(TypeTraits<Map>::copy_from_any_view_after_check(v));
  }
  static std::optional<TypedMap<K, V>> try_cast_from_any_view(AnyView) noexcept {
    return std::nullopt;
  }
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_MAP_H_
