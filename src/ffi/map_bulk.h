// Maps made and read by the thousand (one or more per IR node): the host's
// constructor looked up once per operation, entry lists that reuse storage.
#ifndef TALVEX_FFI_MAP_BULK_H_
#define TALVEX_FFI_MAP_BULK_H_

#include <span>
#include <string_view>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"

namespace tvm_ffi {

// Map::items into `out` (cleared first), reusing its storage. A TypeError
// when `map` holds an object of another kind (as a host that does not check
// its fields' types may hand over), as for find_string_key.
void items_into(const Map& map, std::vector<Map::Entry>& out);

// Calls `visit(context, key, value)` for each entry of the map object
// `map` (an "ffi.Map"), read in place in iteration order as items() reads
// it, with no host call: for a walk that meets a map at every step.
using MapEntryVisit = void (*)(void* context, AnyView key, AnyView value);
void for_each_entry(const TVMFFIObject* map, MapEntryVisit visit, void* context);

// The value cell under the string key `key` (compared byte for byte) of
// `map`, which must be an "ffi.Map" (else a TypeError); read in place with
// no host call, null when no string key matches. The cell may be written (its old value
// released) only while the map is held by one reference alone: copy-on-write
// then allows the change, as the host's own Set does, and a rewrite of a
// large graph of maps makes no new map.
TVMFFIAny* find_string_key(AnyView map, std::string_view key);

// Makes maps as Map::from does, with the same errors; the host's constructor
// is looked up at the first map and kept for the builder's life, so a host
// that replaces it between operations is still honoured.
class MapBuilder {
 public:
  Map operator()(std::span<const Map::Entry> entries);

 private:
  Function constructor_;  // null until the first map
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_MAP_BULK_H_
