/*
 * Keeps host-given coordinates in a hash table keyed by object identity. A caller runs `find`
 * first; on a miss it passes the returned hash to `insert`, with the same buffer and indices, so
 * the key is hashed once. Keys lie flat in one vector, entries in a deque, and the probe table
 * holds pointers to the entries.
 */
#include "frontend/analyze/layout/access_coordinates.h"

#include <utility>

namespace frontend::analyze {
namespace {

// The shift drops the three low address bits, which are zero for eight-byte aligned objects and
// would tell nothing apart.
size_t mix_address(size_t seed, const void* address) {
  const size_t bits = static_cast<size_t>(reinterpret_cast<uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull;
  return (seed ^ bits) * 0x100000001B3ull + (bits >> 29);
}

}  // namespace

size_t AccessCoordinates::hash(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) {
  size_t seed = mix_address(indices.size(), buffer.get());
  for (const tvm::ir::Expr& index : indices) seed = mix_address(seed, index.get());
  // The low bits pick the slot, and the multiplications moved the
  // addresses' bits up: fold them down.
  seed ^= seed >> 33;
  seed *= 0xff51afd7ed558ccdull;
  return seed ^ (seed >> 33);
}

bool AccessCoordinates::is(const Entry& entry, const tvm_ffi::ObjectRef& buffer,
                           std::span<const tvm::ir::Expr> indices) const {
  // The index count is compared before the loop, so the reads of `keys_` stay inside this entry's
  // own run.
  if (keys_[entry.first_key].get() != buffer.get() || entry.index_count != indices.size()) return false;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (static_cast<const void*>(keys_[entry.first_key + 1 + i].get()) != indices[i].get()) return false;
  }
  return true;
}

AccessCoordinates::Found AccessCoordinates::find(const tvm_ffi::ObjectRef& buffer,
                                                 std::span<const tvm::ir::Expr> indices) const {
  const size_t h = hash(buffer, indices);
  if (slots_.empty()) return {nullptr, h};
  const size_t mask = slots_.size() - 1;
  // Linear probing ends because at most half of the slots are filled, so a null slot is met.
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const Entry* entry = slots_[slot];
    if (entry == nullptr) return {nullptr, h};
    if (entry->hash == h && is(*entry, buffer, indices)) return {&entry->coordinates, h};
  }
}

void AccessCoordinates::grow() {
  support::LargeVector<const Entry*> slots(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
  const size_t mask = slots.size() - 1;
  // The stored hashes place the entries again; the deque has not moved, so the new pointers stay
  // valid.
  for (const Entry& entry : entries_) {
    size_t slot = entry.hash & mask;
    while (slots[slot] != nullptr) slot = (slot + 1) & mask;
    slots[slot] = &entry;
  }
  slots_ = std::move(slots);
}

const AxisCoordinates& AccessCoordinates::insert(const Found& miss, const tvm_ffi::ObjectRef& buffer,
                                                 std::span<const tvm::ir::Expr> indices,
                                                 AxisCoordinates coordinates) {
  // With 64 slots the 33rd entry gives 66 > 64 and doubles the table before a slot is chosen.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t first_key = keys_.size();
  keys_.push_back(buffer);
  keys_.insert(keys_.end(), indices.begin(), indices.end());
  entries_.push_back(Entry{miss.hash, first_key, indices.size(), std::move(coordinates)});
  const size_t mask = slots_.size() - 1;
  size_t slot = miss.hash & mask;
  while (slots_[slot] != nullptr) slot = (slot + 1) & mask;
  slots_[slot] = &entries_.back();
  return entries_.back().coordinates;
}

}  // namespace frontend::analyze
