/*
 * Turns host values, library JSON texts, failure payloads and raised errors into output text.
 * ToJson starts a recursive walk at depth 0; containers re-enter it one level deeper until a
 * scalar, string or repr ends the branch. ReadableText and FailureText build on the same walk, so
 * its depth limit holds for them too. The text builders return strings, while PrintJson and
 * WriteTextFile do the output.
 */
#include "output.h"

#include <fstream>
#include <iostream>

namespace talvexc {
namespace {

using ffi_host::Any;
using ffi_host::Error;

// Values nested deeper than this are refused rather than printed recursively.
constexpr int kMaxDepth = 512;

// A raised host error and a repr that is not a string both end in the bracketed type key.
std::string ReprText(const Any& value) {
  try {
    Any repr = ffi_host::CallGlobal("ffi.ReprPrint", {value});
    if (repr.is_string()) return std::string(repr.as_str());
  } catch (const Error&) {
    // No usable repr from the host: the type key says what it is.
  }
  return "<" + ffi_host::TypeName(value.raw()) + ">";
}

Json ToJsonAt(const Any& value, int depth) {
  // A scalar inside 512 nested arrays still passes; inside 513 it raises. This also stops the
  // recursion on a container that reaches itself.
  if (depth > kMaxDepth) {
    throw Error("ValueError", "result nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  const TVMFFIAny& cell = value.raw();
  switch (cell.type_index) {
    case kTVMFFINone: return nullptr;
    case kTVMFFIBool: return value.as_bool();
    case kTVMFFIInt: return value.as_int();
    case kTVMFFIFloat: return value.as_float();
    case kTVMFFIDataType: {
      TVMFFIAny text{};
      ffi_host::Check(TVMFFIDataTypeToString(&cell.v_dtype, &text));
      // Adopt takes over the string the call handed back; its text is copied before that temporary
      // is destroyed.
      return std::string(Any::Adopt(text).as_str());
    }
    case kTVMFFIDevice:
      return Json{{"device_type", cell.v_device.device_type}, {"device_id", cell.v_device.device_id}};
    case kTVMFFIArray:
    case kTVMFFIList: {
      Json items = Json::array();
      TVMFFIObject* array = value.as_obj();
      for (int64_t i = 0, n = ffi_host::ArraySize(array); i < n; ++i) {
        items.push_back(ToJsonAt(Any::FromView(ffi_host::ArrayAt(array, i)), depth + 1));
      }
      return items;
    }
    case kTVMFFIMap:
    case kTVMFFIDict: {
      Json object = Json::object();
      for (const auto& [k, v] : ffi_host::MapItems(value.as_obj())) {
        // JSON keys must be strings: an integer key 3 becomes "3", an array key [1, 2] becomes
        // "[1,2]".
        std::string key = k.is_string() ? std::string(k.as_str()) : ToJsonAt(k, depth + 1).dump();
        object[key] = ToJsonAt(v, depth + 1);
      }
      return object;
    }
    default:
      // Tested before is_object, because a string kept on the heap is an object too and would go
      // through the repr.
      if (value.is_string()) return std::string(value.as_str());
      if (value.is_object()) return ReprText(value);
      return "<" + ffi_host::TypeName(cell) + ">";
  }
}

// A missing key, None and an empty string all give "", on which FailureText leaves out the target
// or span line.
std::string TextEntry(const Any& map, std::string_view key) {
  std::optional<Any> entry = ffi_host::MapGet(map.as_obj(), Any::Str(key));
  if (!entry || entry->is_none()) return "";
  return entry->is_string() ? std::string(entry->as_str()) : ToJson(*entry).dump();
}

}  // namespace

Json ToJson(const Any& value) { return ToJsonAt(value, 0); }

Json LibraryJson(std::string_view text, std::string_view what) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw Error("RuntimeError", "the library returned " + std::string(what) + " that is not JSON: " + e.what());
  }
}

std::string JsonText(const Json& document, bool compact) {
  return (compact ? document.dump() : document.dump(2)) + "\n";
}

void PrintJson(const Json& document, bool compact) { std::cout << JsonText(document, compact); }

std::string ReadableText(const Any& value) {
  if (value.is_string()) return std::string(value.as_str());
  Json json = ToJson(value);
  // An IR object reads best as the host prints it, not as a quoted string.
  return json.is_string() ? json.get<std::string>() : json.dump(2);
}

std::string FailureText(const Any& payload) {
  std::string text = "failure (" + TextEntry(payload, "kind") + "): " + TextEntry(payload, "message") + "\n";
  if (std::optional<Any> items = ffi_host::MapGet(payload.as_obj(), Any::Str("unsupported"));
      items && !items->is_none()) {
    for (const Json& item : ToJson(*items)) {
      text += "  - " + (item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
    }
  }
  for (const char* key : {"target", "span"}) {
    std::string entry = TextEntry(payload, key);
    if (!entry.empty()) text += "  " + std::string(key) + ": " + entry + "\n";
  }
  return text;
}

std::string ErrorText(const ffi_host::Error& error) {
  std::string text = error.text() + "\n";
  // The error cell lies directly behind the object header, so the header's size is its offset.
  const auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(
      reinterpret_cast<const char*>(error.object()) + sizeof(TVMFFIObject));
  if (cell->backtrace.data == nullptr || cell->backtrace.size == 0) return text;
  text.append(cell->backtrace.data, cell->backtrace.size);
  if (text.back() != '\n') text += '\n';
  return text;
}

void WriteTextFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << "\n";
  // Closing flushes the buffer, so the check below sees a write that fails only then, as well as a
  // failed open.
  out.close();
  if (!out) throw Error("ValueError", path + ": cannot be written");
}

}  // namespace talvexc
