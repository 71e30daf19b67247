// Where an object's address goes in an open-addressing table of a power of
// two slots, for the tables that walks over large graphs fill and ask node
// by node (sets of met objects, node numberings).
//
// Objects allocated one after another sit side by side in memory, and walks
// tend to meet them in that order: addresses of one 4 KB page go to one run
// of neighbouring slots (the page itself is hashed), so a walk over a large
// graph touches the table's cache lines in turn instead of at random. The
// run starts at any slot the page's hash picks, not at a multiple of the
// run's length: pages whose objects lie alike (nodes of one shape made in
// turn) would otherwise share runs slot for slot, and in a table of fewer
// runs than pages every probe of theirs would go past the other's keys.
#ifndef TALVEX_SUPPORT_ADDRESS_SLOT_H_
#define TALVEX_SUPPORT_ADDRESS_SLOT_H_

#include <cstddef>
#include <cstdint>

namespace support {

// Slots per 4 KB page of addresses: one per 16 bytes, the smallest distance
// between two objects' starts that the layout of an object header allows
// to differ in these bits (headers are larger than 16 bytes).
inline constexpr unsigned kAddressPageShift = 12;
inline constexpr unsigned kAddressSlotShift = 4;
inline constexpr size_t kAddressSlotsPerPage = size_t{1} << (kAddressPageShift - kAddressSlotShift);

// The first slot to probe for `address` in a table of `mask` + 1 slots.
inline size_t address_slot(const void* address, size_t mask) noexcept {
  const uint64_t a = reinterpret_cast<uintptr_t>(address);
  uint64_t page = a >> kAddressPageShift;
  page ^= page >> 33;
  page *= 0xff51afd7ed558ccdULL;
  page ^= page >> 33;
  const size_t spread = static_cast<size_t>(page + ((a >> kAddressSlotShift) & (kAddressSlotsPerPage - 1)));
  return spread & mask;
}

}  // namespace support

#endif  // TALVEX_SUPPORT_ADDRESS_SLOT_H_
