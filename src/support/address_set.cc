#include "support/address_set.h"

#include <algorithm>
#include <utility>

#include "support/address_slot.h"
#include "support/call_cache.h"

namespace support {
namespace address_set_detail {

// Tables from this size on come from, and go back to, the table the thread
// keeps for its call (support/call_cache.h); smaller ones are cheap to make.
constexpr size_t kKeptFrom = size_t{1} << 16;
// A kept table at most this large (32 MB); a larger one is freed.
constexpr size_t kLargestKept = size_t{1} << 22;

using Table = LargeVector<const void*>;

struct KeptTable {
  Table table;
};

Table& kept_table() { return call_cache<KeptTable>().table; }

// An empty table of at least `size` slots: the kept one when it is large
// enough and not so large that emptying it would cost more than the set's
// own work.
Table empty_table(size_t size) {
  Table& kept = kept_table();
  if (size >= kKeptFrom && kept.size() >= size && kept.size() / 4 <= size) return std::exchange(kept, {});
  return Table(size, nullptr);
}

}  // namespace address_set_detail

void release_kept_address_table() noexcept {
  // Swapped out, so that the table's block is unmapped, not only emptied.
  if (in_call()) address_set_detail::Table().swap(address_set_detail::kept_table());
}

AddressSet::AddressSet(AddressSet&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
}

AddressSet& AddressSet::operator=(AddressSet&& other) noexcept {
  if (this != &other) {
    release_table();
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

AddressSet::~AddressSet() { release_table(); }

void AddressSet::release_table() noexcept {
  if (slots_.size() >= address_set_detail::kKeptFrom && slots_.size() <= address_set_detail::kLargestKept &&
      in_call()) {
    address_set_detail::Table& kept = address_set_detail::kept_table();
    if (slots_.size() > kept.size()) {
      std::fill(slots_.begin(), slots_.end(), nullptr);
      kept = std::move(slots_);
    }
  }
  slots_ = {};
  size_ = 0;
}

size_t AddressSet::slot_of(const void* address) const noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = address_slot(address, mask);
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

void AddressSet::grow() { rehash(slots_.empty() ? 16 : 2 * slots_.size()); }

void AddressSet::reserve(size_t entries) {
  size_t slots = slots_.empty() ? 16 : slots_.size();
  while (slots < 2 * entries) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void AddressSet::rehash(size_t slots) {
  address_set_detail::Table old = address_set_detail::empty_table(slots);
  old.swap(slots_);
  for (const void* address : old) {
    if (address != nullptr) slots_[slot_of(address)] = address;
  }
}

}  // namespace support
