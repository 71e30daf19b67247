#include "ffi/map.h"

#include "ffi/error.h"
#include "ffi/function.h"

namespace tvm_ffi {
namespace {

GlobalFunction map_size("ffi.MapSize");
GlobalFunction map_get_item("ffi.MapGetItem");
GlobalFunction map_count("ffi.MapCount");
GlobalFunction map_iterator("ffi.MapForwardIterFunctor");

enum IteratorCommand : int64_t { kKey = 0, kValue = 1, kAdvance = 2 };

// The host's map of `entries`; `fault` is the message of a host that cannot
// build it.
Map build_map(std::span<const Map::Entry> entries, const char* fault) {
  std::vector<AnyView> packed;
  packed.reserve(entries.size() * 2);
  for (const Map::Entry& e : entries) {
    packed.emplace_back(e.first);
    packed.emplace_back(e.second);
  }
  // Looked up at each construction, as the host's own map construction
  // would be, so that a host that replaces "ffi.Map" is honoured.
  Any built;
  try {
    built = Function::get_global_required("ffi.Map").call(packed);
  } catch (const Error& e) {
    throw Error("RuntimeError", fault, "", e.to_object());
  }
  if (built.type_index() != kTVMFFIMap) throw Error("RuntimeError", fault);
  return Map(built.as<ObjectRef>());
}

}  // namespace

Map::Map() : Map(build_map({}, "ffi.Map() failed to construct an empty map")) {}

// Also for no entries: the message names the construction, not the size.
Map Map::from(std::span<const Entry> entries) {
  return build_map(entries, "ffi.Map() failed to construct a map");
}

int64_t Map::size() const { return map_size(*this).as<int64_t>(); }

bool Map::contains(AnyView key) const { return map_count(*this, key).as<int64_t>() != 0; }

std::optional<Any> Map::get(AnyView key) const {
  if (!contains(key)) return std::nullopt;
  return at(key);
}

Any Map::at(AnyView key) const { return map_get_item(*this, key); }

std::vector<Map::Entry> Map::items() const {
  std::vector<Entry> out;
  int64_t n = size();
  if (n == 0) return out;  // the host's iterator must not start on an empty map
  out.reserve(static_cast<size_t>(n));
  Function next = map_iterator(*this).as<Function>();
  do {
    out.emplace_back(next(int64_t{kKey}), next(int64_t{kValue}));
  } while (next(int64_t{kAdvance}).as<bool>());
  return out;
}

bool detail::is_map_of(AnyView v, bool (*check_key)(AnyView), bool (*check_value)(AnyView)) {
  if (v.type_index() != kTVMFFIMap) return false;
  for (const Map::Entry& e : Map(ObjectRef::borrow(v.object())).items()) {
    if (!check_key(AnyView(e.first)) || !check_value(AnyView(e.second))) return false;
  }
  return true;
}

}  // namespace tvm_ffi
