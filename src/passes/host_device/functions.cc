/*
 * Reads attributes through one lookup, function_attr, to which the typed readers add a conversion,
 * and edits them on a copied list of entries. Both with_attrs and without_attr end in
 * with_attr_entries, which checks for a body and builds a new function, while module_functions and
 * rebuild_module make the same round trip for a module's function map.
 */
#include "passes/host_device/functions.h"

#include <algorithm>

#include "ffi/error.h"
#include "tvm/ir/call.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::host_device {
namespace {

// An entry whose key is not a string never matches, so edits by name leave it in place.
bool is_key(const tvm_ffi::Map::Entry& entry, std::string_view key) {
  std::optional<tvm_ffi::String> name = entry.first.try_as<tvm_ffi::String>();
  return name && name->view() == key;
}

PrimFunc with_attr_entries(const PrimFunc& func, std::vector<tvm_ffi::Map::Entry> entries) {
  // Called only for its RuntimeError on a function without a body; the result is dropped.
  function_body(func);
  tvm::ir::DictAttrs attrs = tvm::ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(entries));
  return PrimFunc::from_complete_fields(func->span, func->ty, std::move(attrs), func->params,
                                        func->return_type, func->body);
}

}  // namespace

tvm::vura::Stmt function_body(const PrimFunc& func) { return tvm::transform::utils::prim_func_body(func); }

std::optional<tvm_ffi::Any> function_attr(const PrimFunc& func, std::string_view key) {
  return func->attrs->dict.get(tvm_ffi::String(key));
}

std::optional<int64_t> function_int_attr(const PrimFunc& func, std::string_view key) {
  std::optional<tvm_ffi::Any> value = function_attr(func, key);
  // Absence is settled before converting, so nullopt never stands for a value of the wrong type.
  if (!value) return std::nullopt;
  return tvm_ffi::convert<int64_t>(value->view());
}

std::optional<tvm_ffi::String> function_symbol(const PrimFunc& func) {
  std::optional<tvm_ffi::Any> value = function_attr(func, "global_symbol");
  if (!value) return std::nullopt;
  return tvm_ffi::convert<tvm_ffi::String>(value->view());
}

std::optional<tvm::target::Target> function_target_attr(const PrimFunc& func) {
  std::optional<tvm_ffi::Any> value = function_attr(func, "target");
  if (!value) return std::nullopt;
  return tvm_ffi::convert<tvm::target::Target>(value->view());
}

void replace_attributes(std::vector<tvm_ffi::Map::Entry>& entries, std::span<AttrUpdate> updates) {
  for (auto& [key, value] : updates) {
    // Erasing before appending keeps one entry per key: entries a, b with updates a=1, a=2 become
    // b, a=1 and then b, a=2.
    std::erase_if(entries, [&key = key](const tvm_ffi::Map::Entry& entry) { return is_key(entry, key); });
    // The value is moved out, so the caller's updates are spent afterwards.
    entries.emplace_back(tvm_ffi::Any(tvm_ffi::String(key)), std::move(value));
  }
}

PrimFunc with_attrs(const PrimFunc& func, std::vector<AttrUpdate> updates) {
  std::vector<tvm_ffi::Map::Entry> entries = func->attrs->dict.items();
  replace_attributes(entries, updates);
  return with_attr_entries(func, std::move(entries));
}

PrimFunc without_attr(const PrimFunc& func, std::string_view key) {
  std::vector<tvm_ffi::Map::Entry> entries = func->attrs->dict.items();
  // An absent key is no error: the function is still rebuilt, with the same entries.
  std::erase_if(entries, [&](const tvm_ffi::Map::Entry& entry) { return is_key(entry, key); });
  return with_attr_entries(func, std::move(entries));
}

std::vector<tvm_ffi::Map::Entry> module_functions(const tvm::ir::IRModule& module) {
  return module->functions.items();
}

tvm::ir::IRModule rebuild_module(const tvm::ir::IRModule& module,
                                 const std::vector<tvm_ffi::Map::Entry>& functions) {
  tvm::ir::FunctionMap map(tvm_ffi::Map::from(functions));
  return tvm::ir::IRModule::with_metadata(std::move(map), module->host_fields);
}

std::optional<PrimFunc> as_prim_func(const tvm_ffi::Any& function) {
  return function.try_as<PrimFunc>();
}

}  // namespace passes::host_device
