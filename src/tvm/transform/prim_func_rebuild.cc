#include "tvm/transform/prim_func_rebuild.h"

#include <optional>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/call.h"

namespace tvm::transform::utils {
namespace {

// The old dictionary's entries but `key`'s, in the host map's order.
std::vector<tvm_ffi::Map::Entry> entries_without(const PrimFunc& func, std::string_view key) {
  std::vector<tvm_ffi::Map::Entry> entries = func->attrs->dict.items();
  std::erase_if(entries, [&](const tvm_ffi::Map::Entry& entry) {
    std::optional<tvm_ffi::String> name = entry.first.try_as<tvm_ffi::String>();
    return name && name->view() == key;
  });
  return entries;
}

PrimFunc with_attr_entries(const PrimFunc& func, std::vector<tvm_ffi::Map::Entry> entries) {
  prim_func_body(func);
  ir::DictAttrs attrs = ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(entries));
  return PrimFunc::from_complete_fields(func->span, func->ty, std::move(attrs), func->params,
                                       func->return_type, func->body);
}

}  // namespace

tvm_ffi::Error missing_body_error() { return tvm_ffi::Error("RuntimeError", "PrimFunc has no body"); }

vura::Stmt prim_func_body(const PrimFunc& func) {
  std::optional<vura::Stmt> body = func->body.value();
  if (!body) throw missing_body_error();
  return *std::move(body);
}

PrimFunc with_prim_func_body(const PrimFunc& func, vura::Stmt body) {
  return PrimFunc::from_complete_fields(func->span, func->ty, func->attrs, func->params,
                                        func->return_type, std::move(body));
}

PrimFunc with_prim_func_attr(const PrimFunc& func, std::string_view key, tvm_ffi::Any value) {
  std::vector<tvm_ffi::Map::Entry> entries = entries_without(func, key);
  entries.emplace_back(tvm_ffi::Any(tvm_ffi::String(key)), std::move(value));
  return with_attr_entries(func, std::move(entries));
}

PrimFunc without_prim_func_attr(const PrimFunc& func, std::string_view key) {
  return with_attr_entries(func, entries_without(func, key));
}

}  // namespace tvm::transform::utils
