// Private function inlining ("vura.InlinePrivateFunctions"), a module pass.
// A private function is a PrimFunc of the module without the attribute
// "global_symbol". A statement that only calls one, Evaluate(f(args)),
// becomes f's body specialised to the arguments by the host
// ("vura.Specialize"), with the calls in that body inlined in turn.
// Recursive private functions, those with a buffer parameter and calls
// between functions of different targets stay calls. Once anything was
// inlined, the private functions that nothing left in the module names (no
// remaining call, and no mention in another remaining entry of any kind)
// are removed, and the module is converted to SSA form, since two copies of
// one body define the same variables. Which functions remain is decided
// before anything is rewritten (InlinePlanner), so that a function that
// goes is not rewritten at all: a chain of private functions each calling
// the next once is inlined once, into its caller, not again into each link.
//
// Inlining writes a callee's statements once per call, so a chain of
// private functions each calling the next twice adds 2^K statements after
// K levels. Before anything is inlined, what inlining adds is counted by
// tvm_ffi::extra::count_occurrences (InlinedCount): at each path to a
// statement that calls an inlinable function, the callee's nodes with its
// own calls inlined, and one for each parameter the copy binds; the
// callers' own nodes count nothing, nor does a function that no rewrite
// reaches (one no one calls, or only a function that goes). Past the
// call's allowance support::bounds::kInlinedNodes, 2^18 and 8 for each
// reference the module holds, the module is refused with a RuntimeError
// naming the count and both parts of the allowance.
//
//   Evaluate  a call of an inlinable function becomes its specialised body
//   Call      a call that stays keeps its callee in the module
#include "passes/tile/inline_private_functions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "extra/occurrences.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/mutator.h"
#include "passes/ssa/convert_ssa.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/ir/host_call.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using defaults::IdentityMap;
using defaults::IdentitySet;
using frame::MutateResult;
using tvm::transform::utils::prim_func_body;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;
using vura::stmt::PrimFunc;

using CallGraph = IdentityMap<std::vector<ir::GlobalVar>>;

constexpr std::string_view kRefusedWhat =
    "vura.InlinePrivateFunctions: expressions and statements that inlining adds";

bool is_stmt(int32_t index) { return ir::is_kind(index, ir::Kind::Stmt); }
bool is_expr(int32_t index) { return ir::is_kind(index, ir::Kind::Expr); }
// A statement walk enters no expression.
bool expr_or_leaf(int32_t index) { return is_expr(index) || tvm_ffi::extra::leaf_occurrence_kind(index); }

const ir::CallObj* as_call(const ir::Expr& expr) {
  if (expr.type_index() != ir::CallObj::type_index()) return nullptr;
  return static_cast<const ir::CallObj*>(expr.get());
}

bool is_global_var(AnyView value) { return value.type_index() == ir::GlobalVarObj::type_index(); }

// The global variables that are the callee of a call somewhere in `body`,
// in statements or inside expressions.
std::vector<ir::GlobalVar> callees_of(const Stmt& body) {
  IdentitySet seen;
  std::vector<ir::GlobalVar> callees;
  defaults::walk_once(AnyView(body), [&](AnyView value) {
    if (value.type_index() != ir::CallObj::type_index()) return true;
    const tvm_ffi::ObjectRef& op = reinterpret_cast<const ir::CallObj*>(value.object())->op;
    if (is_global_var(AnyView(op)) && seen.try_emplace(op).second) {
      callees.push_back(ir::GlobalVar::unchecked(op));
    }
    return true;
  });
  return callees;
}

// The functions that reach themselves through the call graph: those that
// call themselves, and those of a strongly connected component of several
// (found in one walk of the graph, without recursion).
IdentitySet recursive_functions(const CallGraph& graph, const std::vector<ir::GlobalVar>& functions) {
  struct Visit {
    size_t index;
    size_t low;  // the least index reachable within the open component
    bool open;   // on the component stack
  };
  struct Frame {
    ir::GlobalVar function;
    size_t next_callee;
  };
  IdentityMap<Visit> visits;  // node-based: entries stay where they are
  std::vector<ir::GlobalVar> open;
  std::vector<Frame> frames;
  IdentitySet recursive;
  size_t next_index = 0;
  auto start = [&](const ir::GlobalVar& function) {
    visits.set(function, Visit{next_index, next_index, true});
    ++next_index;
    open.push_back(function);
    frames.push_back(Frame{function, 0});
  };
  for (const ir::GlobalVar& root : functions) {
    if (visits.contains(root)) continue;
    start(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      Visit& visit = *visits.find(frame.function);
      const std::vector<ir::GlobalVar>* callees = graph.find(frame.function);
      if (callees != nullptr && frame.next_callee < callees->size()) {
        const ir::GlobalVar callee = (*callees)[frame.next_callee++];
        if (callee.same_as(frame.function)) recursive.try_emplace(callee);
        if (const Visit* seen = visits.find(callee)) {
          if (seen->open) visit.low = std::min(visit.low, seen->index);
        } else {
          start(callee);
        }
        continue;
      }
      const ir::GlobalVar function = frame.function;
      frames.pop_back();
      if (visit.low == visit.index) {
        std::vector<ir::GlobalVar> component;
        do {
          component.push_back(std::move(open.back()));
          open.pop_back();
          visits.find(component.back())->open = false;
        } while (!component.back().same_as(function));
        if (component.size() > 1) {
          for (const ir::GlobalVar& member : component) recursive.try_emplace(member);
        }
      }
      if (!frames.empty()) {
        Visit& caller = *visits.find(frames.back().function);
        caller.low = std::min(caller.low, visit.low);
      }
    }
  }
  return recursive;
}

bool has_buffer_parameter(const PrimFunc& func) {
  for (AnyView param : func->params) {
    if (tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(param)) return true;
  }
  return false;
}

std::optional<Any> attribute(const PrimFunc& func, const char* key) {
  return func->attrs->dict.get(AnyView(tvm_ffi::String(key)));
}

// A call is inlined across targets only when one side has none or both
// have the same.
bool targets_agree(const std::optional<Any>& caller_target, const PrimFunc& callee) {
  std::optional<Any> callee_target = attribute(callee, "target");
  return !caller_target || !callee_target ||
         tvm::transform::utils::structural_equal(caller_target->view(), callee_target->view());
}

// The private functions that may be inlined, by global variable; `graph`
// receives every function's callees.
IdentityMap<PrimFunc> inlinable_functions(const ir::IRModule& module, CallGraph& graph) {
  std::vector<std::pair<ir::GlobalVar, PrimFunc>> functions;
  for (const auto& [gvar, func] : module->functions.items()) {
    if (func.type_index() != vura::stmt::PrimFuncObj::type_index()) continue;
    functions.emplace_back(gvar.as<ir::GlobalVar>(), func.as<PrimFunc>());
    const ir::GlobalVar& var = functions.back().first;
    const PrimFunc& prim_func = functions.back().second;
    graph.set(var, tvm::transform::FunctionFrame(var, prim_func).run(
                       [&] { return callees_of(prim_func_body(prim_func)); }));
  }
  std::vector<ir::GlobalVar> vars;
  for (const auto& [gvar, func] : functions) vars.push_back(gvar);
  const IdentitySet recursive = recursive_functions(graph, vars);
  IdentityMap<PrimFunc> inlinable;
  for (const auto& [gvar, func] : functions) {
    if (attribute(func, "global_symbol") || recursive.contains(gvar) || has_buffer_parameter(func)) {
      continue;
    }
    inlinable.set(gvar, func);
  }
  return inlinable;
}

// What inlining adds to a function: at each path to a statement that calls
// an inlinable function (whatever the targets), what a copy of the callee
// adds, its "whole" count and one for each of its parameters. A function's
// whole count is its statements once per path to them (each is written
// again at every path), a call statement of an inlinable function counting
// as what a copy of that callee adds, and its distinct expressions, leaves
// aside (a copy rebuilds a shared one once). Each function is counted
// once, callees first; all saturating.
class InlinedCount {
 public:
  InlinedCount(const IdentityMap<PrimFunc>& inlinable, const CallGraph& graph)
      : inlinable_(inlinable), graph_(graph) {}

  uint64_t added_to(const ir::GlobalVar& gvar, const PrimFunc& func) {
    if (const std::vector<ir::GlobalVar>* callees = graph_.find(gvar)) {
      for (const ir::GlobalVar& callee : *callees) {
        if (const PrimFunc* body = inlinable_.find(callee)) whole(callee, *body);
      }
    }
    const Stmt body = prim_func_body(func);
    tvm_ffi::extra::OccurrenceCount sites(&no_kind, &expr_or_leaf);
    for_each_call_site(body, [&](const TVMFFIObject* site, uint64_t callee) { sites.counts.set(site, callee); });
    tvm_ffi::extra::count_occurrences(sites, AnyView(body));
    return sites.occurrences;
  }

 private:
  static bool no_kind(int32_t) { return false; }

  // Callees first, without recursion: a function is counted once all the
  // inlinable functions it calls are (they never reach it back).
  uint64_t whole(const ir::GlobalVar& root, const PrimFunc& root_func) {
    if (const uint64_t* known = counted_.find(root)) return *known;
    std::vector<std::pair<ir::GlobalVar, PrimFunc>> stack{{root, root_func}};
    while (!stack.empty()) {
      const auto [gvar, func] = stack.back();
      bool ready = true;
      if (const std::vector<ir::GlobalVar>* callees = graph_.find(gvar)) {
        for (const ir::GlobalVar& callee : *callees) {
          const PrimFunc* body = inlinable_.find(callee);
          if (body == nullptr || counted_.contains(callee)) continue;
          stack.emplace_back(callee, *body);
          ready = false;
        }
      }
      if (!ready) continue;
      stack.pop_back();
      if (!counted_.contains(gvar)) counted_.set(gvar, whole_count(func));
    }
    return *counted_.find(root);
  }

  // Hands `visit` each statement of `body` that calls an inlinable function,
  // with what a copy of that callee adds: its whole count, and one for each
  // parameter the copy binds (the host's specialisation substitutes each).
  // A walk whose map of shared nodes holds such a statement (an entry holds
  // a reference, so the walk takes it as shared) adds the entry at every
  // path to it and does not enter it.
  template <class Visit>
  void for_each_call_site(const Stmt& body, Visit&& visit) const {
    defaults::walk_once(AnyView(body), [&](AnyView value) {
      if (value.type_index() != vura::EvaluateObj::type_index()) return true;
      const ir::CallObj* call = as_call(reinterpret_cast<const vura::EvaluateObj*>(value.object())->value);
      const PrimFunc* callee = call != nullptr ? inlinable_.find(call->op) : nullptr;
      if (callee == nullptr) return true;
      const auto params = static_cast<uint64_t>((*callee)->params.size());
      visit(value.object(), support::checked::saturating_add(*counted_.find(call->op), params));
      return false;
    });
  }

  uint64_t whole_count(const PrimFunc& func) {
    const Stmt body = prim_func_body(func);
    tvm_ffi::extra::OccurrenceCount statements(&is_stmt, &expr_or_leaf);
    tvm_ffi::extra::OccurrenceCount expressions(&is_expr, &tvm_ffi::extra::leaf_occurrence_kind);
    for_each_call_site(body, [&](const TVMFFIObject* site, uint64_t callee) {
      statements.counts.set(site, callee);
      expressions.counts.set(site, 0);
    });
    tvm_ffi::extra::count_occurrences(statements, AnyView(body));
    tvm_ffi::extra::count_occurrences(expressions, AnyView(body));
    return support::checked::saturating_add(statements.occurrences, expressions.distinct);
  }

  const IdentityMap<PrimFunc>& inlinable_;
  const CallGraph& graph_;
  IdentityMap<uint64_t> counted_;  // whole counts, by function
};

// The global variables the module's entries name other than as the callee
// of a statement that calls an inlinable function: with the calls that
// stay, what may keep an inlinable function in the module, and so have it
// rewritten.
struct NamesBesideInlinedCalls {
  const IdentityMap<PrimFunc>& inlinable;
  IdentitySet& named;

  bool operator()(AnyView value) {
    if (is_global_var(value)) {
      named.try_emplace(tvm_ffi::ObjectRef::borrow(value.object()));
      return true;
    }
    if (value.type_index() != vura::EvaluateObj::type_index()) return true;
    const ir::CallObj* call = as_call(reinterpret_cast<const vura::EvaluateObj*>(value.object())->value);
    if (call == nullptr || !inlinable.contains(call->op)) return true;
    NamesBesideInlinedCalls in_args{inlinable, named};
    defaults::walk_once(AnyView(call->args), in_args);
    return false;
  }
};

// What rewriting every function of a module does, read from the bodies
// without inlining anything, so that only the functions that stay are
// rewritten: a rewrite inlines each statement that calls an inlinable
// function whose target agrees with the caller's, then rewrites that
// callee's body under the same caller; every other call of a global
// function stays and keeps its callee in the module. A call's arguments
// only take the places of the callee's parameters, so what the callee's
// rewrite does is read once per caller target. Nothing when the answer
// could depend on the arguments: a call to inline with the wrong number of
// them, or one of them holding a call of a global function.
struct InlinePlan {
  bool changes = false;      // some function's own rewrite inlines a call
  IdentitySet kept_callees;  // named by a call that stays
};

class InlinePlanner {
 public:
  explicit InlinePlanner(const IdentityMap<PrimFunc>& inlinable) : inlinable_(inlinable) {}

  std::optional<InlinePlan> plan(const ir::IRModule& module) {
    for (const auto& [gvar, func] : module->functions.items()) {
      if (func.type_index() != vura::stmt::PrimFuncObj::type_index()) continue;
      auto prim_func = func.as<PrimFunc>();
      if (!enter(prim_func, target_class(attribute(prim_func, "target")), true)) return std::nullopt;
    }
    while (!pending_.empty()) {
      auto [callee, target] = std::move(pending_.back());
      pending_.pop_back();
      if (!enter(callee, target, false)) return std::nullopt;
    }
    return std::move(plan_);
  }

 private:
  // The class of `target` among the callers' targets, 0 for none.
  size_t target_class(const std::optional<Any>& target) {
    if (!target) return 0;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (tvm::transform::utils::structural_equal(targets_[i].view(), target->view())) return i + 1;
    }
    targets_.push_back(*target);
    return targets_.size();
  }
  std::optional<Any> target_of(size_t target) const {
    if (target == 0) return std::nullopt;
    return targets_[target - 1];
  }

  // Reads what `func`'s body does under callers of target class `target`,
  // once per class; false when the plan cannot be made.
  bool enter(const PrimFunc& func, size_t target, bool own_rewrite) {
    std::vector<bool>& seen = entered_.try_emplace(func).first->seen;
    if (seen.size() <= target) seen.resize(target + 1, false);
    if (seen[target] && !own_rewrite) return true;
    const bool first = !seen[target];
    seen[target] = true;
    const std::optional<Any> caller_target = target_of(target);
    bool plannable = true;
    defaults::walk_once(AnyView(prim_func_body(func)), [&](AnyView value) {
      if (!plannable) return false;
      if (value.type_index() == vura::EvaluateObj::type_index()) {
        const ir::CallObj* call = as_call(reinterpret_cast<const vura::EvaluateObj*>(value.object())->value);
        const PrimFunc* callee = call != nullptr ? inlinable_.find(call->op) : nullptr;
        if (callee == nullptr || !targets_agree(caller_target, *callee)) return true;
        if ((*callee)->params.size() != call->args.size() || holds_global_call(call->args)) {
          plannable = false;
          return false;
        }
        plan_.changes = plan_.changes || own_rewrite;
        if (first) pending_.emplace_back(*callee, target);
        return false;
      }
      if (value.type_index() == ir::CallObj::type_index()) {
        const tvm_ffi::ObjectRef& op = reinterpret_cast<const ir::CallObj*>(value.object())->op;
        if (is_global_var(AnyView(op))) plan_.kept_callees.try_emplace(op);
      }
      return true;
    });
    return plannable;
  }

  static bool holds_global_call(const tvm_ffi::TypedArray<ir::Expr>& args) {
    bool found = false;
    defaults::walk_once(AnyView(args), [&](AnyView value) {
      found = found || (value.type_index() == ir::CallObj::type_index() &&
                        is_global_var(AnyView(reinterpret_cast<const ir::CallObj*>(value.object())->op)));
      return !found;
    });
    return found;
  }

  struct Entered {
    std::vector<bool> seen;  // by target class
  };
  const IdentityMap<PrimFunc>& inlinable_;
  std::vector<Any> targets_;
  IdentityMap<Entered> entered_;  // by function
  std::vector<std::pair<PrimFunc, size_t>> pending_;
  InlinePlan plan_;
};

struct PrimFuncInliner : frame::Mutator {
  explicit PrimFuncInliner(const IdentityMap<PrimFunc>& inlinable)
      : Mutator(kType), inlinable(inlinable) {}
  static const frame::MutatorType kType;

  const IdentityMap<PrimFunc>& inlinable;
  IdentitySet kept_callees;  // named by a call that stays
  defaults::BufferRemaps buffer_remaps;
  // The versions of the memo's own calls (outside definition regions): an
  // expression's rewrite depends on the buffer remaps alone; a statement's
  // on the caller's target as well (the type's version), and one that
  // inlined a call is made again at every path, since each inlined copy
  // defines variables of its own.
  uint64_t expression_version() const { return buffer_remaps.size(); }
  uint64_t state_version() const { return buffer_remaps.size() + inlined_calls + callers; }

  void enter_caller(const PrimFunc& func) {
    caller_target = attribute(func, "target");
    ++callers;
  }

  MutateResult mutate_evaluate(vura::Evaluate evaluate, uint32_t kind) {
    return frame::memo_answer(*this, AnyView(evaluate), kind, [&] {
      return MutateResult::value(Any(rewrite_evaluate(evaluate, kind)));
    });
  }

  MutateResult mutate_call(ir::Call call, uint32_t kind) {
    return answer_expression(AnyView(call), kind, [&] { return MutateResult::value(Any(keep_call(call, kind))); });
  }
  // Every other node by default, a shared one rewritten once as above.
  static MutateResult mutate_default(frame::Mutator& mutator, AnyView value, uint32_t kind) {
    auto& self = static_cast<PrimFuncInliner&>(mutator);
    auto rewrite = [&] {
      return defaults::buffer_remaps_default<&PrimFuncInliner::buffer_remaps>(mutator, value, kind);
    };
    if (ir::is_kind(value.type_index(), ir::Kind::Stmt)) return frame::memo_answer(mutator, value, kind, rewrite);
    return self.answer_expression(value, kind, rewrite);
  }

 private:
  // The callee's body specialised to the call's arguments, its own calls
  // inlined; nothing when `value` is no call to inline.
  std::optional<Stmt> inline_call(const ir::Expr& value, uint32_t kind);

  std::optional<Any> caller_target;  // of the function being rewritten
  uint64_t inlined_calls = 0;
  uint64_t callers = 0;

  // `rewrite()` of an expression, kept under the expression version, in
  // answers of their own.
  template <class Rewrite>
  MutateResult answer_expression(AnyView value, uint32_t kind, Rewrite&& rewrite) {
    if (!ir::is_kind(value.type_index(), ir::Kind::Expr)) return rewrite();
    return frame::memo_answer_under(
        *this, value, kind, [&] { return expression_version(); }, rewrite, frame::MemoChannel::kOwnSecond);
  }

  Stmt rewrite_evaluate(const vura::Evaluate& evaluate, uint32_t kind) {
    if (std::optional<Stmt> inlined = inline_call(evaluate->value, kind)) return *std::move(inlined);
    auto value = frame::mutate_to<ir::Expr>(*this, AnyView(evaluate->value), kind);
    if (value.same_as(evaluate->value)) return evaluate;
    return ir::make_node<vura::Evaluate>(evaluate->span, std::move(value));
  }

  ir::Expr keep_call(const ir::Call& call, uint32_t kind) {
    if (is_global_var(AnyView(call->op))) kept_callees.try_emplace(call->op);
    tvm_ffi::ObjectRef op = call->op;
    if (ir::is_kind(op.type_index(), ir::Kind::OpaqueExpr)) {
      op = frame::mutate_to<ir::Expr>(*this, AnyView(call->op), kind);
    }
    auto args = frame::mutate_to<tvm_ffi::TypedArray<ir::Expr>>(*this, AnyView(call->args), kind);
    if (op.same_as(call->op) && defaults::array_same_as(args, call->args)) return call;
    return ir::Call::copy_with(call, call->ty, std::move(op), std::move(args));
  }
};

std::optional<Stmt> PrimFuncInliner::inline_call(const ir::Expr& value, uint32_t kind) {
  const ir::CallObj* call = as_call(value);
  if (call == nullptr || !is_global_var(AnyView(call->op))) return std::nullopt;
  const PrimFunc* callee = inlinable.find(call->op);
  if (callee == nullptr) return std::nullopt;
  if (!targets_agree(caller_target, *callee)) return std::nullopt;
  const int64_t params = (*callee)->params.size();
  if (params != call->args.size()) {
    throw tvm_ffi::Error("ValueError",
                         "callee " + ir::GlobalVar::unchecked(call->op)->name.str() + " accepts " +
                             std::to_string(params) + " parameters, but received " +
                             std::to_string(call->args.size()) + " arguments");
  }
  std::vector<tvm_ffi::Map::Entry> bindings;
  for (int64_t i = 0; i < params; ++i) {
    bindings.emplace_back(Any((*callee)->params[i]), Any(call->args[i]));
  }
  ++inlined_calls;
  static tvm_ffi::GlobalFunction specialize("vura.Specialize");
  auto specialized = ir::call_host<PrimFunc>(specialize, *callee, tvm_ffi::Map::from(bindings));
  return frame::mutate_to<Stmt>(*this, AnyView(prim_func_body(specialized)), kind);
}

constexpr frame::Override kPrimFuncInlinerOverrides[] = {
    frame::exact<&PrimFuncInliner::mutate_evaluate>,  // "vura.Evaluate"
    frame::exact<&PrimFuncInliner::mutate_call>,      // "ir.Call"
};
// Statements and expressions keep answers under versions of their own: the
// memo's own calls only.
const frame::MutatorType PrimFuncInliner::kType{
    kPrimFuncInlinerOverrides, &PrimFuncInliner::mutate_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&PrimFuncInliner::state_version>(frame::MemoKinds::kOutsideRegions, frame::MemoUse::kOwnCalls)};

// The entries without the inlinable functions nothing names: no call that
// stayed, and no remaining entry, whatever its kind, mentions them. Each
// entry found to remain is handed to `finish` (in module order for those
// that remain whatever the others hold) before what it mentions is read.
template <class Finish>
std::vector<tvm_ffi::Map::Entry> without_unnamed(std::vector<tvm_ffi::Map::Entry> entries,
                                                 const IdentityMap<PrimFunc>& inlinable,
                                                 const IdentitySet& kept_callees, Finish&& finish) {
  IdentityMap<size_t> position;
  std::vector<bool> kept(entries.size(), true);
  std::vector<size_t> to_scan;
  for (size_t i = 0; i < entries.size(); ++i) {
    const tvm_ffi::ObjectRef gvar = entries[i].first.as<tvm_ffi::ObjectRef>();
    position.set(gvar, i);
    kept[i] = !inlinable.contains(gvar) || kept_callees.contains(gvar);
    if (kept[i]) to_scan.push_back(i);
  }
  std::vector<bool> finished(entries.size(), false);
  for (size_t i : to_scan) {
    finish(entries[i]);
    finished[i] = true;
  }
  IdentitySet seen;
  while (!to_scan.empty()) {
    const size_t index = to_scan.back();
    to_scan.pop_back();
    if (!finished[index]) {
      finish(entries[index]);
      finished[index] = true;
    }
    const Any function = entries[index].second;
    defaults::walk_once(function.view(), [&](AnyView value) {
      if (!is_global_var(value) || !seen.try_emplace(tvm_ffi::ObjectRef::borrow(value.object())).second) {
        return true;
      }
      const size_t* named = position.find(value.object());
      if (named != nullptr && !kept[*named]) {
        kept[*named] = true;
        to_scan.push_back(*named);
      }
      return true;
    });
  }
  std::vector<tvm_ffi::Map::Entry> remaining;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) remaining.push_back(std::move(entries[i]));
  }
  return remaining;
}

// Refuses `module` when what inlining adds to the functions a rewrite of it
// rewrites passes the call's allowance. Those are, with a plan (`kept`: the
// callees of the calls that stay), the functions that are not inlinable and
// those a call that stays or another mention may keep; without one, all.
void refuse_past_allowance(const ir::IRModule& module, const IdentityMap<PrimFunc>& inlinable,
                           const CallGraph& graph, const IdentitySet* kept) {
  IdentitySet named;
  if (kept != nullptr) {
    // One walk over every entry's function: what they share is entered once.
    std::vector<Any> functions;
    for (const auto& [gvar, func] : module->functions.items()) functions.push_back(func);
    defaults::walk_once(AnyView(tvm_ffi::Array::from(std::move(functions))), NamesBesideInlinedCalls{inlinable, named});
  }
  InlinedCount count(inlinable, graph);
  uint64_t added = 0;
  for (const auto& [gvar, func] : module->functions.items()) {
    if (func.type_index() != vura::stmt::PrimFuncObj::type_index()) continue;
    const auto var = gvar.as<ir::GlobalVar>();
    const bool rewritten =
        kept == nullptr || !inlinable.contains(var) || kept->contains(var) || named.contains(var);
    if (rewritten) added = support::checked::saturating_add(added, count.added_to(var, func.as<PrimFunc>()));
  }
  const support::Allowance& allowance = support::bounds::kInlinedNodes;
  if (added <= allowance.floor) return;
  const uint64_t references = tvm_ffi::extra::input_references(AnyView(module));
  const std::optional<uint64_t> counted =
      added < support::checked::kMaxCount ? std::optional<uint64_t>(added) : std::nullopt;
  if (std::optional<std::string> refusal = allowance.refusal(kRefusedWhat, counted, {references})) {
    throw tvm_ffi::Error("RuntimeError", *std::move(refusal));
  }
}

}  // namespace

ir::IRModule inline_private_functions_module(ir::IRModule module) {
  CallGraph graph;
  const IdentityMap<PrimFunc> inlinable = inlinable_functions(module, graph);
  if (inlinable.empty()) return module;
  const std::optional<InlinePlan> plan = InlinePlanner(inlinable).plan(module);
  if (plan && !plan->changes) return module;
  refuse_past_allowance(module, inlinable, graph, plan ? &plan->kept_callees : nullptr);
  PrimFuncInliner inliner(inlinable);
  // The entry's function rewritten in place; whether that changed it.
  auto rewrite = [&inliner](tvm_ffi::Map::Entry& entry) {
    if (entry.second.type_index() != vura::stmt::PrimFuncObj::type_index()) return false;
    auto func = entry.second.as<PrimFunc>();
    std::optional<PrimFunc> inlined =
        tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), func).run([&]() -> std::optional<PrimFunc> {
          inliner.enter_caller(func);
          const Stmt body = prim_func_body(func);
          auto rewritten = tvm_ffi::convert<Stmt>(frame::run(inliner, Any(body)).view());
          if (rewritten.same_as(body)) return std::nullopt;
          return tvm::transform::utils::with_prim_func_body(func, std::move(rewritten));
        });
    if (!inlined) return false;
    entry.second = Any(*std::move(inlined));
    return true;
  };
  std::vector<tvm_ffi::Map::Entry> entries = module->functions.items();
  if (plan) {
    // Only the functions that stay are rewritten: a chain of inlinable
    // functions is inlined once, into its caller, not again into each link.
    entries = without_unnamed(std::move(entries), inlinable, plan->kept_callees,
                              [&](tvm_ffi::Map::Entry& entry) { rewrite(entry); });
  } else {
    bool changed = false;
    for (tvm_ffi::Map::Entry& entry : entries) changed = rewrite(entry) || changed;
    if (!changed) return module;
    entries = without_unnamed(std::move(entries), inlinable, inliner.kept_callees,
                              [](tvm_ffi::Map::Entry&) {});
  }
  ir::FunctionMap functions(tvm_ffi::Map::from(entries));
  return passes::ssa::convert_ssa_module(
      ir::IRModule::with_metadata(std::move(functions), module->host_fields));
}

tvm::transform::Pass inline_private_functions_pass() {
  return tvm::transform::create_module_pass("vura.InlinePrivateFunctions",
                                            &inline_private_functions_module);
}

}  // namespace passes::tile
