/*
 * Stores entries in a vector in insertion order and finds them through a separate hash table from
 * key address to vector position. Copies share both blocks, so a change first gets a block of its
 * own. The table's positions must match the vector, so insert and remove update both.
 */
#include "frontend/analyze/base/id_map.h"

#include <algorithm>
#include <cstdint>

#include "support/address_slot.h"

namespace frontend::analyze::detail {

IdMapCore::IdMapCore()
    : index_(std::make_shared<Index>()), entries_(std::make_shared<support::LargeVector<Entry>>()) {}

// The slot holding `key`, else the empty slot where it goes; the table is
// not empty; keys are placed by page (support/address_slot.h).
size_t IdMapCore::Index::slot_of(const TVMFFIObject* key) const noexcept {
  const size_t mask = slots.size() - 1;
  // Masking works as a modulo because the size is a power of two; with 16 slots, probing wraps
  // from 15 to 0. The search ends because a table at most half full has an empty slot.
  size_t i = support::address_slot(key, mask);
  while (slots[i].key != nullptr && slots[i].key != key) i = (i + 1) & mask;
  return i;
}

void IdMapCore::Index::add(const TVMFFIObject* key, size_t position) {
  // Grows before the table would pass half full: with 16 slots, the ninth key gives 18 > 16 and
  // the size becomes 32.
  if ((used + 1) * 2 > slots.size()) {
    support::LargeVector<Slot> old =
        std::exchange(slots, support::LargeVector<Slot>(std::max<size_t>(16, slots.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.key != nullptr) slots[slot_of(slot.key)] = slot;
    }
  }
  slots[slot_of(key)] = Slot{key, position};
  ++used;
}

std::optional<size_t> IdMapCore::position(const tvm_ffi::ObjectRef& key) const noexcept {
  if (index_->slots.empty()) return std::nullopt;
  const Index::Slot& slot = index_->slots[index_->slot_of(key.get())];
  if (slot.key == nullptr) return std::nullopt;
  return slot.position;
}

// A block shared with a copy is duplicated before it changes; the duplicate
// takes new references to the same key objects and value cells.
void IdMapCore::own_index() {
  if (index_.use_count() > 1) index_ = std::make_shared<Index>(*index_);
}

void IdMapCore::own_entries() {
  if (entries_.use_count() > 1) entries_ = std::make_shared<support::LargeVector<Entry>>(*entries_);
}

void* IdMapCore::find(const tvm_ffi::ObjectRef& key) const noexcept {
  std::optional<size_t> p = position(key);
  return p ? (*entries_)[*p].cell.get() : nullptr;
}

void* IdMapCore::find_private(const tvm_ffi::ObjectRef& key, CloneCell clone) {
  std::optional<size_t> p = position(key);
  if (!p) return nullptr;
  // This must come before the use_count test: copying the entry list adds a reference to each
  // cell, so a cell reached through a shared list then counts as shared and gets cloned.
  own_entries();
  Cell& cell = (*entries_)[*p].cell;
  if (cell.use_count() > 1) cell = clone(cell.get());
  return cell.get();
}

bool IdMapCore::insert(tvm_ffi::ObjectRef key, Cell cell) {
  if (position(key)) return false;
  own_index();
  index_->add(key.get(), entries_->size());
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
  // Erasing moves each later entry down by one, so the positions are rebuilt from scratch. Copies
  // holding the old index keep it unchanged.
  auto rebuilt = std::make_shared<Index>();
  for (size_t i = 0; i < entries_->size(); ++i) rebuilt->add((*entries_)[i].key.get(), i);
  index_ = std::move(rebuilt);
  return cell;
}

}  // namespace frontend::analyze::detail
