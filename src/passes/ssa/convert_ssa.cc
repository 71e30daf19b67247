// SSA conversion ("vura.ConvertSSA"): rewrites functions so that no
// variable object is defined twice. The first definition of a variable
// stays; every later one (in an enclosing or sibling construct, or in an
// earlier function of the module) binds a fresh variable of the same name
// and type, and the uses it governs follow it until its scope ends. It runs
// wherever statements are copied or functions combined: after loop
// unrolling, private-function inlining and the host/device split.
//
// This file holds the entries, the module, function and statement drivers,
// and the converter's scopes and renaming; the node handlers are in
// convert_ssa_nodes.cc, the buffer rebuilds in convert_ssa_buffers.cc.
#include "passes/ssa/convert_ssa.h"

#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/map.h"
#include "passes/defaults/mutate.h"
#include "passes/ssa/ssa_converter.h"
#include "support/bounds.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/ir/node_net.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::ssa {

using tvm_ffi::Any;
using tvm_ffi::AnyView;

ir::Var fresh_variable(const ir::Var& var) {
  return ir::make_node<ir::Var>(ir::OptionalRef<ir::Span>(), var->ty, var->name);
}

// ---------------------------------------------------------------- scopes and renaming
// A variable defined again gets a fresh one, and everything converted under
// the definition is converted again for it (none of it can be an answer
// kept from before): the node net counts that work as nodes built
// (kRedefinitionWork in the library's table of weights), so that a shared
// statement defining a variable, met along many paths, is refused after
// about as much work as the net allows elsewhere.
ir::Var SsaConverter::define_local(const ir::Var& var) {
  changed_state();
  if (defined_variables_.try_emplace(var).second) return var;
  ir::NodeNet::count_nodes(support::bounds::kRedefinitionWork);
  ir::Var fresh = fresh_variable(var);
  push_variable_remap(var, fresh);
  return fresh;
}

void SsaConverter::push_variable_remap(const ir::Var& old_var, ir::Var new_var) {
  if (scopes_.empty()) throw tvm_ffi::Error("RuntimeError", "variable remaps require an active scope");
  scoped_remaps_.try_emplace(old_var).first->push_back(std::move(new_var));
  scopes_.back().remapped_variables.push_back(old_var);
  changed_state();
}

ir::Var SsaConverter::current_variable(const ir::Var& var) const {
  if (const std::vector<ir::Var>* stack = scoped_remaps_.find(var); stack && !stack->empty()) {
    return stack->back();
  }
  if (const ir::Var* replacement = function_remaps_.find(var)) return *replacement;
  return var;
}

void SsaConverter::enter_scope() { scopes_.emplace_back(); }

// Pops what the innermost scope pushed, buffers first, each last recorded
// first. Scopes are entered and left in pairs (Scope), so one is open.
void SsaConverter::exit_scope() noexcept {
  if (scopes_.empty()) return;
  ScopeRecord scope = std::move(scopes_.back());
  scopes_.pop_back();
  auto pop = [](auto& stacks, const ir::Var& key) {
    auto* stack = stacks.find(key);
    if (stack == nullptr) return;
    stack->pop_back();
    if (stack->empty()) stacks.erase(key);
  };
  for (auto it = scope.remapped_buffers.rbegin(); it != scope.remapped_buffers.rend(); ++it) {
    pop(buffer_versions_, *it);
  }
  for (auto it = scope.remapped_variables.rbegin(); it != scope.remapped_variables.rend(); ++it) {
    pop(scoped_remaps_, *it);
  }
  if (!scope.remapped_buffers.empty() || !scope.remapped_variables.empty()) changed_state();
}

vura::Stmt SsaConverter::mutate_scoped_statement(const vura::Stmt& stmt, uint32_t kind) {
  Scope scope(*this);
  return frame::mutate_to<vura::Stmt>(*this, AnyView(stmt), kind);
}

// ---------------------------------------------------------------- drivers
ir::DictAttrs SsaConverter::convert_attributes(const ir::DictAttrs& attrs) {
  std::vector<tvm_ffi::Map::Entry> entries = attrs->dict.items();
  bool changed = false;
  for (tvm_ffi::Map::Entry& entry : entries) {
    Any converted;
    if (tvm_ffi::TypeTraits<ir::PrimExpr>::check_any_strict(entry.second.view())) {
      converted = Any(tvm_ffi::convert<ir::PrimExpr>(frame::run(*this, entry.second).view()));
    } else if (tvm_ffi::TypeTraits<vura::Stmt>::check_any_strict(entry.second.view())) {
      converted = Any(tvm_ffi::convert<vura::Stmt>(frame::run(*this, entry.second).view()));
    } else {
      continue;
    }
    if (converted.object() == entry.second.object()) continue;
    entry.second = std::move(converted);
    changed = true;
  }
  if (!changed) return attrs;
  return ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(entries));
}

void SsaConverter::end_function() noexcept {
  function_remaps_.clear();
  buffer_versions_.clear();
  frame::forget_memo(*this);
  changed_state();
}

PrimFunc SsaConverter::convert_function(const PrimFunc& func) {
  // Declared first, so the function scope ends before the function's
  // remaps are dropped, on every way out.
  struct EndFunction {
    SsaConverter& converter;
    ~EndFunction() { converter.end_function(); }
  } end_function{*this};
  Scope scope(*this);

  std::vector<ir::Var> params;
  const int64_t count = func->params.size();
  params.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    ir::Var param = func->params[i];
    if (!defined_variables_.try_emplace(param).second) {
      ir::Var fresh = fresh_variable(param);
      function_remaps_.set(param, fresh);
      changed_state();
      param = std::move(fresh);
    }
    params.push_back(std::move(param));
  }
  register_implicit_buffer_variables(func);
  for (int64_t i = 0; i < count; ++i) {
    ir::Var param = func->params[i];
    if (!tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(AnyView(param))) continue;
    params[static_cast<size_t>(i)] = rebuild_buffer_parameter(vura::BufferVar::unchecked(param));
  }

  ir::DictAttrs attrs = convert_attributes(func->attrs);
  vura::Stmt old_body = tvm::transform::utils::prim_func_body(func);
  auto body = tvm_ffi::convert<vura::Stmt>(frame::run(*this, Any(old_body)).view());

  bool same_params = true;
  for (int64_t i = 0; i < count && same_params; ++i) {
    same_params = params[static_cast<size_t>(i)].same_as(func->params[i]);
  }
  if (same_params && attrs.same_as(func->attrs) && body.same_as(old_body)) return func;
  return PrimFunc::with_metadata(std::move(params), std::move(body), func->return_type,
                                 std::move(attrs), func->span);
}

vura::Stmt SsaConverter::convert_statement(vura::Stmt stmt) {
  Scope scope(*this);
  return tvm_ffi::convert<vura::Stmt>(frame::run(*this, Any(std::move(stmt))).view());
}

// ---------------------------------------------------------------- entries
tvm::ir::IRModule convert_ssa_module(tvm::ir::IRModule module) {
  SsaConverter converter;
  std::vector<tvm_ffi::Map::Entry> functions = module->functions.items();
  bool changed = false;
  for (tvm_ffi::Map::Entry& entry : functions) {
    if (entry.second.type_index() != vura::stmt::PrimFuncObj::type_index()) continue;
    const PrimFunc func = entry.second.as<PrimFunc>();
    const tvm::transform::FunctionFrame frame(entry.first.as<tvm::ir::GlobalVar>(), func);
    PrimFunc converted = frame.run([&] { return converter.convert_function(func); });
    if (converted.same_as(func)) continue;
    entry.second = Any(std::move(converted));
    changed = true;
  }
  if (!changed) return module;
  return tvm::ir::IRModule::with_metadata(tvm::ir::FunctionMap(tvm_ffi::Map::from(functions)),
                                          module->host_fields);
}

PrimFunc convert_ssa_prim_func(PrimFunc func) {
  SsaConverter converter;
  return converter.convert_function(func);
}

vura::Stmt convert_ssa_stmt(vura::Stmt stmt) {
  SsaConverter converter;
  return converter.convert_statement(std::move(stmt));
}

tvm::transform::Pass convert_ssa() {
  return tvm::transform::create_module_pass_with_context(
      "vura.ConvertSSA", 0, {}, false,
      [](tvm::ir::IRModule module, tvm::transform::PassContext) {
        return convert_ssa_module(std::move(module));
      });
}

}  // namespace passes::ssa
