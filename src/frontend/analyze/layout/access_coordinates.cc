#include "frontend/analyze/layout/access_coordinates.h"

#include <utility>

namespace frontend::analyze {
namespace {

size_t mix_address(size_t seed, const void* address) {
  const size_t bits = static_cast<size_t>(reinterpret_cast<uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull;
  return (seed ^ bits) * 0x100000001B3ull + (bits >> 29);
}

}  // namespace

size_t AccessCoordinates::hash(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) {
  size_t seed = mix_address(indices.size(), buffer.get());
  for (const tvm::ir::Expr& index : indices) seed = mix_address(seed, index.get());
  // The high bits pick the slot: the multiplications move the addresses' bits up.
  return seed ^ (seed >> 32);
}

bool AccessCoordinates::is(const Entry& entry, const tvm_ffi::ObjectRef& buffer,
                           std::span<const tvm::ir::Expr> indices) const {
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
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const size_t at = slots_[slot];
    if (at == 0) return {nullptr, h};
    const Entry& entry = entries_[at - 1];
    if (entry.hash == h && is(entry, buffer, indices)) return {&entry.coordinates, h};
  }
}

void AccessCoordinates::grow() {
  std::vector<size_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t position = 0; position < entries_.size(); ++position) {
    size_t slot = entries_[position].hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = position + 1;
  }
  slots_ = std::move(slots);
}

const AxisCoordinates& AccessCoordinates::insert(const Found& miss, const tvm_ffi::ObjectRef& buffer,
                                                 std::span<const tvm::ir::Expr> indices,
                                                 AxisCoordinates coordinates) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t first_key = keys_.size();
  keys_.push_back(buffer);
  keys_.insert(keys_.end(), indices.begin(), indices.end());
  entries_.push_back(Entry{miss.hash, first_key, indices.size(), std::move(coordinates)});
  const size_t mask = slots_.size() - 1;
  size_t slot = miss.hash & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = entries_.size();
  return entries_.back().coordinates;
}

}  // namespace frontend::analyze
