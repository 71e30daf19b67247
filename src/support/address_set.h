// A set of addresses, for walks that must meet each object once: open
// addressing in one flat array, so an insertion costs no allocation of its
// own and the set stays linear however many objects a kernel holds. It holds
// no references: the caller keeps the objects alive while the set lives.
//
// Slots are placed by page (support/address_slot.h), so that a walk over a
// large graph touches the table's cache lines in turn. A large table is kept
// by the thread for its next large set of the same call from the host
// (support/call_cache.h), emptied, so that the walks of one call over a
// large graph neither zero fresh pages nor fault them in again.
#ifndef TALVEX_SUPPORT_ADDRESS_SET_H_
#define TALVEX_SUPPORT_ADDRESS_SET_H_

#include <cstddef>
#include <vector>

#include "support/large_block.h"

namespace support {

class AddressSet {
 public:
  AddressSet() = default;
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;
  AddressSet(AddressSet&& other) noexcept;
  AddressSet& operator=(AddressSet&& other) noexcept;
  ~AddressSet();

  // True when `address` (not null) was not in the set yet.
  bool insert(const void* address);
  bool contains(const void* address) const noexcept;
  size_t size() const noexcept { return size_; }
  // Room for `entries` addresses in all without a further table: one table
  // for a set whose size is known beforehand, instead of one per doubling.
  void reserve(size_t entries);

 private:
  size_t slot_of(const void* address) const noexcept;
  void grow();
  void rehash(size_t slots);
  void release_table() noexcept;

  LargeVector<const void*> slots_;  // null: empty; the size is a power of two
  size_t size_ = 0;
};

// Frees the table the thread keeps for its call's next large set, once the
// call's walks over a whole graph are done: what follows needs no table of
// that size, and its pages are the call's no more.
void release_kept_address_table() noexcept;

}  // namespace support

#endif  // TALVEX_SUPPORT_ADDRESS_SET_H_
