/*
 * Turns file contents and command-line texts into ffi_host values. JSON text is parsed into a tree
 * and then converted recursively, while a graph file is handed to the runtime's own reader. When
 * that reader throws, the same text is parsed again here and searched for the place at fault, so a
 * graph that loads never pays for the search. Faults found here leave as ValueErrors that start
 * with the file or argument name.
 */
#include "inputs.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace talvexc {
namespace {

using ffi_host::Any;
using ffi_host::Error;
using Json = nlohmann::ordered_json;

// JSON nested deeper than this is refused rather than converted recursively.
constexpr int kMaxJsonDepth = 512;

// Marked noreturn because ParseJson and ToValue can end on a call to it, with no value to return.
[[noreturn]] void InputError(const std::string& source, const std::string& message) {
  throw Error("ValueError", source + ": " + message);
}

// nlohmann's message without its "[json.exception....] " tag: "parse error
// at line L, column C: ...".
std::string ParseErrorText(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  size_t tag_end = text.find("] ");
  // The first "] " ends the tag and the 2 skips both characters; text without a tag is returned
  // whole.
  return tag_end == std::string::npos ? text : text.substr(tag_end + 2);
}

Json ParseJson(const std::string& text, const std::string& source) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    InputError(source, ParseErrorText(e));
  }
}

// `depth` is the number of arrays and objects around the value: in [[7]] the 7 is converted at
// depth 2. A value inside 512 containers passes and one inside 513 is refused, which bounds the
// recursion.
Any ToValue(const Json& json, const std::string& source, int depth) {
  if (depth > kMaxJsonDepth) {
    InputError(source, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  switch (json.type()) {
    case Json::value_t::null: return Any();
    case Json::value_t::boolean: return Any::Bool(json.get<bool>());
    case Json::value_t::number_integer: return Any::Int(json.get<int64_t>());
    case Json::value_t::number_unsigned: {
      // The parser stores non-negative integers as unsigned, so a plain 42 arrives here.
      // 9223372036854775807 still fits an Int; 9223372036854775808 becomes a Float, since the
      // signed cast would turn it negative.
      uint64_t value = json.get<uint64_t>();
      if (value > static_cast<uint64_t>(INT64_MAX)) return Any::Float(static_cast<double>(value));
      return Any::Int(static_cast<int64_t>(value));
    }
    case Json::value_t::number_float: return Any::Float(json.get<double>());
    case Json::value_t::string: return Any::Str(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Any> items;
      items.reserve(json.size());
      for (const Json& item : json) items.push_back(ToValue(item, source, depth + 1));
      return Any::Object(ffi_host::MakeArray(std::span<const Any>(items)));
    }
    case Json::value_t::object: {
      std::vector<std::pair<Any, Any>> entries;
      entries.reserve(json.size());
      for (const auto& [key, value] : json.items()) {
        entries.emplace_back(Any::Str(key), ToValue(value, source, depth + 1));
      }
      return Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>(entries)));
    }
    default: InputError(source, "binary JSON values are not supported");
  }
}

// Node kinds whose data holds node indices: every element of the array.
constexpr std::string_view kIndexArrayTypes[] = {"ffi.Array", "ffi.List", "ffi.Map", "ffi.Dict"};

// A field of one of these static types is written in place; any other
// field holds the index of its node.
bool StoredInPlace(int32_t static_type_index) {
  return static_type_index == kTVMFFINone || static_type_index == kTVMFFIInt ||
         static_type_index == kTVMFFIBool || static_type_index == kTVMFFIFloat ||
         static_type_index == kTVMFFIDataType;
}

// Returns an empty string for a valid index. With 3 nodes, 0 to 2 pass, while 3, -1 and 1.0 are
// faults. The type test comes first because get throws on a string.
std::string IndexFault(const Json& index, const std::string& at, size_t node_count) {
  if (index.is_number_integer() && index.get<int64_t>() >= 0 && index.get<uint64_t>() < node_count) {
    return "";
  }
  return at + ": " + index.dump() + " is not the index of one of the " + std::to_string(node_count) + " nodes";
}

// The first node index in a node's data that is not the index of a node:
// the elements of a container, the reflected fields of an object that are
// not written in place.
std::string NodeIndexFault(std::string_view key, const Json& data, const std::string& at, size_t node_count) {
  if (std::find(std::begin(kIndexArrayTypes), std::end(kIndexArrayTypes), key) != std::end(kIndexArrayTypes)) {
    // Data of another shape is not reported from here; if no later node has a fault either,
    // LoadGraphFile keeps the reader's own message.
    if (!data.is_array()) return "";
    for (size_t i = 0; i < data.size(); ++i) {
      std::string fault = IndexFault(data[i], at + "/data/" + std::to_string(i), node_count);
      if (!fault.empty()) return fault;
    }
    return "";
  }
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(key));
  if (info == nullptr || !data.is_object()) return "";
  // Inherited fields are listed with the ancestor that declares them, so the walk starts at the
  // root and takes the type itself last: with type_depth 2 it visits ancestors 0 and 1, then info.
  for (int32_t depth = 0; depth <= info->type_depth; ++depth) {
    const TVMFFITypeInfo* type = depth < info->type_depth ? info->type_ancestors[depth] : info;
    for (int32_t f = 0; f < type->num_fields; ++f) {
      const TVMFFIFieldInfo& field = type->fields[f];
      std::string name(field.name.data, field.name.size);
      auto stored = data.find(name);
      if (stored == data.end() || StoredInPlace(field.field_static_type_index)) continue;
      std::string fault = IndexFault(*stored, at + "/data/" + name, node_count);
      if (!fault.empty()) return fault;
    }
  }
  return "";
}

// Why the runtime could not read a graph, found again in the JSON itself:
// a syntax error with its line and column, or the JSON path of a part that
// is not a graph. Empty when the JSON looks like a graph.
std::string GraphFault(const std::string& text, const std::string& path) {
  // A syntax error does not come back as a result: ParseJson throws it with the path already in
  // front.
  Json graph = ParseJson(text, path);
  if (!graph.is_object()) return "/: a JSON graph is an object with \"root_index\" and \"nodes\"";
  auto nodes = graph.find("nodes");
  if (nodes == graph.end() || !nodes->is_array()) return "/nodes: missing, or not an array";
  auto root = graph.find("root_index");
  // The tests run in this order so that get sees an integer. An empty nodes array refuses every
  // root index.
  if (root == graph.end() || !root->is_number_integer() || root->get<int64_t>() < 0 ||
      root->get<uint64_t>() >= nodes->size()) {
    return "/root_index: missing, or not the index of one of the " + std::to_string(nodes->size()) +
           " nodes";
  }
  for (size_t i = 0; i < nodes->size(); ++i) {
    const Json& node = (*nodes)[i];
    std::string at = "/nodes/" + std::to_string(i);
    auto type = node.is_object() ? node.find("type") : node.end();
    if (!node.is_object() || type == node.end() || !type->is_string()) {
      return at + ": a node is an object with a \"type\" string";
    }
    const std::string& key = type->get_ref<const std::string&>();
    // The index is not used; the call is made to see whether it throws.
    try {
      ffi_host::TypeIndexOf(key);
    } catch (const Error&) {
      return at + "/type: unknown type \"" + key + "\"";
    }
    auto data = node.find("data");
    if (data == node.end()) continue;
    std::string fault = NodeIndexFault(key, *data, at, nodes->size());
    if (!fault.empty()) return fault;
  }
  return "";
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) InputError(path, "no such file");
  if (std::filesystem::is_directory(status)) InputError(path, "is a directory");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // For an empty file this sets failbit on `text`, not on `in`, so the file passes the test below
  // and comes back as "".
  if (in) text << in.rdbuf();
  if (!in || in.bad()) InputError(path, "cannot be read");
  return text.str();
}

Any ParseJsonValue(const std::string& text, const std::string& source) {
  return ToValue(ParseJson(text, source), source, 0);
}

Any JsonValueOrFile(const std::string& text, const std::string& source) {
  if (!text.starts_with("@")) return ParseJsonValue(text, source);
  // From here on errors name the file in place of `source`. JSON text cannot begin with "@", so
  // the prefix is unambiguous.
  std::string path = text.substr(1);
  return ParseJsonValue(ReadTextFile(path), path);
}

Any LoadGraphFile(const std::string& path) {
  std::string text = ReadTextFile(path);
  try {
    return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)});
  } catch (const Error& e) {
    std::string fault = GraphFault(text, path);
    if (!fault.empty()) InputError(path, fault);
    // The JSON showed no fault, so the reader's error keeps its kind and gains the path.
    throw Error(e.kind(), path + ": " + e.message());
  }
}

std::vector<Any> LoadKernels(const std::vector<std::string>& paths) {
  std::vector<Any> kernels;
  for (const std::string& path : paths) {
    Any value = LoadGraphFile(path);
    // Arrays are flattened one level, in command-line order: a file with one function and a file
    // with an array of 3 give 4 kernels, and an empty array adds none.
    if (value.type_index() != kTVMFFIArray) {
      kernels.push_back(std::move(value));
      continue;
    }
    for (int64_t i = 0, n = ffi_host::ArraySize(value.as_obj()); i < n; ++i) {
      kernels.push_back(Any::FromView(ffi_host::ArrayAt(value.as_obj(), i)));
    }
  }
  return kernels;
}

Any ParseCallArgument(const std::string& text, size_t position) {
  int64_t integer = 0;
  const char* last = text.data() + text.size();
  // The whole text must be consumed to count as an integer: "42x", "1.5" and "+7" fall through to
  // the string case, and so does a number too large for int64_t.
  auto [end, ec] = std::from_chars(text.data(), last, integer);
  if (!text.empty() && ec == std::errc() && end == last) return Any::Int(integer);
  if (text == "true" || text == "false") return Any::Bool(text == "true");
  if (text.starts_with("@")) return LoadGraphFile(text.substr(1));
  // The prefix keeps text that would otherwise be read as something else: "str:42" is the string
  // "42".
  if (text.starts_with("str:")) return Any::Str(text.substr(4));
  if (text.starts_with("json:")) return ParseJsonValue(text.substr(5), "argument " + std::to_string(position));
  return Any::Str(text);
}

}  // namespace talvexc
