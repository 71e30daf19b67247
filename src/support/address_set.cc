#include "support/address_set.h"

#include <cstdint>

namespace support {
namespace {

// Objects are aligned, so the low bits of an address carry nothing: mix
// them all into the bits the table uses.
size_t mix(const void* address) noexcept {
  uint64_t x = reinterpret_cast<uintptr_t>(address);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace

size_t AddressSet::slot_of(const void* address) const noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = mix(address) & mask;
  while (slots_[i] != nullptr && slots_[i] != address) i = (i + 1) & mask;
  return i;
}

bool AddressSet::contains(const void* address) const noexcept {
  return !slots_.empty() && slots_[slot_of(address)] == address;
}

bool AddressSet::insert(const void* address) {
  // At most half full, so probes stay short.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t i = slot_of(address);
  if (slots_[i] == address) return false;
  slots_[i] = address;
  ++size_;
  return true;
}

void AddressSet::grow() {
  std::vector<const void*> old(slots_.empty() ? 16 : 2 * slots_.size(), nullptr);
  old.swap(slots_);
  for (const void* address : old) {
    if (address != nullptr) slots_[slot_of(address)] = address;
  }
}

}  // namespace support
