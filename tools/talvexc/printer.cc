/*
 * Renders a host value as one string by switching on its type index. Format and the array and map
 * helpers call each other, so nested elements follow the same rules as the outermost value.
 * Objects without a case of their own go to the host's repr, with the type key as fallback.
 * FormatResult differs from Format only for a top-level string.
 */
#include "printer.h"

#include <charconv>
#include <cstdio>

namespace talvexc {
namespace {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string FormatFloat(double v) {
  char buf[64];
  // Gives the shortest text that reads back as the same double: 2.5 is "2.5" and 1.0 is "1". That
  // needs far fewer than 64 characters, so ec is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

std::string FormatArray(const ffi_host::Any& value) {
  std::string out = "[";
  TVMFFIObject* array = value.as_obj();
  for (int64_t i = 0, n = ffi_host::ArraySize(array); i < n; ++i) {
    if (i > 0) out += ", ";
    out += Format(ffi_host::Any::FromView(ffi_host::ArrayAt(array, i)));
  }
  return out + "]";
}

std::string FormatMap(const ffi_host::Any& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : ffi_host::MapItems(value.as_obj())) {
    if (!first) out += ", ";
    first = false;
    // Keys go through Format too, so a string key is quoted and an integer key stays bare, as in
    // {"k": 1, 2: true}.
    out += Format(k) + ": " + Format(v);
  }
  return out + "}";
}

std::string FormatObject(const ffi_host::Any& value) {
  try {
    ffi_host::Any repr = ffi_host::CallGlobal("ffi.ReprPrint", {value});
    if (repr.is_string()) return std::string(repr.as_str());
  } catch (const ffi_host::Error&) {
    // No usable repr from the host: fall back to the type key.
  }
  return "<" + ffi_host::TypeName(value.raw()) + ">";
}

}  // namespace

std::string Format(const ffi_host::Any& value) {
  const TVMFFIAny& cell = value.raw();
  switch (cell.type_index) {
    case kTVMFFINone: return "None";
    case kTVMFFIBool: return value.as_bool() ? "true" : "false";
    case kTVMFFIInt: return std::to_string(value.as_int());
    case kTVMFFIFloat: return FormatFloat(value.as_float());
    case kTVMFFIOpaquePtr: {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%p", cell.v_ptr);
      return buf;
    }
    case kTVMFFIDataType: {
      TVMFFIAny text{};
      ffi_host::Check(TVMFFIDataTypeToString(&cell.v_dtype, &text));
      return std::string(ffi_host::Any::Adopt(text).as_str());
    }
    case kTVMFFIDevice:
      return "device(" + std::to_string(cell.v_device.device_type) + ", " +
             std::to_string(cell.v_device.device_id) + ")";
    case kTVMFFIArray:
    case kTVMFFIList:
      return FormatArray(value);
    case kTVMFFIMap:
      return FormatMap(value);
    default:
      if (value.is_string()) return Quote(value.as_str());
      if (value.is_object()) return FormatObject(value);
      return "<" + ffi_host::TypeName(cell) + ">";
  }
}

// Strings inside a container still come out quoted, since the recursion runs through Format and
// not through here.
std::string FormatResult(const ffi_host::Any& value) {
  if (value.is_string()) return std::string(value.as_str());
  return Format(value);
}

}  // namespace talvexc
