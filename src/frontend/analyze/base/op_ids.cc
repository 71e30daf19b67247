/*
 * Linear probing over one power-of-two array: slot_of finds a key's slot or the empty one where it
 * would go, and set, get and rehash all build on it.
 */
#include "frontend/analyze/base/op_ids.h"

#include <utility>

#include "support/address_slot.h"

namespace frontend::analyze {

namespace {

// The slots a table needs for `count` keys: a power of two, at most three
// quarters full.
size_t slots_for(size_t count) {
  // 12 keys fit in 16 slots (16 / 4 * 3 = 12); a 13th takes 32.
  size_t slots = 16;
  while (slots / 4 * 3 < count) slots *= 2;
  return slots;
}

}  // namespace

// Needs a table with a free slot, or the probe for an absent key would never end.
size_t OpIds::slot_of(const TVMFFIObject* key) const noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = support::address_slot(key, mask);
  while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void OpIds::rehash(size_t slot_count) {
  support::LargeVector<Slot> old =
      std::exchange(slots_, support::LargeVector<Slot>(slot_count, Slot{nullptr, 0}));
  for (const Slot& slot : old) {
    if (slot.key != nullptr) slots_[slot_of(slot.key)] = slot;
  }
}

void OpIds::reserve(size_t count) {
  if (slots_for(count) > slots_.size()) rehash(slots_for(count));
}

void OpIds::set(const tvm_ffi::ObjectRef& node, int64_t op_id) {
  // An empty table gives 0 < 1, so the first set allocates 16 slots.
  if (slots_.size() / 4 * 3 < size_ + 1) rehash(slots_for(size_ + 1));
  Slot& slot = slots_[slot_of(node.get())];
  if (slot.key == nullptr) ++size_;
  slot = Slot{node.get(), op_id};
}

const int64_t* OpIds::get(const tvm_ffi::ObjectRef& node) const noexcept {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(node.get())];
  return slot.key != nullptr ? &slot.op_id : nullptr;
}

}  // namespace frontend::analyze
