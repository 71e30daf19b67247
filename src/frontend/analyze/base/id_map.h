// IdMap<V>: a map from host objects to values keyed by object identity (the
// object's address), never by structural equality. Entries keep their
// first-insertion order beside a hash index of positions (open addressing
// in one flat table, so an insertion allocates nothing of its own besides
// the value's cell); copies share their storage until one of them changes
// (copy-on-write), so a copy costs two reference-count increments. Each key
// object is held by a strong reference while it is in the map. IdSet is the
// identity set; its entries share one empty cell.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_ID_MAP_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_ID_MAP_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/object.h"
#include "support/large_block.h"

namespace frontend::analyze {

namespace detail {

// The untyped storage: index and entry list, each shared between copies; a
// value lives in its own cell, which copies may share too.
class IdMapCore {
 public:
  using Cell = std::shared_ptr<void>;
  using CloneCell = Cell (*)(const void* value);

  struct Entry {
    tvm_ffi::ObjectRef key;
    Cell cell;
  };

  IdMapCore();

  size_t size() const noexcept { return entries_->size(); }
  // The cell stored for `key`, or nullptr.
  void* find(const tvm_ffi::ObjectRef& key) const noexcept;
  // The cell for `key` made private to this map (the entry list and, when
  // shared, the cell are duplicated first); nullptr when absent.
  void* find_private(const tvm_ffi::ObjectRef& key, CloneCell clone);
  bool insert(tvm_ffi::ObjectRef key, Cell cell);
  void set(tvm_ffi::ObjectRef key, Cell cell);
  // The removed entry's cell, or nullptr when `key` is absent.
  Cell remove(const tvm_ffi::ObjectRef& key);
  const support::LargeVector<Entry>& entries() const noexcept { return *entries_; }

 private:
  // Entry positions by key address; the keys are held by the entries.
  struct Index {
    struct Slot {
      const TVMFFIObject* key;  // null: empty
      size_t position;
    };
    support::LargeVector<Slot> slots;  // empty, or a power of two at most half full
    size_t used = 0;

    size_t slot_of(const TVMFFIObject* key) const noexcept;
    void add(const TVMFFIObject* key, size_t position);
  };

  std::optional<size_t> position(const tvm_ffi::ObjectRef& key) const noexcept;
  void own_index();
  void own_entries();

  std::shared_ptr<Index> index_;
  std::shared_ptr<support::LargeVector<Entry>> entries_;
};

}  // namespace detail

template <class V>
class IdMap {
 public:
  IdMap() = default;

  size_t size() const noexcept { return core_.size(); }
  bool empty() const noexcept { return core_.size() == 0; }
  bool contains(const tvm_ffi::ObjectRef& key) const noexcept { return core_.find(key) != nullptr; }
  const V* get(const tvm_ffi::ObjectRef& key) const noexcept {
    return static_cast<const V*>(core_.find(key));
  }
  V* get_mut(const tvm_ffi::ObjectRef& key) {
    return static_cast<V*>(core_.find_private(key, &clone));
  }
  // False, with nothing changed, when `key` is already present.
  bool insert(tvm_ffi::ObjectRef key, V value) {
    if (contains(key)) return false;
    return core_.insert(std::move(key), cell_of(std::move(value)));
  }
  // Replaces the value (keeping the entry's place and key handle) or inserts.
  void set(tvm_ffi::ObjectRef key, V value) { core_.set(std::move(key), cell_of(std::move(value))); }
  // The removed value: moved out of its cell when no copy shares it.
  std::optional<V> remove(const tvm_ffi::ObjectRef& key) {
    detail::IdMapCore::Cell cell = core_.remove(key);
    if (!cell) return std::nullopt;
    V* value = static_cast<V*>(cell.get());
    if (cell.use_count() == 1) return std::move(*value);
    return *value;
  }
  // Same keys (by identity) with equal values; order is not compared.
  bool equals(const IdMap& other) const {
    if (size() != other.size()) return false;
    for (const detail::IdMapCore::Entry& e : core_.entries()) {
      const V* theirs = other.get(e.key);
      if (theirs == nullptr || !(*static_cast<const V*>(e.cell.get()) == *theirs)) return false;
    }
    return true;
  }
  // Keys and values in insertion order.
  template <class F>
  void for_each(F&& visit) const {
    for (const detail::IdMapCore::Entry& e : core_.entries()) {
      visit(e.key, *static_cast<const V*>(e.cell.get()));
    }
  }

 private:
  // A value without state needs no cell of its own: every entry shares one.
  static detail::IdMapCore::Cell cell_of(V value) {
    if constexpr (std::is_empty_v<V>) {
      static const detail::IdMapCore::Cell shared = std::make_shared<V>();
      return shared;
    } else {
      return std::make_shared<V>(std::move(value));
    }
  }
  static detail::IdMapCore::Cell clone(const void* value) {
    return std::make_shared<V>(*static_cast<const V*>(value));
  }

  detail::IdMapCore core_;
};

// The identity set.
class IdSet {
 public:
  size_t size() const noexcept { return map_.size(); }
  bool contains(const tvm_ffi::ObjectRef& key) const noexcept { return map_.contains(key); }
  // True when the object was not in the set yet.
  bool add(tvm_ffi::ObjectRef key) { return map_.insert(std::move(key), Unit{}); }
  // True when the object was in the set.
  bool remove(const tvm_ffi::ObjectRef& key) { return map_.remove(key).has_value(); }
  // The objects in insertion order.
  template <class F>
  void for_each(F&& visit) const {
    map_.for_each([&](const tvm_ffi::ObjectRef& key, const Unit&) { visit(key); });
  }

 private:
  struct Unit {};
  IdMap<Unit> map_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_ID_MAP_H_
