/*
 * Turns the tensor map descriptions stored on a function as JSON text into checked records, and
 * those into kernel facts and plan parameters. `implicit_tensor_map_metadata` comes first: its key
 * check is what lets `tensor_map_entries` index the records without testing for absent keys. Size
 * and offset expressions stay serialized text through both steps; `deserialize_integer_expr`
 * rebuilds one on request, in terms of the function's own scalar parameters.
 * `implicit_base_canonical_name` separately resolves a map's base buffer to its binding key. Bad
 * input comes back as an unsupported failure.
 */
#include "frontend/emit/tma/tensor_map_entries.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "ffi/function.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/ir_queries.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "ffi/string.h"

namespace frontend::emit::raw_tma {
namespace {

using analyze::Failure;
using analyze::Result;

// Serves both as the exact set of keys a record must have and as the list of fields copied into an
// entry. Adding a key here makes records without it fail the check.
constexpr std::array<std::string_view, 14> kRecordKeys = {
    "base_buffer",  "base_byte_offset", "box_shape",       "dtype",          "element_strides",
    "fill_mode",    "fp4_shared_layout", "global_shape",   "global_strides", "interleave",
    "l2_promotion", "name",             "swizzle",         "tma_dtype",
};
// The fields holding serialized expressions, in the order they are checked.
constexpr std::string_view kExpressionFields[] = {
    "base_byte_offset", "global_shape", "global_strides", "box_shape", "element_strides",
};

// Keys of a JSON object are distinct, so an equal count plus the presence of every known key rules
// out unknown ones. Thirteen known keys and one stranger pass the count but fail the lookup.
bool has_record_keys(const nlohmann::json& record) {
  if (record.size() != kRecordKeys.size()) return false;
  return std::all_of(kRecordKeys.begin(), kRecordKeys.end(),
                     [&](std::string_view key) { return record.contains(key); });
}

// The offset is one string and the other fields are arrays of strings; an empty array passes. Only
// JSON types are tested here, and the text inside is not parsed until `deserialize_integer_expr`.
bool holds_expressions(const nlohmann::json& value, std::string_view field) {
  if (field == "base_byte_offset") return value.is_string();
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [](const nlohmann::json& e) { return e.is_string(); });
}

Failure malformed(std::string_view detail) {
  return Failure::unsupported("TalVex implicit TensorMap metadata " + std::string(detail));
}

std::optional<Failure> check_record(const nlohmann::json& record) {
  // Must precede the loop, because indexing a const JSON object with an absent key is undefined.
  if (!has_record_keys(record)) return malformed("has missing or unknown fields");
  for (std::string_view field : kExpressionFields) {
    if (!holds_expressions(record[std::string(field)], field)) {
      return malformed("field " + std::string(field) + " must contain serialized TIR expressions");
    }
  }
  return std::nullopt;
}

// The first match wins, so later records of the same name are ignored, and a record whose name is
// not a string never matches. The pointer refers into `records` and lasts only as long as that
// vector is left unchanged.
const nlohmann::json* record_named(const std::vector<nlohmann::json>& records,
                                   const std::string& name) {
  for (const nlohmann::json& record : records) {
    const nlohmann::json& n = record["name"];
    if (n.is_string() && n.get_ref<const std::string&>() == name) return &record;
  }
  return nullptr;
}

// The type name a serialized field of another JSON type is reported by.
std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "NoneType";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "int";
    case nlohmann::json::value_t::number_float: return "float";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "dict";
    default: return "str";
  }
}

std::optional<tvm_ffi::ObjectRef> read_graph(const std::string& text) {
  // The lookup handle is made once and reused, but `get` runs outside the `try`, so a missing
  // reader is not mistaken for bad text. Within it, an ffi error and a result that is no object
  // both give nullopt.
  static tvm_ffi::GlobalFunction from_graph("ffi.FromJSONGraphString");
  tvm_ffi::Function reader = from_graph.get();  // a missing function is the host's fault, raised
  try {
    tvm_ffi::Any result = reader(tvm_ffi::String(text));
    if (!result.is_object()) return std::nullopt;
    return tvm_ffi::ObjectRef::borrow(result.object());
  } catch (const tvm_ffi::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<tvm::ir::Var> scalar_parameters(const tvm::vura::stmt::PrimFunc& func) {
  std::vector<tvm::ir::Var> scalars;
  const int32_t pointer = tvm::ir::type_index(tvm::ir::Kind::PointerType);
  for (int64_t i = 0; i < func->params.size(); ++i) {
    tvm::ir::Var param = func->params[i];
    // Whatever passes both tests is kept in parameter order, regardless of its dtype.
    if (analyze::as_buffer(param) || param->ty.type_index() == pointer) continue;
    scalars.push_back(std::move(param));
  }
  return scalars;
}

// Reading the text back creates new variable objects, unrelated to the function's parameters even
// when the names agree. Each is therefore matched by name and dtype and replaced by the real
// parameter.
Result<tvm::ir::Expr> deserialize_integer_expr(const tvm::vura::stmt::PrimFunc& func, const nlohmann::json& value,
                                               std::string_view label) {
  const std::string subject = "host TensorMap " + std::string(label);
  if (!value.is_string()) {
    return Failure::unsupported(subject + " must contain serialized TIR, got " + json_type_name(value));
  }
  // Two layers of result: the outer one carries an error raised by the host during the lambda, the
  // inner one the failures the lambda returns itself.
  Result<Result<tvm::ir::Expr>> read = analyze::catch_host([&]() -> Result<tvm::ir::Expr> {
    std::optional<tvm_ffi::ObjectRef> expr = read_graph(value.get_ref<const std::string&>());
    if (!expr) return Failure::unsupported(subject + " contains malformed serialized TIR");
    const std::vector<tvm::ir::Var> scalars = scalar_parameters(func);
    std::vector<tvm_ffi::Map::Entry> pairs;
    for (tvm_ffi::AnyView node : post_order_nodes(*expr)) {
      std::optional<tvm::ir::Var> var = analyze::as_var(tvm_ffi::ObjectRef::borrow(node.object()));
      if (!var) continue;
      const std::string name = (*var)->name.str();
      const std::string dtype = analyze::prim_dtype_text(*var);
      std::vector<const tvm::ir::Var*> candidates;
      for (const tvm::ir::Var& p : scalars) {
        if (p->name.str() == name && analyze::prim_dtype_text(p) == dtype) candidates.push_back(&p);
      }
      // Anything but one match is refused. A variable `n` of int32 finds 0 candidates if the
      // function only has an int64 `n`, and 2 if it has two int32 parameters named `n`.
      if (candidates.size() != 1) {
        return Failure::unsupported(subject + " scalar " + frontend::quoted(name) + " with dtype " + frontend::quoted(dtype) +
                                    " resolves to " + std::to_string(candidates.size()) + " PrimFunc parameters");
      }
      pairs.emplace_back(tvm_ffi::Any(*var), tvm_ffi::Any(*candidates[0]));
    }
    // An expression without variables, such as a constant, arrives here with an empty map.
    return tvm::ir::Expr::unchecked(substitute(*expr, tvm_ffi::Map::from(pairs)));
  });
  if (!read.ok()) return std::move(read).failure();
  return std::move(read).value();
}

Result<std::string> implicit_base_canonical_name(const analyze::KernelPlan& plan, size_t kernel_index,
                                                 size_t kernel_count, const std::string& base) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& name) {
    if (name != base) return;
    keys.push_back(tables::phase_binding_name(static_cast<int64_t>(kernel_index), name,
                                              static_cast<int64_t>(kernel_count)));
  };
  for (const std::string& name : plan.buffer_names) add(name);
  for (const analyze::ParameterSpec& spec : plan.pointer_params) add(spec.name);
  // A name listed both as a buffer and as a pointer parameter adds the same key twice; merging
  // duplicates keeps that case from counting as ambiguous.
  keys = analyze::sorted_unique(std::move(keys));
  if (keys.size() != 1) {
    return Failure::unsupported("implicit TensorMap base " + frontend::quoted(base) + " resolves to " +
                                std::to_string(keys.size()) + " host buffers, expected one");
  }
  return std::move(keys[0]);
}

Result<std::vector<nlohmann::json>> implicit_tensor_map_metadata(
    const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> attribute =
      func->attrs->dict.get(tvm_ffi::String("talvex.implicit_tensor_maps"));
  if (!attribute) return std::vector<nlohmann::json>();
  std::optional<tvm_ffi::String> text = attribute->try_as<tvm_ffi::String>();
  // Parsing with exceptions off yields a discarded value for bad text. An attribute that is not a
  // string is given the same marker, so both end in the "is malformed" failure below.
  nlohmann::json value = text ? nlohmann::json::parse(text->str(), nullptr, false)
                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (value.is_discarded()) return malformed("is malformed");
  bool all_objects = value.is_array() && std::all_of(value.begin(), value.end(),
                                                     [](const nlohmann::json& r) { return r.is_object(); });
  if (!all_objects) return malformed("must be a list of objects");
  for (const nlohmann::json& record : value) {
    // One bad record rejects the whole attribute; no partial list is returned.
    if (auto failure = check_record(record)) return std::move(*failure);
  }
  return value.get<std::vector<nlohmann::json>>();
}

// Each position indexes `params` directly and must be below its size. Positions {3, 1, 3} give two
// entries, for parameters 1 and 3, and `entries` and `parameters` stay parallel.
TensorMapSpecs tensor_map_entries(const std::vector<nlohmann::json>& records,
                                std::span<const tvm::ir::Var> params,
                                std::vector<uint64_t> positions) {
  // `std::unique` removes only adjacent repeats, so the sort is needed for distinctness as well as
  // for the order.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  TensorMapSpecs specs;
  for (uint64_t position : positions) {
    std::string name = params[position]->name.str();
    const nlohmann::json* record = record_named(records, name);
    nlohmann::json entry = nlohmann::json::object();
    for (std::string_view key : kRecordKeys) {
      // Without a record every field is first set to null, so an entry has the same keys either
      // way.
      entry[std::string(key)] = record ? (*record)[std::string(key)] : nlohmann::json();
    }
    // A parameter without a record gets the number 0 here, while a record supplies serialized
    // text, so a reader of the entry has to accept both.
    if (!record) entry["base_byte_offset"] = 0;
    entry["name"] = name;
    // This is the position in `params`, not in `entries`: with positions {3, 1, 3} the first entry
    // holds 1.
    entry["parameter_index"] = position;
    specs.entries.push_back(std::move(entry));
    // A record alone does not make a parameter implicit; its `base_buffer` must also be non-null.
    // A record with a null base still fills in the entry's fields.
    bool implicit = record != nullptr && !(*record)["base_buffer"].is_null();
    specs.parameters.push_back(TensorMapParameter{std::move(name), position, implicit});
  }
  return specs;
}

}  // namespace frontend::emit::raw_tma
