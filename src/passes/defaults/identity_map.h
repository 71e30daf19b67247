// Maps keyed by the identity of host objects, and the test that tells which
// objects a walk can meet more than once.
//
// Passes key variables, buffers and statements by the object itself, never
// by name or structure: two variables of one name are two variables. A map
// holds a reference to each key, so an address is never reused for another
// object while the map lives.
//
// An IR graph may share one object between several parents (a DAG such as
// e(k+1) = e(k) + e(k)); a walk that goes by occurrence reaches it once per
// path, 2^k times for that chain. Only an object held by more than one
// strong reference can be reached along two paths, so walks remember their
// answers for those objects alone (and, of the object a walk meets now, for
// one held by more than the walk's own references: extra/meeting.h).
#ifndef TALVEX_PASSES_DEFAULTS_IDENTITY_MAP_H_
#define TALVEX_PASSES_DEFAULTS_IDENTITY_MAP_H_

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "extra/meeting.h"
#include "ffi/any.h"
#include "ffi/object.h"

namespace passes::defaults {

// An object that more than one strong reference holds (more than the walk's
// own, for the object it meets now).
inline bool is_shared(tvm_ffi::AnyView value) noexcept {
  return tvm_ffi::extra::may_meet_again(value.object(), 1);
}

template <class V>
class IdentityMap {
 public:
  V* find(const TVMFFIObject* key) noexcept {
    if (entries_.empty()) return nullptr;
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second.value;
  }
  const V* find(const TVMFFIObject* key) const noexcept {
    return const_cast<IdentityMap*>(this)->find(key);
  }
  V* find(const tvm_ffi::ObjectRef& key) noexcept { return find(key.get()); }
  const V* find(const tvm_ffi::ObjectRef& key) const noexcept { return find(key.get()); }
  bool contains(const tvm_ffi::ObjectRef& key) const noexcept { return find(key) != nullptr; }

  // The entry of `key`, made from `value` when there is none yet; true when
  // it was made.
  std::pair<V*, bool> try_emplace(const tvm_ffi::ObjectRef& key, V value = V()) {
    auto [entry, inserted] = entries_.try_emplace(key.get(), Entry{key, std::move(value)});
    return {&entry->second.value, inserted};
  }
  // Sets the entry of `key` to `value`.
  void set(const tvm_ffi::ObjectRef& key, V value) {
    if (V* entry = find(key)) {
      *entry = std::move(value);
    } else {
      entries_.try_emplace(key.get(), Entry{key, std::move(value)});
    }
  }
  void erase(const tvm_ffi::ObjectRef& key) { entries_.erase(key.get()); }
  void clear() noexcept { entries_.clear(); }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    tvm_ffi::ObjectRef key;  // keeps the address taken
    V value;
  };
  std::unordered_map<const TVMFFIObject*, Entry> entries_;
};

struct Present {};
using IdentitySet = IdentityMap<Present>;

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_IDENTITY_MAP_H_
