/*
 * Reads tensor-map records from a function attribute and joins them by name to kernel parameters.
 * implicit_tensor_map_metadata parses the JSON text and rejects the whole list at the first bad
 * record, so tensor_map_specs can index every key without checking. The second function then walks
 * the parameter positions and builds a facts entry and a plan parameter side by side. The two
 * results share the same order and length.
 */
#include "frontend/emit/tensor_map_specs.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "ffi/string.h"

namespace frontend::emit::raw_tma {
namespace {

using analyze::Failure;
using analyze::Result;

constexpr std::array<std::string_view, 14> kRecordKeys = {
    "base_buffer",  "base_byte_offset", "box_shape",       "dtype",          "element_strides",
    "fill_mode",    "fp4_shared_layout", "global_shape",   "global_strides", "interleave",
    "l2_promotion", "name",             "swizzle",         "tma_dtype",
};
// The fields holding serialized expressions, in the order they are checked.
constexpr std::string_view kExpressionFields[] = {
    "base_byte_offset", "global_shape", "global_strides", "box_shape", "element_strides",
};

// Equal size plus every listed key present means exactly this key set, because a JSON object holds
// each key once.
bool has_record_keys(const nlohmann::json& record) {
  if (record.size() != kRecordKeys.size()) return false;
  return std::all_of(kRecordKeys.begin(), kRecordKeys.end(),
                     [&](std::string_view key) { return record.contains(key); });
}

// Checks only that the values are strings; their content is not parsed here. An empty list passes.
bool holds_expressions(const nlohmann::json& value, std::string_view field) {
  if (field == "base_byte_offset") return value.is_string();
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [](const nlohmann::json& e) { return e.is_string(); });
}

Failure malformed(std::string_view detail) {
  return Failure::unsupported("TalVex implicit TensorMap metadata " + std::string(detail));
}

std::optional<Failure> check_record(const nlohmann::json& record) {
  // The key check must come first: the loop below indexes a const JSON object, which requires the
  // key to exist.
  if (!has_record_keys(record)) return malformed("has missing or unknown fields");
  for (std::string_view field : kExpressionFields) {
    if (!holds_expressions(record[std::string(field)], field)) {
      return malformed("field " + std::string(field) + " must contain serialized TIR expressions");
    }
  }
  return std::nullopt;
}

// A record whose name is not a string never matches. The result points into the caller's vector
// and is null when nothing matches.
const nlohmann::json* record_named(const std::vector<nlohmann::json>& records,
                                   const std::string& name) {
  for (const nlohmann::json& record : records) {
    const nlohmann::json& n = record["name"];
    if (n.is_string() && n.get_ref<const std::string&>() == name) return &record;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<nlohmann::json>> implicit_tensor_map_metadata(
    const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> attribute =
      func->attrs->dict.get(tvm_ffi::String("talvex.implicit_tensor_maps"));
  if (!attribute) return std::vector<nlohmann::json>();
  std::optional<tvm_ffi::String> text = attribute->try_as<tvm_ffi::String>();
  // Parsing runs with exceptions off, so bad text yields a discarded value. A non-string attribute
  // is mapped to the same value, and both get one message.
  nlohmann::json value = text ? nlohmann::json::parse(text->str(), nullptr, false)
                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (value.is_discarded()) return malformed("is malformed");
  bool all_objects = value.is_array() && std::all_of(value.begin(), value.end(),
                                                     [](const nlohmann::json& r) { return r.is_object(); });
  if (!all_objects) return malformed("must be a list of objects");
  for (const nlohmann::json& record : value) {
    if (auto failure = check_record(record)) return std::move(*failure);
  }
  return value.get<std::vector<nlohmann::json>>();
}

TensorMapSpecs tensor_map_specs(const std::vector<nlohmann::json>& records,
                                std::span<const tvm::ir::Var> params,
                                std::vector<uint64_t> positions) {
  // Positions 3, 1, 3 become 1, 3. Each must be a valid index into params.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  TensorMapSpecs specs;
  for (uint64_t position : positions) {
    std::string name = params[position]->name.str();
    const nlohmann::json* record = record_named(records, name);
    nlohmann::json entry = nlohmann::json::object();
    // Without a record every key is still present, as null, so all entries have the same fields.
    for (std::string_view key : kRecordKeys) {
      entry[std::string(key)] = record ? (*record)[std::string(key)] : nlohmann::json();
    }
    // With no record the byte offset is the number 0; with one it is the record's expression
    // string.
    if (!record) entry["base_byte_offset"] = 0;
    entry["name"] = name;
    entry["parameter_index"] = position;
    specs.entries.push_back(std::move(entry));
    // A matching record alone is not enough: its base_buffer must also be non-null.
    bool implicit = record != nullptr && !(*record)["base_buffer"].is_null();
    specs.parameters.push_back(TensorMapParameter{std::move(name), position, implicit});
  }
  return specs;
}

}  // namespace frontend::emit::raw_tma
