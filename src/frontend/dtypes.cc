/*
 * Builds one sorted table of dtypes from three constant tables and answers capability queries from
 * it. A type row names a class, the class grants a set of capability bits, and build_registry()
 * joins the two into entries on the first call of registry(). The queries then walk that shared
 * table, so their lists inherit its order, and capability names are translated to bits at each
 * test.
 */
#include "frontend/dtypes.h"

#include <algorithm>
#include <iterator>

namespace frontend::dtypes {
namespace {

// A new capability needs a bit here and a row in kCapabilities; without the row its name maps to 0
// and no entry reports it.
enum : uint32_t {
  kScalar = 1u << 0,
  kCast = 1u << 1,
  kBuffer = 1u << 2,
  kReinterpretRaw = 1u << 3,
  kInteger = 1u << 4,
  kPredicate = 1u << 5,
};

struct CapabilityRow {
  uint32_t bit;
  std::string_view name;
};
constexpr CapabilityRow kCapabilities[] = {
    {kScalar, "scalar"},
    {kCast, "cast"},
    {kBuffer, "buffer"},
    {kReinterpretRaw, "reinterpret_raw"},
    {kInteger, "integer"},
    {kPredicate, "predicate"},
};

struct ClassRow {
  std::string_view name;
  uint32_t capabilities;
};
// "storage" grants nothing: its types are known with their widths but appear in no capability
// list.
constexpr ClassRow kClasses[] = {
    {"integer", kScalar | kCast | kBuffer | kReinterpretRaw | kInteger | kPredicate},
    {"boolean", kScalar | kCast | kBuffer | kPredicate},
    {"scalar", kScalar | kCast | kBuffer},
    {"scalar_raw", kScalar | kCast | kBuffer | kReinterpretRaw},
    {"cast", kCast | kBuffer},
    {"buffer", kBuffer},
    {"storage", 0},
};

struct TypeRow {
  std::string_view name;
  int64_t bits;
  std::string_view class_name;
};
// The class name must match a row of kClasses exactly, since an unmatched one yields no
// capabilities and raises no error. Row order is free because the registry is sorted afterwards.
constexpr TypeRow kTypes[] = {
    {"bool", 8, "boolean"},
    {"int8", 8, "integer"},
    {"uint8", 8, "integer"},
    {"int16", 16, "integer"},
    {"uint16", 16, "integer"},
    {"int32", 32, "integer"},
    {"uint32", 32, "integer"},
    {"int64", 64, "integer"},
    {"uint64", 64, "integer"},
    {"int128", 128, "buffer"},
    {"uint128", 128, "buffer"},
    {"float16", 16, "scalar"},
    {"bfloat16", 16, "scalar"},
    {"float32", 32, "scalar_raw"},
    {"float64", 64, "scalar_raw"},
    {"float8_e4m3fn", 8, "cast"},
    {"float8_e8m0fnu", 8, "cast"},
    {"float4_e2m1fn", 4, "cast"},
    {"float8_e3m4", 8, "storage"},
    {"float8_e4m3", 8, "storage"},
    {"float8_e4m3b11fnuz", 8, "storage"},
    {"float8_e4m3fnuz", 8, "storage"},
    {"float8_e5m2", 8, "storage"},
    {"float8_e5m2fnuz", 8, "storage"},
};

uint32_t capability_bit(std::string_view name) {
  for (const CapabilityRow& row : kCapabilities) {
    if (row.name == name) return row.bit;
  }
  return 0;
}

uint32_t class_capabilities(std::string_view class_name) {
  for (const ClassRow& row : kClasses) {
    if (row.name == class_name) return row.capabilities;
  }
  return 0;
}

std::vector<Entry> build_registry() {
  std::vector<Entry> entries;
  for (const TypeRow& row : kTypes) {
    entries.push_back({row.name, row.bits, class_capabilities(row.class_name)});
  }
  // Byte order, not numeric order: int128 comes before int16, and float4_e2m1fn falls between
  // float32 and float64.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

bool Entry::has(std::string_view capability) const noexcept {
  uint32_t bit = capability_bit(capability);
  // An unknown capability name has bit 0 and therefore answers false for every entry.
  return bit != 0 && (capabilities & bit) != 0;
}

std::span<const Entry> registry() {
  // The static vector is initialised once, even with concurrent first callers, and is not changed
  // afterwards, so the returned span stays valid.
  static const std::vector<Entry> entries = build_registry();
  return entries;
}

std::vector<std::string> names(std::string_view capability) {
  std::vector<std::string> out;
  for (const Entry& e : registry()) {
    if (e.has(capability)) out.emplace_back(e.name);
  }
  return out;  // the registry is already in ascending order
}

NameSet with_capability(std::string_view capability) {
  std::vector<std::string> list = names(capability);
  return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

NameMap<int64_t> scalar_bits() {
  NameMap<int64_t> out;
  for (const Entry& e : registry()) {
    // Leaves out float4_e2m1fn, whose 4 bits do not fill a byte.
    if (e.bits >= 8) out.emplace(std::string(e.name), e.bits);
  }
  return out;
}

const std::vector<std::string>& integer_dtypes() {
  static const std::vector<std::string> list = names("integer");
  return list;
}

const std::vector<std::string>& predicate_dtypes() {
  static const std::vector<std::string> list = names("predicate");
  return list;
}

}  // namespace frontend::dtypes
