// Target binding gives every function of a module its "target" attribute,
// first in the host's pipeline: the split of host and device code, the
// packed calling convention and memory verification all read it.
//
// The pass takes one target, which may carry a host. Externally visible
// functions (those with a "global_symbol") get that target, keeping a
// target of their own if they have one (then only the host is attached).
// Functions marked "vura.is_host_func" get the host target. Every other
// function is placed by where the externally visible functions call it
// from: host code gets the host target, device code or no caller at all
// the device target. A function called from both sides stays the device
// version, and a copy with every definition renewed and the host target is
// added under a new name "<name>_host" after all other functions; the
// host-side calls in externally visible functions then name the copy.
// Calls made inside internal functions are never surveyed nor redirected.
//
// Device code is what lies inside a "vura.device_entry", "virtual_thread"
// or "thread_extent" attribute or a thread-binding loop.
#include "passes/host_device/bind_target.h"

#include <string>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/function.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/visit.h"
#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "tvm/ir/host_call.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::target::Target;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

// ---------------------------------------------------------------- survey
struct ClassifiedCalls {
  defaults::IdentitySet host_calls;
  defaults::IdentitySet device_calls;
  bool in_device = false;
  frame::VisitMemo shared;  // the code each shared node was visited in
};

using SurveyContext = VisitContext<ClassifiedCalls>;

VisitOutcome visit(SurveyContext& ctx, const tvm_ffi::ObjectRef& child) {
  return child.defined() ? ctx.visit_raw(AnyView(child), ctx.kind()) : VisitOutcome::proceed();
}

VisitOutcome visit_each(SurveyContext& ctx, std::initializer_list<const tvm_ffi::ObjectRef*> children) {
  for (const tvm_ffi::ObjectRef* child : children) {
    VisitOutcome outcome = visit(ctx, *child);
    if (!outcome.is_continue()) return outcome;
  }
  return VisitOutcome::proceed();
}

template <class F>
VisitOutcome survey_once_per_side(SurveyContext& ctx, F&& visit_fn) {
  ClassifiedCalls& calls = ctx.state_mut();
  return visit_shared_once(ctx, calls.shared, calls.in_device ? 1 : 0, visit_fn);
}

VisitOutcome survey_call(SurveyContext& ctx, const ir::Call& call) {
  return survey_once_per_side(ctx, [&] {
    ClassifiedCalls& calls = ctx.state_mut();
    if (call->op.type_index() == ir::GlobalVarObj::type_index()) {
      (calls.in_device ? calls.device_calls : calls.host_calls).try_emplace(call->op);
    }
    if (ir::is_kind(call->op.type_index(), ir::Kind::OpaqueExpr)) {
      VisitOutcome outcome = visit(ctx, call->op);
      if (!outcome.is_continue()) return outcome;
    }
    for (AnyView arg : call->args) {
      VisitOutcome outcome = ctx.visit_raw(arg, ctx.kind());
      if (!outcome.is_continue()) return outcome;
    }
    return VisitOutcome::proceed();
  });
}

VisitOutcome survey_loop(SurveyContext& ctx, const vura::For& loop) {
  FlagScope device(ctx.state_mut().in_device, loop->kind == vura::THREAD_BINDING);
  return visit_each(ctx, {&loop->min, &loop->extent, &loop->step.ref(), &loop->body});
}

VisitOutcome survey_attribute(SurveyContext& ctx, const vura::AttrStmt& attr) {
  FlagScope device(ctx.state_mut().in_device, opens_device_code(attr->attr_key.view()));
  return visit_each(ctx, {&attr->value, &attr->body});
}

VisitOutcome survey_default(SurveyContext& ctx, AnyView value) {
  return survey_once_per_side(ctx, [&] { return defaults::visit_stmt_expr_default(ctx, value); });
}

// The callees of the calls in the externally visible functions' bodies,
// by the side they are called from.
ClassifiedCalls survey(const std::vector<tvm_ffi::Map::Entry>& functions) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks surveyor(ClassifiedCalls{}, on<ir::Call>(&survey_call),
                                          on<vura::For>(&survey_loop),
                                          on<vura::AttrStmt>(&survey_attribute),
                                          catch_all(&survey_default));
  for (const tvm_ffi::Map::Entry& entry : functions) {
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func || !function_attr(*func, "global_symbol")) continue;
    tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), *func).run([&] {
      tvm_ffi::extra::visit_root(surveyor, AnyView(function_body(*func)));
    });
  }
  ClassifiedCalls calls = std::move(surveyor).into_state();
  calls.shared = frame::VisitMemo();
  return calls;
}

// ---------------------------------------------------------------- redirection
// Rewrites the host-side calls of functions that got a host copy so that
// they call the copy.
class CallSubstitutor : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  explicit CallSubstitutor(const defaults::IdentityMap<ir::GlobalVar>& host_copies)
      : Mutator(kType), host_copies_(host_copies) {}

  ir::Expr mutate_call(ir::Call call, uint32_t kind) {
    auto rewritten = tvm_ffi::convert<ir::Call>(defaults::mutate_expr_default(*this, call, kind));
    if (in_device_) return rewritten;
    const ir::GlobalVar* copy = host_copies_.find(rewritten->op);
    if (copy == nullptr) return rewritten;
    return ir::Call::from_complete_fields(rewritten->span, rewritten->ty, *copy, rewritten->args,
                                          rewritten->attrs, rewritten->type_list);
  }
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind) {
    FlagScope device(in_device_, loop->kind == vura::THREAD_BINDING);
    return tvm_ffi::convert<vura::For>(defaults::mutate_stmt_default(*this, std::move(loop), kind));
  }
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    FlagScope device(in_device_, opens_device_code(attr->attr_key.view()));
    return tvm_ffi::convert<vura::AttrStmt>(defaults::mutate_stmt_default(*this, std::move(attr), kind));
  }

  // The version of the type's memo: a node's rewrite depends on the node
  // and on whether it stands in device code.
  uint64_t state_version() const noexcept { return in_device_ ? 1 : 0; }

 private:
  const defaults::IdentityMap<ir::GlobalVar>& host_copies_;
  bool in_device_ = false;
};

// A shared call or other node is rewritten once on each side; loops and
// attributes, which set the side for their body, at each occurrence.
constexpr frame::Override kCallSubstitutorOverrides[] = {
    frame::exact<&CallSubstitutor::mutate_call>,                            // "ir.Call"
    frame::exact<&CallSubstitutor::mutate_loop, frame::kEachMeeting>,       // "vura.For"
    frame::exact<&CallSubstitutor::mutate_attribute, frame::kEachMeeting>,  // "vura.AttrStmt"
};
const frame::MutatorType CallSubstitutor::kType{kCallSubstitutorOverrides, &defaults::mutate_stmt_expr_default,
                                                frame::ValueRewrite::kInRun,
                                                frame::every_object(frame::memo_by<&CallSubstitutor::state_version>())};

// ---------------------------------------------------------------- binding
struct Targets {
  Target given;
  std::optional<Target> given_host;
  Target host;    // the given host, else "llvm"
  Target device;  // the given target without its host
};

// What one function of the module becomes, and its host copy if it needs one.
class Binder {
 public:
  Binder(Targets targets, ClassifiedCalls calls, const ir::IRModule& module)
      : targets_(std::move(targets)),
        calls_(std::move(calls)),
        supply_(tvm::transform::utils::global_name_supply(module)) {}

  PrimFunc bind(const ir::GlobalVar& gvar, const PrimFunc& func) {
    const bool external = function_attr(func, "global_symbol").has_value();
    if (std::optional<Target> own = function_target_attr(func)) {
      if (external && !own->host() && targets_.given_host) {
        return with_attrs(func, {{"target", Any(own->with_host(*targets_.given_host))}});
      }
      return func;
    }
    if (function_int_attr(func, "vura.is_host_func").value_or(0) != 0) {
      return with_attrs(without_attr(func, "vura.is_host_func"),
                        {{"target", Any(targets_.host.with_host(targets_.host))}});
    }
    if (external) return with_attrs(func, {{"target", Any(targets_.given)}});
    const bool from_host = calls_.host_calls.contains(gvar);
    const bool from_device = calls_.device_calls.contains(gvar);
    if (from_host && !from_device) return with_attrs(func, {{"target", Any(targets_.host)}});
    if (from_host) add_host_copy(gvar, func);
    return with_attrs(func, {{"target", Any(targets_.device)}});
  }

  const defaults::IdentityMap<ir::GlobalVar>& host_copies() const { return host_copies_; }
  std::vector<tvm_ffi::Map::Entry>& copies() { return copies_; }

 private:
  void add_host_copy(const ir::GlobalVar& gvar, const PrimFunc& func) {
    static tvm_ffi::GlobalFunction renew_defs("s_tir.RenewDefs");
    auto copy = ir::call_host<PrimFunc>(renew_defs, func);
    tvm_ffi::String name = supply_.fresh_name(gvar->name.str() + "_host", false, true);
    ir::GlobalVar copy_var = ir::GlobalVar::with_span(name.view(), std::nullopt);
    host_copies_.set(gvar, copy_var);
    copies_.emplace_back(Any(copy_var), Any(with_attrs(copy, {{"target", Any(targets_.host)}})));
  }

  Targets targets_;
  ClassifiedCalls calls_;
  ir::unique_name_supply::UniqueNameSupply supply_;
  defaults::IdentityMap<ir::GlobalVar> host_copies_;
  std::vector<tvm_ffi::Map::Entry> copies_;
};

Targets targets_of(Target target) {
  std::optional<Target> given_host = target.host();
  Target host = given_host ? *given_host : Target::new_("llvm");
  Target device = target.without_host();
  return Targets{std::move(target), std::move(given_host), std::move(host), std::move(device)};
}

}  // namespace

ir::IRModule bind_target_module(ir::IRModule module, Target target) {
  Targets targets = targets_of(std::move(target));
  std::vector<tvm_ffi::Map::Entry> functions = module_functions(module);
  Binder binder(std::move(targets), survey(functions), module);
  std::vector<tvm_ffi::Map::Entry> output;
  output.reserve(functions.size());
  for (tvm_ffi::Map::Entry& entry : functions) {
    if (std::optional<PrimFunc> func = as_prim_func(entry.second)) {
      const auto gvar = entry.first.as<ir::GlobalVar>();
      entry.second = Any(tvm::transform::FunctionFrame(gvar, *func).run([&] { return binder.bind(gvar, *func); }));
    }
    output.push_back(std::move(entry));
  }
  for (tvm_ffi::Map::Entry& copy : binder.copies()) output.push_back(std::move(copy));

  if (!binder.host_copies().empty()) {
    for (tvm_ffi::Map::Entry& entry : output) {
      std::optional<PrimFunc> func = as_prim_func(entry.second);
      if (!func || !function_attr(*func, "global_symbol")) continue;
      entry.second = Any(tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), *func).run([&] {
        CallSubstitutor substitutor(binder.host_copies());
        Any body = frame::run(substitutor, Any(function_body(*func)));
        return tvm::transform::utils::with_prim_func_body(*func, tvm_ffi::convert<vura::Stmt>(body.view()));
      }));
    }
  }
  return rebuild_module(module, output);
}

tvm::transform::Pass bind_target_pass(Target target) {
  return tvm::transform::create_module_pass(
      "vura.BindTarget",
      [target = std::move(target)](ir::IRModule module) { return bind_target_module(std::move(module), target); });
}

}  // namespace passes::host_device
