// Data-type strings: DLDataType <-> "float32x4", "bool", "float8_e4m3fn", ...
#include <atomic>
#include <span>

#include "internal.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Error;

// Printed base names of the built-in type codes.
struct CodeName {
  uint8_t code;
  std::string_view name;
};
// DataTypeToString scans this table for the name, and a built-in code without a row here makes it
// throw. A new code therefore needs a row here as well as one in the parsing tables below.
constexpr CodeName kCodeNames[] = {
    {kDLInt, "int"},
    {kDLUInt, "uint"},
    {kDLFloat, "float"},
    {kDLOpaqueHandle, "handle"},
    {kDLBfloat, "bfloat"},
    {kDLBool, "bool"},
    {kDLFloat8_e3m4, "float8_e3m4"},
    {kDLFloat8_e4m3, "float8_e4m3"},
    {kDLFloat8_e4m3b11fnuz, "float8_e4m3b11fnuz"},
    {kDLFloat8_e4m3fn, "float8_e4m3fn"},
    {kDLFloat8_e4m3fnuz, "float8_e4m3fnuz"},
    {kDLFloat8_e5m2, "float8_e5m2"},
    {kDLFloat8_e5m2fnuz, "float8_e5m2fnuz"},
    {kDLFloat8_e8m0fnu, "float8_e8m0fnu"},
    {kDLFloat6_e2m3fn, "float6_e2m3fn"},
    {kDLFloat6_e3m2fn, "float6_e3m2fn"},
    {kDLFloat4_e2m1fn, "float4_e2m1fn"},
};

// Short spellings rewritten before parsing; `digit` means the prefix only
// counts when a digit follows it ("i8" but not "index").
struct Alias {
  std::string_view prefix;
  bool digit;
  std::string_view replacement;
};
// Dealias applies the first row that matches and stops, so a replacement is not rewritten again.
// Full names pass through untouched: "float32" starts with "f", but the next character is not a
// digit.
constexpr Alias kAliases[] = {
    {"i", true, "int"},
    {"u", true, "uint"},
    {"bf", true, "bfloat"},
    {"fp8_", false, "float8_"},
    {"fp6_", false, "float6_"},
    {"fp4_", false, "float4_"},
    {"f", true, "float"},
};

// Families that take optional bits and lanes after their name.
struct Family {
  std::string_view prefix;
  uint8_t code;
  // Used when the text gives no bits or gives 0, so "int" and "int0" both mean 32 bits.
  uint8_t default_bits;
};
constexpr Family kFamilies[] = {
    {"int", kDLInt, 32},
    {"uint", kDLUInt, 32},
    {"bool", kDLBool, 8},
    {"float", kDLFloat, 32},
    {"handle", kDLOpaqueHandle, 64},
    {"bfloat", kDLBfloat, 16},
};

// Small floats: fixed bits, a format suffix, optional fixed lanes. Suffixes
// are listed in match order (longer names before their prefixes).
struct Suffix {
  std::string_view text;
  uint8_t code;
};
constexpr Suffix kFloat8Suffixes[] = {
    {"e4m3b11fnuz", kDLFloat8_e4m3b11fnuz},
    {"e4m3fnuz", kDLFloat8_e4m3fnuz},
    {"e4m3fn", kDLFloat8_e4m3fn},
    {"e5m2fnuz", kDLFloat8_e5m2fnuz},
    {"e8m0fnu", kDLFloat8_e8m0fnu},
    {"e3m4", kDLFloat8_e3m4},
    {"e4m3", kDLFloat8_e4m3},
    {"e5m2", kDLFloat8_e5m2},
};
constexpr Suffix kFloat6Suffixes[] = {
    {"e2m3fn", kDLFloat6_e2m3fn},
    {"e3m2fn", kDLFloat6_e3m2fn},
};
constexpr Suffix kFloat4Suffixes[] = {
    {"e2m1fn", kDLFloat4_e2m1fn},
};
// One spelling prefix of the small floats. The bits come from the prefix and the type code from
// the suffix, so no bit count is parsed after the name.
struct SmallFloatFamily {
  std::string_view prefix;
  uint8_t bits;
  std::span<const Suffix> suffixes;
  // Lets an underscore stand between the suffix and the lanes, so "float4_e2m1fn_x2" and
  // "float4_e2m1fnx2" both give two lanes.
  bool underscore_before_lanes;
};
constexpr SmallFloatFamily kSmallFloats[] = {
    {"float8_", 8, kFloat8Suffixes, false},
    {"float6_", 6, kFloat6Suffixes, false},
    {"float4_", 4, kFloat4Suffixes, true},
};

constexpr std::string_view kCustomPrefix = "custom[";
constexpr uint16_t kMaxLanes = 65535;
// -N must fit a signed 16-bit lane count, or it would read back as fixed lanes.
constexpr uint16_t kMaxScalableLanes = 32768;

[[noreturn]] void Unknown(std::string_view input) {
  throw Error("ValueError", "unknown dtype `" + std::string(input) + "`");
}

[[noreturn]] void Invalid(std::string_view input, std::string_view why) {
  throw Error("ValueError", "Invalid dtype `" + std::string(input) + "`: " + std::string(why));
}

// Consumes the leading decimal digits of `s`; nullopt when there are none.
std::optional<uint32_t> TakeNumber(std::string_view& s, uint32_t max, std::string_view input,
                                   std::string_view what) {
  size_t n = 0;
  uint32_t value = 0;
  for (; n < s.size() && IsDigit(s[n]); ++n) {
    value = value * 10 + static_cast<uint32_t>(s[n] - '0');
    // Checking after each digit keeps `value` at or below `max` before the next multiplication, so
    // with the limits used here a long run of digits is rejected before 32 bits can overflow.
    if (value > max) {
      Invalid(input, std::string(what) + " must be at most " + std::to_string(max));
    }
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

void ExpectEnd(std::string_view rest, std::string_view input) {
  if (!rest.empty()) Invalid(input, "unexpected `" + std::string(rest) + "`");
}

// Lanes from what follows the bits: "", "x<N>" or (when allowed) "xvscalex<N>".
uint16_t TakeLanes(std::string_view rest, bool allow_scalable, std::string_view input) {
  if (rest.empty()) return 1;
  constexpr std::string_view kScalable = "xvscalex";
  if (allow_scalable && rest.starts_with(kScalable)) {
    rest.remove_prefix(kScalable.size());
    auto n = TakeNumber(rest, kMaxScalableLanes, input, "scalable lanes");
    if (!n) Invalid(input, "expected a number after `xvscalex`");
    if (*n == 0) Invalid(input, "scalable lanes must be at least 1");
    ExpectEnd(rest, input);
    // Scalable lanes are stored as a negative count in the unsigned field: "xvscalex4" becomes -4,
    // held as 65532. DataTypeToString reads the field back as a signed 16-bit value.
    return static_cast<uint16_t>(-static_cast<int32_t>(*n));
  }
  // `rest` is not empty here, so ExpectEnd throws and control does not reach the next line without
  // an `x`.
  if (rest.front() != 'x') ExpectEnd(rest, input);
  rest.remove_prefix(1);
  auto n = TakeNumber(rest, kMaxLanes, input, "lanes");
  if (!n) Invalid(input, "expected a number after `x`");
  if (*n == 0) Invalid(input, "lanes must be at least 1");
  ExpectEnd(rest, input);
  return static_cast<uint16_t>(*n);
}

// Returns nullopt only when no small-float prefix matches, which leaves the text to the general
// families. Once a prefix matches, the result is a type or an error.
std::optional<DLDataType> ParseSmallFloat(std::string_view s, std::string_view input) {
  for (const SmallFloatFamily& family : kSmallFloats) {
    if (!s.starts_with(family.prefix)) continue;
    std::string_view rest = s.substr(family.prefix.size());
    for (const Suffix& suffix : family.suffixes) {
      if (!rest.starts_with(suffix.text)) continue;
      std::string_view tail = rest.substr(suffix.text.size());
      if (family.underscore_before_lanes && tail.starts_with("_x")) tail.remove_prefix(1);
      // A suffix counts only if the text ends there or lanes follow. "e4m3" is thus refused for
      // "e4m3fn", where "fn" would be left over.
      if (!tail.empty() && tail.front() != 'x') continue;
      // Scalable lanes are not accepted for small floats: "float8_e4m3xvscalex2" fails because no
      // digit follows the first `x`.
      return DLDataType{suffix.code, family.bits, TakeLanes(tail, false, input)};
    }
    Unknown(input);
  }
  return std::nullopt;
}

// Asks the registered global function for the code on each call. The range is checked on the
// 64-bit result, before narrowing could turn an outside value into a valid-looking code.
uint8_t CustomCode(std::string_view name, std::string_view input) {
  ffi_host::ObjPtr f = ffi_host::GetGlobal("dtype.get_custom_type_code");
  if (!f) {
    throw Error("ValueError", "Cannot parse dtype `" + std::string(input) +
                                  "`: the global function \"dtype.get_custom_type_code\" is not "
                                  "registered");
  }
  int64_t code = ffi_host::Call(f.get(), {Any::Str(name)}).as_int();
  if (code < kDLExtCustomBegin || code > 255) {
    Invalid(input, "custom type code " + std::to_string(code) + " is outside [" +
                       std::to_string(kDLExtCustomBegin) + ", 255]");
  }
  return static_cast<uint8_t>(code);
}

std::string CustomName(uint8_t code) {
  ffi_host::ObjPtr f = ffi_host::GetGlobal("dtype.get_custom_type_name");
  if (!f) {
    throw Error("ValueError", "Cannot print custom type_code=" + std::to_string(code) +
                                  ": the global function \"dtype.get_custom_type_name\" is not "
                                  "registered");
  }
  return std::string(ffi_host::Call(f.get(), {Any::Int(code)}).as_str());
}

std::string Dealias(std::string_view s) {
  for (const Alias& alias : kAliases) {
    if (!s.starts_with(alias.prefix)) continue;
    if (alias.digit && (s.size() == alias.prefix.size() || !IsDigit(s[alias.prefix.size()]))) {
      continue;
    }
    return std::string(alias.replacement) + std::string(s.substr(alias.prefix.size()));
  }
  return std::string(s);
}

// Rewrites aliases, tries the small floats, then reads a name, optional bits and optional lanes.
// "f32x4" becomes "float32x4", then family "float", 32 bits and 4 lanes. Errors quote `input`, so
// the caller sees the spelling it passed in.
DLDataType ParseDataType(std::string_view input) {
  if (input.empty() || input == "void") return DLDataType{kDLOpaqueHandle, 0, 0};
  std::string text = Dealias(input);
  // `s` and `rest` are views into `text`, which has to stay alive and unchanged until parsing
  // ends.
  std::string_view s = text;
  // Has to come before the family search: "float8_e4m3" also starts with "float" and would be read
  // as 8 bits followed by an unexpected "_e4m3".
  if (auto small = ParseSmallFloat(s, input)) return *small;

  DLDataType out{0, 0, 1};
  std::string_view rest;
  if (s.starts_with(kCustomPrefix)) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) Invalid(input, "missing `]` after the custom type name");
    size_t begin = kCustomPrefix.size();
    out.code = CustomCode(s.substr(begin, close - begin), input);
    out.bits = 32;
    rest = s.substr(close + 1);
  } else {
    const Family* family = nullptr;
    // No prefix in the table begins another, so the order of the rows does not affect the match.
    for (const Family& f : kFamilies) {
      if (s.starts_with(f.prefix)) {
        family = &f;
        break;
      }
    }
    if (family == nullptr) Unknown(input);
    out.code = family->code;
    out.bits = family->default_bits;
    rest = s.substr(family->prefix.size());
  }
  // The limit of 255 makes the value fit the 8-bit field. The digits are consumed even when they
  // are 0, so lanes can still follow.
  if (auto bits = TakeNumber(rest, 255, input, "bits"); bits && *bits != 0) {
    out.bits = static_cast<uint8_t>(*bits);
  }
  out.lanes = TakeLanes(rest, true, input);
  return out;
}

std::string DataTypeToString(DLDataType t) {
  if (t.code == kDLBool && t.bits == 8 && t.lanes == 1) return "bool";
  if (t.code == kDLOpaqueHandle && t.bits == 0 && t.lanes == 0) return "";
  std::string out;
  if (t.code >= kDLExtCustomBegin) {
    out = "custom[" + CustomName(t.code) + "]";
  } else {
    for (const CodeName& row : kCodeNames) {
      if (row.code == t.code) out = row.name;
    }
    if (out.empty()) {
      throw Error("ValueError", "DLDataType contains unknown type_code=" + std::to_string(t.code));
    }
  }
  // Handles print without bits or lanes, whatever the fields hold.
  if (t.code == kDLOpaqueHandle) return out;
  // Relies on the numeric order of the type codes: from kDLFloat8_e3m4 upward the built-in names
  // already contain their width. An 8-bit bool also omits it, while a bool of another width prints
  // it, as in "bool1".
  if (t.code < kDLFloat8_e3m4 && !(t.code == kDLBool && t.bits == 8)) {
    out += std::to_string(t.bits);
  }
  // Undoes the encoding made by TakeLanes: 65532 reads as -4 and prints "xvscalex4".
  auto lanes = static_cast<int16_t>(t.lanes);
  if (lanes > 1) {
    out += "x" + std::to_string(lanes);
  } else if (lanes < -1) {
    out += "xvscalex" + std::to_string(-lanes);
  }
  return out;
}

}  // namespace
}  // namespace ffirt

extern "C" int TVMFFIDataTypeFromString(const TVMFFIByteArray* str, DLDataType* out) {
  // The text is taken by pointer and size, so it needs no terminator. `*out` is assigned only
  // after parsing succeeds, so an exception leaves it unchanged.
  return ffi_host::Guard([&] { *out = ffirt::ParseDataType({str->data, str->size}); });
}

namespace ffirt {
namespace {

// The texts of the built-in data types asked for, each worked out once: the
// library asks for the text of a data type at almost every expression it
// lowers. Every answer is still a string object of its own. A slot is
// filled once and then only read; a data type whose slot holds another is
// worked out each time. Custom types are left out: their names are
// registered at run time.
struct KnownDTypeText {
  DLDataType dtype;
  std::string text;
};
constexpr size_t kDTypeTextSlots = 64;
// Static storage starts out null, which marks a free slot. Entries are not replaced or freed once
// published, so readers can use them without a lock.
std::atomic<const KnownDTypeText*> g_dtype_texts[kDTypeTextSlots];

bool SameDType(DLDataType a, DLDataType b) { return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes; }

std::atomic<const KnownDTypeText*>& DTypeTextSlot(DLDataType t) {
  // With kDLInt as 0, int32 with one lane gives 32 * 131 + 1 = 4193, which is slot 33. Different
  // types can share a slot, as widths of 32 and 96 do here, so a hit must be confirmed with
  // SameDType.
  size_t h = (size_t{t.code} * 131 + t.bits) * 131 + t.lanes;
  return g_dtype_texts[h % kDTypeTextSlots];
}

TVMFFIObject* DataTypeText(DLDataType t) {
  if (t.code >= kDLExtCustomBegin) return NewStrObject(kTVMFFIStr, DataTypeToString(t));
  std::atomic<const KnownDTypeText*>& slot = DTypeTextSlot(t);
  // The acquire load pairs with the release in the exchange below, so a non-null pointer leads to
  // a fully built entry.
  const KnownDTypeText* known = slot.load(std::memory_order_acquire);
  if (known != nullptr && SameDType(known->dtype, t)) return NewStrObject(kTVMFFIStr, known->text);
  std::string text = DataTypeToString(t);
  if (known == nullptr) {
    auto* entry = new KnownDTypeText{t, text};  // lives for the process once published
    // When two threads fill the same slot, one exchange succeeds and the loser deletes its own
    // entry, which no other thread has seen. The answer is built from the local `text`, so it does
    // not depend on who won.
    if (!slot.compare_exchange_strong(known, entry, std::memory_order_acq_rel)) delete entry;
  }
  return NewStrObject(kTVMFFIStr, text);
}

}  // namespace
}  // namespace ffirt

extern "C" int TVMFFIDataTypeToString(const DLDataType* dtype, TVMFFIAny* out) {
  return ffi_host::Guard([&] {
    // The text is made before `out` is touched, so an exception leaves the caller's cell as it
    // was.
    TVMFFIObject* text = ffirt::DataTypeText(*dtype);
    // Clears the whole cell first, so that the bytes not set below are zero.
    std::memset(out, 0, sizeof(TVMFFIAny));
    out->type_index = kTVMFFIStr;
    out->v_obj = text;
  });
}
