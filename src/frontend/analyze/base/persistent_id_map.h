// PersistentIdMap<V>: a map from host objects to values keyed by object
// identity, for state that is saved and restored around every statement
// (the emitter's variable bindings). Copies share all structure and cost
// two reference-count updates; a change copies only the shared nodes on the
// path to the entry it touches (a 32-way hash trie, at most 13 levels) and
// changes unshared ones in place, so changing a map that has a saved copy
// costs a few dozen steps however large the map is, where a copy-on-write
// IdMap would copy every entry. Iteration follows
// first-insertion order. PersistentIdSet is the identity set.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_ID_MAP_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_ID_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ffi/object.h"

namespace frontend::analyze {

namespace detail {

// The untyped trie; values live in cells of their own, shared between
// copies and never changed once stored.
class TrieCore {
 public:
  using Cell = std::shared_ptr<const void>;
  using Visit = std::function<void(const tvm_ffi::ObjectRef& key, const void* value)>;

  size_t size() const noexcept { return size_; }
  // Both tries are one structure (a copy left unchanged since it was made).
  bool shares(const TrieCore& other) const noexcept { return root_ == other.root_ && size_ == other.size_; }
  const void* find(const tvm_ffi::ObjectRef& key) const noexcept;
  // Replaces the value of a present key (keeping its place in the order)
  // or adds the key.
  void set(tvm_ffi::ObjectRef key, Cell cell);
  // False when `key` was absent.
  bool remove(const tvm_ffi::ObjectRef& key);
  // Entries in first-insertion order.
  void for_each(const Visit& visit) const;
  using CellEqual = bool (*)(const void* a, const void* b);
  // Whether both hold the same keys with equal cells (order aside), in
  // the size of what the two do not share; none when the shapes part.
  std::optional<bool> same_entries(const TrieCore& other, CellEqual equal) const;

  struct Node;

 private:
  std::shared_ptr<const void> root_;  // a Node
  size_t size_ = 0;
  uint64_t next_order_ = 0;
};

}  // namespace detail

template <class V>
class PersistentIdMap {
 public:
  size_t size() const noexcept { return core_.size(); }
  bool empty() const noexcept { return core_.size() == 0; }
  bool contains(const tvm_ffi::ObjectRef& key) const noexcept { return core_.find(key) != nullptr; }
  const V* get(const tvm_ffi::ObjectRef& key) const noexcept {
    return static_cast<const V*>(core_.find(key));
  }
  void set(tvm_ffi::ObjectRef key, V value) {
    core_.set(std::move(key), std::make_shared<const V>(std::move(value)));
  }
  bool remove(const tvm_ffi::ObjectRef& key) { return core_.remove(key); }
  template <class F>
  void for_each(F&& visit) const {
    core_.for_each([&](const tvm_ffi::ObjectRef& key, const void* value) {
      visit(key, *static_cast<const V*>(value));
    });
  }
  // Same keys (by identity) with equal values; order is not compared.
  bool equals(const PersistentIdMap& other) const {
    if (size() != other.size()) return false;
    if (core_.shares(other.core_)) return true;
    std::optional<bool> structural = core_.same_entries(other.core_, [](const void* a, const void* b) {
      return *static_cast<const V*>(a) == *static_cast<const V*>(b);
    });
    if (structural) return *structural;
    bool same = true;
    for_each([&](const tvm_ffi::ObjectRef& key, const V& value) {
      const V* theirs = other.get(key);
      same = same && theirs != nullptr && *theirs == value;
    });
    return same;
  }

 private:
  detail::TrieCore core_;
};

class PersistentIdSet {
 public:
  size_t size() const noexcept { return map_.size(); }
  bool contains(const tvm_ffi::ObjectRef& key) const noexcept { return map_.contains(key); }
  // True when the object was not in the set yet.
  bool add(tvm_ffi::ObjectRef key) {
    if (map_.contains(key)) return false;
    map_.set(std::move(key), Unit{});
    return true;
  }

 private:
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  PersistentIdMap<Unit> map_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_ID_MAP_H_
