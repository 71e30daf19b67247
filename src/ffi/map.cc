#include "ffi/map.h"

#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map_bulk.h"
#include "ffi/string.h"

namespace tvm_ffi {
namespace {

GlobalFunction map_size("ffi.MapSize");
GlobalFunction map_get_item("ffi.MapGetItem");
GlobalFunction map_count("ffi.MapCount");

// The host's map of `entries`; `fault` is the message of a host that cannot
// build it. `constructor`, when given, keeps the looked-up constructor for
// later maps.
Map build_map(std::span<const Map::Entry> entries, const char* fault, Function* constructor = nullptr) {
  std::vector<AnyView> packed;
  packed.reserve(entries.size() * 2);
  for (const Map::Entry& e : entries) {
    packed.emplace_back(e.first);
    packed.emplace_back(e.second);
  }
  // Looked up at each construction (unless the caller keeps it), as the
  // host's own map construction would be, so that a host that replaces
  // "ffi.Map" is honoured.
  Any built;
  try {
    if (constructor == nullptr) {
      built = Function::get_global_required("ffi.Map").call(packed, handed_only("ffi.Map"));
    } else {
      if (!constructor->defined()) *constructor = Function::get_global_required("ffi.Map");
      built = constructor->call(packed, handed_only("ffi.Map"));
    }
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

// The entries are read where every host keeps them (the shared map layout:
// small maps hold their pairs in order after the base part, dense maps chain
// their items in insertion order), so listing a map makes no host call.
std::vector<Map::Entry> Map::items() const {
  std::vector<Entry> out;
  items_into(*this, out);
  return out;
}

namespace {

// Calls `visit(pair)` with each key/value pair of `map` (two cells) in
// iteration order, read in place as items() does; stops early when `visit`
// returns false.
template <class Visit>
void map_pairs_for_each(TVMFFIObject* map, Visit&& visit) {
  constexpr uint64_t kSmallLayout = uint64_t{1} << 63;
  constexpr uint64_t kNoSlot = ~uint64_t{0};
  constexpr uint64_t kSlotsPerBlock = 16;
  constexpr size_t kBlockBytes = 16 + kSlotsPerBlock * 48;
  char* base = reinterpret_cast<char*>(map);
  auto word = [&](size_t offset) { return *reinterpret_cast<const uint64_t*>(base + offset); };
  char* data = *reinterpret_cast<char**>(base + 24);
  const uint64_t size = word(32);
  if ((word(40) & kSmallLayout) != 0) {
    for (uint64_t i = 0; i < size; ++i) {
      if (!visit(reinterpret_cast<TVMFFIAny*>(data + i * 2 * sizeof(TVMFFIAny)))) return;
    }
    return;
  }
  for (uint64_t slot = word(64); slot != kNoSlot;) {
    char* item = data + (slot / kSlotsPerBlock) * kBlockBytes + 16 + (slot % kSlotsPerBlock) * 48;
    if (!visit(reinterpret_cast<TVMFFIAny*>(item))) return;
    slot = *reinterpret_cast<const uint64_t*>(item + 40);
  }
}

// A map reader meets an object of another kind only from a host that does
// not check the types of its fields; read as a map, such an object's layout
// would send the walk past its storage, so it is refused instead.
void require_map(AnyView map) {
  if (map.type_index() != kTVMFFIMap) throw_conversion_error(map, TypeTraits<Map>::type_str());
}

}  // namespace

void items_into(const Map& map, std::vector<Map::Entry>& out) {
  out.clear();
  require_map(AnyView(map));
  out.reserve(static_cast<size_t>(*reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(map.ObjectRef::get()) + 32)));
  map_pairs_for_each(map.ObjectRef::get(), [&](TVMFFIAny* pair) {
    out.emplace_back(Any(AnyView(pair[0])), Any(AnyView(pair[1])));
    return true;
  });
}

void for_each_entry(const TVMFFIObject* map, MapEntryVisit visit, void* context) {
  map_pairs_for_each(const_cast<TVMFFIObject*>(map), [&](TVMFFIAny* pair) {
    visit(context, AnyView(pair[0]), AnyView(pair[1]));
    return true;
  });
}

TVMFFIAny* find_string_key(AnyView map, std::string_view key) {
  require_map(map);
  TVMFFIAny* found = nullptr;
  map_pairs_for_each(map.object(), [&](TVMFFIAny* pair) {
    if (string_cell_view(pair[0]) == key) found = &pair[1];
    return found == nullptr;
  });
  return found;
}

Map MapBuilder::operator()(std::span<const Map::Entry> entries) {
  return build_map(entries, "ffi.Map() failed to construct a map", &constructor_);
}

bool detail::is_map_of(AnyView v, bool (*check_key)(AnyView), bool (*check_value)(AnyView)) {
  if (v.type_index() != kTVMFFIMap) return false;
  for (const Map::Entry& e : Map(ObjectRef::borrow(v.object())).items()) {
    if (!check_key(AnyView(e.first)) || !check_value(AnyView(e.second))) return false;
  }
  return true;
}

}  // namespace tvm_ffi
