/*
 * A map keyed by object identity that copies share until one of them writes. The index leads from
 * an object's address to a position in the entry list, which keeps insertion order; both hold a
 * reference to the key, so its address cannot be reused while it is mapped. Writers call own_index
 * or own_entries before changing a block, and both blocks must agree on positions.
 */
#include "frontend/analyze/id_map.h"

namespace frontend::analyze::detail {

IdMapCore::IdMapCore()
    : index_(std::make_shared<Index>()), entries_(std::make_shared<std::vector<Entry>>()) {}

std::optional<size_t> IdMapCore::position(const tvm_ffi::ObjectRef& key) const noexcept {
  auto it = index_->find(key.get());
  if (it == index_->end()) return std::nullopt;
  return it->second.second;
}

// A block shared with a copy is duplicated before it changes; the duplicate
// takes new references to the same key objects and value cells.
void IdMapCore::own_index() {
  if (index_.use_count() > 1) index_ = std::make_shared<Index>(*index_);
}

void IdMapCore::own_entries() {
  if (entries_.use_count() > 1) entries_ = std::make_shared<std::vector<Entry>>(*entries_);
}

void* IdMapCore::find(const tvm_ffi::ObjectRef& key) const noexcept {
  std::optional<size_t> p = position(key);
  return p ? (*entries_)[*p].cell.get() : nullptr;
}

void* IdMapCore::find_private(const tvm_ffi::ObjectRef& key, CloneCell clone) {
  std::optional<size_t> p = position(key);
  if (!p) return nullptr;
  // The entries are duplicated before the cell is looked up; a reference taken earlier would point
  // into the block other copies still read. Duplicating also raises the cell's count, which
  // triggers the clone below.
  own_entries();
  Cell& cell = (*entries_)[*p].cell;
  if (cell.use_count() > 1) cell = clone(cell.get());
  return cell.get();
}

bool IdMapCore::insert(tvm_ffi::ObjectRef key, Cell cell) {
  if (position(key)) return false;
  own_index();
  // The size before the push is the new entry's position. The key is copied here because the push
  // below moves it.
  index_->emplace(key.get(), std::make_pair(key, entries_->size()));
  own_entries();
  entries_->push_back({std::move(key), std::move(cell)});
  return true;
}

void IdMapCore::set(tvm_ffi::ObjectRef key, Cell cell) {
  std::optional<size_t> p = position(key);
  if (!p) {
    insert(std::move(key), std::move(cell));
    return;
  }
  own_entries();
  (*entries_)[*p].cell = std::move(cell);  // copies sharing the old cell keep it
}

IdMapCore::Cell IdMapCore::remove(const tvm_ffi::ObjectRef& key) {
  std::optional<size_t> p = position(key);
  if (!p) return nullptr;
  own_entries();
  Cell cell = std::move((*entries_)[*p].cell);
  entries_->erase(entries_->begin() + static_cast<std::ptrdiff_t>(*p));
  // Erasing shifts later entries down: removing B from A, B, C moves C from 2 to 1. A fresh index
  // takes the new positions and leaves one shared with a copy untouched.
  auto rebuilt = std::make_shared<Index>();
  rebuilt->reserve(entries_->size());
  for (size_t i = 0; i < entries_->size(); ++i) {
    const tvm_ffi::ObjectRef& k = (*entries_)[i].key;
    rebuilt->emplace(k.get(), std::make_pair(k, i));
  }
  index_ = std::move(rebuilt);
  return cell;
}

}  // namespace frontend::analyze::detail
