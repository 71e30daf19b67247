// SSA verification ("vura.VerifySSA"): a read-only visit that records every
// definition of a function and stops at the first variable object defined
// twice. Definitions are the parameters, the variables of buffer
// parameters' shapes, strides and offsets, and the variables of Let, Bind,
// For and AllocBuffer; scopes play no part, so one variable defined in two
// sibling loops fails. A Let may bind its variable again to a deep-equal
// value. Variables are told apart by identity only, and a variable used
// without a definition is accepted.
#include "passes/ssa/verify_ssa.h"

#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/visit.h"
#include "passes/frame/memo.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "support/memo_switch.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

struct SsaVerifier {
  // Each variable with what its first definition bound: a Let's or Bind's
  // value, else the variable itself.
  defaults::IdentityMap<Any> definitions;
  bool define_on_use = false;  // while buffer parameters' signatures are visited
  // Shared nodes whose visit went through, each with whether it defined a
  // variable that no second definition may follow (a Bind's, a loop's, an
  // allocation's): a second visit of the node fails then, and goes through
  // otherwise (a Let may bind its variable again to the same value).
  defaults::IdentityMap<bool> completed;
  uint64_t strict_definitions = 0;

  bool define(const ir::Var& var, Any value) {
    return definitions.try_emplace(var, std::move(value)).second;
  }
  bool define_strictly(const ir::Var& var, Any value) {
    ++strict_definitions;
    return define(var, std::move(value));
  }
};

using Context = VisitContext<SsaVerifier>;

VisitOutcome not_ssa() { return VisitOutcome::interrupt(Any(false)); }

VisitOutcome visit(Context& ctx, const tvm_ffi::ObjectRef& child) {
  return ctx.visit_raw(AnyView(child), ctx.kind());
}

// `visit_fn` of an expression or statement, once per shared object. A
// visit that went through goes through again unless it defined a variable
// strictly (its other definitions are all made, a Let's with itself), so a
// repeat is answered from the first.
template <class F>
VisitOutcome visit_once(Context& ctx, AnyView value, F&& visit_fn) {
  if (!defaults::is_shared(value) || !(ir::is_kind(value.type_index(), ir::Kind::Expr) ||
                                       ir::is_kind(value.type_index(), ir::Kind::Stmt))) {
    return visit_fn();
  }
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  if (const bool* strict = ctx.state().completed.find(key)) {
    if (support::memos_on()) {
      passes::frame::count_kept_meeting();
      return *strict ? not_ssa() : VisitOutcome::proceed();
    }
    passes::frame::count_meeting_again(value);
  }
  const uint64_t before = ctx.state().strict_definitions;
  VisitOutcome outcome = visit_fn();
  if (outcome.is_not_handled()) outcome = ctx.visit_children();
  if (outcome.is_continue()) {
    ctx.state_mut().completed.set(key, ctx.state().strict_definitions != before);
  }
  return outcome;
}

bool deep_equal(const Any& recorded, const ir::PrimExpr& value) {
  static tvm_ffi::GlobalFunction expr_deep_equal("prim.expr_deep_equal");
  auto previous = tvm_ffi::convert<ir::PrimExpr>(recorded.view());
  return tvm_ffi::convert<bool>(expr_deep_equal(previous, value).view());
}

VisitOutcome visit_let(Context& ctx, const tvm::prim::Let& let) {
  return visit_once(ctx, AnyView(let), [&] {
    if (const Any* recorded = ctx.state().definitions.find(let->var)) {
      if (!deep_equal(*recorded, let->value)) return not_ssa();
    } else {
      ctx.state_mut().define(let->var, Any(let->value));
    }
    VisitOutcome outcome = visit(ctx, let->value);
    return outcome.is_continue() ? visit(ctx, let->body) : std::move(outcome);
  });
}

VisitOutcome visit_bind(Context& ctx, const vura::Bind& bind) {
  if (!ctx.state_mut().define_strictly(bind->var, Any(bind->value))) return not_ssa();
  return visit(ctx, bind->value);
}

VisitOutcome visit_loop(Context& ctx, const vura::For& loop) {
  return visit_once(ctx, AnyView(loop), [&] {
    if (!ctx.state_mut().define_strictly(loop->loop_var, Any(loop->loop_var))) return not_ssa();
    const tvm_ffi::ObjectRef* children[] = {&loop->min, &loop->extent, &loop->step.ref(), &loop->body};
    for (const tvm_ffi::ObjectRef* child : children) {
      if (!child->defined()) continue;
      VisitOutcome outcome = visit(ctx, *child);
      if (!outcome.is_continue()) return outcome;
    }
    return VisitOutcome::proceed();
  });
}

VisitOutcome visit_allocation(Context& ctx, const vura::AllocBuffer& alloc) {
  if (!ctx.state_mut().define_strictly(alloc->buffer, Any(alloc->buffer))) return not_ssa();
  return defaults::visit_buffer_definition(ctx, alloc->buffer);
}

// A use; only the signatures of buffer parameters define what they use.
VisitOutcome visit_variable(Context& ctx, const ir::Var& var) {
  if (ctx.state().define_on_use) ctx.state_mut().define(var, Any(var));
  return VisitOutcome::proceed();
}

VisitOutcome visit_default(Context& ctx, AnyView value) {
  return visit_once(ctx, value, [&] { return defaults::visit_stmt_expr_default(ctx, value); });
}

auto make_verifier() {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  return tvm_ffi::extra::VisitCallbacks(
      SsaVerifier{}, on<tvm::prim::Let>(&visit_let), on<vura::Bind>(&visit_bind),
      on<vura::For>(&visit_loop), on<vura::AllocBuffer>(&visit_allocation),
      on<ir::Var>(&visit_variable), catch_all(&visit_default));
}

}  // namespace

bool verify_ssa_prim_func(tvm::vura::stmt::PrimFunc func) {
  auto verifier = make_verifier();
  auto completes = [&](const tvm_ffi::ObjectRef& root) {
    return !tvm_ffi::extra::visit_root(verifier, AnyView(root)).has_value();
  };
  const int64_t count = func->params.size();
  for (int64_t i = 0; i < count; ++i) {
    ir::Var param = func->params[i];
    if (!verifier.state_mut().define(param, Any(param))) return false;
  }
  verifier.state_mut().define_on_use = true;
  for (int64_t i = 0; i < count; ++i) {
    ir::Var param = func->params[i];
    if (!tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(AnyView(param))) continue;
    const vura::BufferTypeObj& type = vura::BufferVar::unchecked(param).ty_in_place();
    if (!completes(param)) return false;
    for (AnyView extent : type.shape) {
      if (!completes(extent.as<tvm_ffi::ObjectRef>())) return false;
    }
    for (AnyView stride : type.strides) {
      if (!completes(stride.as<tvm_ffi::ObjectRef>())) return false;
    }
    if (!completes(type.elem_offset)) return false;
  }
  verifier.state_mut().define_on_use = false;
  return completes(tvm::transform::utils::prim_func_body(func));
}

tvm::transform::Pass verify_ssa() {
  return tvm::transform::create_module_pass_with_context(
      "vura.VerifySSA", 0, {}, false, [](tvm::ir::IRModule module, tvm::transform::PassContext) {
        for (const tvm_ffi::Map::Entry& entry : module->functions.items()) {
          if (entry.second.type_index() != vura::stmt::PrimFuncObj::type_index()) continue;
          const auto func = entry.second.as<vura::stmt::PrimFunc>();
          tvm::transform::FunctionFrame(entry.first.as<tvm::ir::GlobalVar>(), func).run([&] {
            if (!verify_ssa_prim_func(func)) throw tvm_ffi::Error("RuntimeError", "IR is not in SSA form");
          });
        }
        return module;
      });
}

}  // namespace passes::ssa
