#include "tvm/ir/module.h"

#include <set>
#include <string>
#include <vector>

#include "ffi/error.h"

namespace tvm::ir {
namespace {

[[noreturn]] void throw_duplicate(std::string_view name) {
  throw tvm_ffi::Error("ValueError", "duplicate global function name " + std::string(name));
}

}  // namespace

IRModule IRModule::with_metadata(FunctionMap functions,
                                 std::array<tvm_ffi::ObjectRef, 3> host_fields) {
  std::set<std::string, std::less<>> seen;
  std::vector<tvm_ffi::Map::Entry> by_name;
  for (auto& [key, value] : functions.items()) {
    GlobalVar gvar = key.as<GlobalVar>();
    std::string_view name = gvar->name.view();
    if (!seen.emplace(name).second) throw_duplicate(name);
    by_name.emplace_back(tvm_ffi::Any(gvar->name), std::move(key));
  }
  tvm_ffi::TypedMap<tvm_ffi::String, GlobalVar> index(tvm_ffi::Map::from(by_name));
  return make_node<IRModule>(std::move(functions), std::move(host_fields), std::move(index));
}

IRModule IRModule::update_function_owned(IRModule module, const GlobalVar& gvar,
                                         const BaseFunc& func) {
  std::string_view name = gvar->name.view();
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [key, value] : module->functions.items()) {
    if (key.as<GlobalVar>()->name.view() == name) {
      if (key.object() == gvar.ObjectRef::get()) continue;
      throw_duplicate(name);
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  entries.emplace_back(tvm_ffi::Any(gvar), tvm_ffi::Any(func));
  FunctionMap functions(tvm_ffi::Map::from(entries));
  return with_metadata(std::move(functions), module->host_fields);
}

}  // namespace tvm::ir
