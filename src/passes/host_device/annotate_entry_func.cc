// Entry annotation marks the one function of a module that a runtime calls
// first, setting its "vura.is_entry_func" to true. The host runs it on a
// host module before code generation. The entry is the only function of a
// one-function module (unless it is marked already or is no PrimFunc), or
// else the only externally visible function ("global_symbol") when that
// one is a PrimFunc; in every other case the module comes back as it was.
#include "passes/host_device/annotate_entry_func.h"

#include <optional>
#include <utility>
#include <vector>

#include "ffi/map.h"
#include "passes/host_device/functions.h"
#include "tvm/ir/call.h"
#include "tvm/ir/reflection.h"
#include "tvm/transform/pass_frame.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
using tvm_ffi::Any;

// The attribute `key` of any kind of function: a PrimFunc's own field, the
// reflected "attrs" of another kind.
std::optional<Any> any_function_attr(const Any& function, std::string_view key) {
  if (std::optional<PrimFunc> func = as_prim_func(function)) return function_attr(*func, key);
  Any attrs = ir::read_reflected_field(function.as<tvm_ffi::ObjectRef>(), "attrs");
  return tvm_ffi::convert<ir::DictAttrs>(attrs.view())->dict.get(tvm_ffi::String(key));
}

ir::IRModule mark_entry(const ir::IRModule& module, const Any& gvar, const PrimFunc& func) {
  const auto var = gvar.as<ir::GlobalVar>();
  PrimFunc marked = tvm::transform::FunctionFrame(var, func).run(
      [&] { return with_attrs(func, {{"vura.is_entry_func", Any(true)}}); });
  ir::IRModule copy = ir::IRModule::with_metadata(module->functions, module->host_fields);
  return ir::IRModule::update_function_owned(std::move(copy), var, marked);
}

}  // namespace

ir::IRModule annotate_entry_func_module(ir::IRModule module) {
  std::vector<tvm_ffi::Map::Entry> functions = module_functions(module);
  if (functions.size() == 1) {
    const auto& [gvar, function] = functions.front();
    if (std::optional<Any> marked = any_function_attr(function, "vura.is_entry_func");
        marked && tvm_ffi::convert<int64_t>(marked->view()) != 0) {
      return module;
    }
    std::optional<PrimFunc> func = as_prim_func(function);
    if (!func) return module;
    return mark_entry(module, gvar, *func);
  }
  size_t visible_prim_funcs = 0;
  bool visible_other = false;
  const tvm_ffi::Map::Entry* entry = nullptr;
  for (const tvm_ffi::Map::Entry& candidate : functions) {
    std::optional<Any> symbol = any_function_attr(candidate.second, "global_symbol");
    if (!symbol) continue;
    tvm_ffi::convert<tvm_ffi::String>(symbol->view());
    if (as_prim_func(candidate.second)) {
      ++visible_prim_funcs;
      entry = &candidate;
    } else {
      visible_other = true;
    }
  }
  if (visible_prim_funcs != 1 || visible_other) return module;
  return mark_entry(module, entry->first, *as_prim_func(entry->second));
}

tvm::transform::Pass annotate_entry_func_pass() {
  return tvm::transform::create_module_pass(
      "vura.AnnotateEntryFunc",
      [](ir::IRModule module) { return annotate_entry_func_module(std::move(module)); });
}

}  // namespace passes::host_device
