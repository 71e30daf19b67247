// The node handlers of SSA conversion: which nodes define a variable, which
// open a scope, and in what order their children are converted.
//
//   Bind, DeclBuffer, AllocBuffer   define in the enclosing scope
//   Let                             its variable, after the value, for the body
//   For                             its variable, after the bounds, for the body
//   While, each IfThenElse branch   a scope of their own
//   AttrStmt of an IterVar          its variable, once per function
//   BufferStore, TensorLoad         use the buffer variable in force
//
// A node comes back as itself when no child changed; a changed one is
// rebuilt with its span, unchecked. Every other node takes the default
// rebuild, its children coming back here.
#include <optional>
#include <utility>

#include "passes/defaults/mutate.h"
#include "passes/ssa/ssa_converter.h"
#include "tvm/vura/iter_var.h"

namespace passes::ssa {
namespace {

using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

template <class H>
H convert_child(SsaConverter& converter, const tvm_ffi::ObjectRef& child, uint32_t kind) {
  return frame::mutate_to<H>(converter, AnyView(child), kind);
}

// Absent stays absent without asking the converter.
ir::OptionalRef<PrimExpr> convert_optional(SsaConverter& converter,
                                           const ir::OptionalRef<PrimExpr>& child, uint32_t kind) {
  if (!child) return child;
  return convert_child<PrimExpr>(converter, child.ref(), kind);
}

}  // namespace

ir::Expr SsaConverter::mutate_variable(const ir::Var& var) { return current_variable(var); }

vura::Stmt SsaConverter::mutate_bind(vura::Bind bind, uint32_t kind) {
  auto value = convert_child<ir::Expr>(*this, bind->value, kind);
  ir::Var var = define_local(bind->var);
  if (var.same_as(bind->var) && value.same_as(bind->value)) return bind;
  return ir::make_node<vura::Bind>(bind->span, std::move(var), std::move(value));
}

ir::Expr SsaConverter::mutate_let(tvm::prim::Let let, uint32_t kind) {
  // The value still sees the binding in force before the Let.
  auto value = convert_child<PrimExpr>(*this, let->value, kind);
  Scope scope(*this);
  ir::Var var = define_local(let->var);
  auto body = convert_child<PrimExpr>(*this, let->body, kind);
  if (var.same_as(let->var) && value.same_as(let->value) && body.same_as(let->body)) return let;
  return tvm::prim::Let::copy_with(let, ir::PrimVar::unchecked(std::move(var)), std::move(value),
                                   std::move(body));
}

// The bounds are evaluated before the loop variable exists, so they read
// the binding in force outside the loop even when the loop redefines it.
vura::Stmt SsaConverter::mutate_loop(vura::For loop, uint32_t kind) {
  Scope scope(*this);
  auto min = convert_child<PrimExpr>(*this, loop->min, kind);
  auto extent = convert_child<PrimExpr>(*this, loop->extent, kind);
  ir::OptionalRef<PrimExpr> step = convert_optional(*this, loop->step, kind);
  ir::Var loop_var = define_local(loop->loop_var);
  auto body = convert_child<vura::Stmt>(*this, loop->body, kind);
  if (loop_var.same_as(loop->loop_var) && min.same_as(loop->min) &&
      extent.same_as(loop->extent) && step.ref().same_as(loop->step.ref()) &&
      body.same_as(loop->body)) {
    return loop;
  }
  auto scalar_var = tvm_ffi::convert<ir::PrimVar>(AnyView(loop_var));
  return ir::make_node<vura::For>(loop->span, std::move(scalar_var), std::move(min),
                                  std::move(extent), loop->kind, std::move(body),
                                  loop->thread_binding, loop->annotations, std::move(step));
}

vura::Stmt SsaConverter::mutate_while(vura::While loop, uint32_t kind) {
  Scope scope(*this);
  auto condition = convert_child<PrimExpr>(*this, loop->condition, kind);
  auto body = convert_child<vura::Stmt>(*this, loop->body, kind);
  if (condition.same_as(loop->condition) && body.same_as(loop->body)) return loop;
  return ir::make_node<vura::While>(loop->span, std::move(condition), std::move(body));
}

vura::Stmt SsaConverter::mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
  auto condition = convert_child<PrimExpr>(*this, branch->condition, kind);
  vura::Stmt then_branch = mutate_scoped_statement(branch->then_branch, kind);
  ir::OptionalRef<vura::Stmt> else_branch = branch->else_branch;
  if (std::optional<vura::Stmt> old_else = branch->else_branch.value()) {
    else_branch = mutate_scoped_statement(*old_else, kind);
  }
  if (condition.same_as(branch->condition) && then_branch.same_as(branch->then_branch) &&
      else_branch.ref().same_as(branch->else_branch.ref())) {
    return branch;
  }
  return ir::make_node<vura::IfThenElse>(branch->span, std::move(condition),
                                         std::move(then_branch), std::move(else_branch));
}

// An IterVar's variable is defined at function level: the first attribute
// of a function keeps it (and records it for the function's later
// attributes); a variable an earlier function defined gets one fresh
// variable for the whole function.
vura::Stmt SsaConverter::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  Any node = attr->node;
  std::optional<ir::Var> record_after;
  if (tvm_ffi::TypeTraits<vura::IterVar>::check_any_strict(node.view())) {
    auto iter_var = node.as<vura::IterVar>();
    std::optional<ir::Range> dom = iter_var->dom();
    bool dom_changed = false;
    if (dom) {
      auto min = convert_child<PrimExpr>(*this, (*dom)->min, kind);
      auto extent = convert_child<PrimExpr>(*this, (*dom)->extent, kind);
      if (!min.same_as((*dom)->min) || !extent.same_as((*dom)->extent)) {
        dom = ir::Range::from_complete_fields(std::move(min), std::move(extent), (*dom)->span);
        dom_changed = true;
      }
    }
    const ir::PrimVar var = iter_var->var();
    ir::Var replacement = var;
    if (const ir::Var* known = function_remaps_.find(var)) {
      replacement = *known;
    } else if (defined_variables_.contains(var)) {
      replacement = fresh_variable(var);
      function_remaps_.set(var, replacement);
      changed_state();
    } else {
      record_after.emplace(static_cast<const ir::Var&>(var));
    }
    if (dom_changed || !replacement.same_as(var)) {
      node = Any(vura::IterVar::with_metadata(std::move(dom), std::move(replacement),
                                              iter_var->iter_type(), iter_var->thread_tag().view(),
                                              iter_var->span()));
    }
  } else if (tvm_ffi::TypeTraits<ir::Var>::check_any_strict(node.view())) {
    node = Any(current_variable(node.as<ir::Var>()));
  }
  auto value = convert_child<ir::Expr>(*this, attr->value, kind);
  vura::Stmt body = mutate_scoped_statement(attr->body, kind);
  if (record_after && defined_variables_.try_emplace(*record_after).second) {
    function_remaps_.set(*record_after, *record_after);
    changed_state();
  }
  if (node.object() == attr->node.object() && value.same_as(attr->value) &&
      body.same_as(attr->body)) {
    return attr;
  }
  return vura::AttrStmt::copy_with(attr, std::move(node), attr->attr_key, std::move(value),
                                   std::move(body));
}

vura::Stmt SsaConverter::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  define_local(decl->buffer);  // a redefinition is in force through its remap
  vura::BufferVar buffer = remap_buffer(decl->buffer, kind);
  auto data = convert_child<ir::Expr>(*this, decl->data, kind);
  if (buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(buffer), std::move(data));
}

vura::Stmt SsaConverter::mutate_allocation(vura::AllocBuffer alloc, uint32_t kind) {
  define_local(alloc->buffer);
  vura::BufferVar buffer = remap_buffer(alloc->buffer, kind);
  if (buffer.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(buffer));
}

vura::Stmt SsaConverter::mutate_store(vura::BufferStore store, uint32_t kind) {
  vura::BufferVar buffer = remap_buffer(store->buffer, kind);
  auto value = convert_child<PrimExpr>(*this, store->value, kind);
  auto indices = convert_child<TypedArray<PrimExpr>>(*this, store->indices, kind);
  if (buffer.same_as(store->buffer) && value.same_as(store->value) &&
      defaults::array_same_as(indices, store->indices)) {
    return store;
  }
  return ir::make_node<vura::BufferStore>(store->span, std::move(buffer), std::move(value),
                                          std::move(indices));
}

ir::Expr SsaConverter::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto old_buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  vura::BufferVar buffer = remap_buffer(old_buffer, kind);
  auto indices = convert_child<TypedArray<PrimExpr>>(*this, load->indices, kind);
  if (buffer.same_as(old_buffer) && defaults::array_same_as(indices, load->indices)) return load;
  return ir::TensorLoad::copy_with(load, std::move(buffer), std::move(indices));
}

// A shared expression or statement is converted once while no remap or
// definition changes (the memo's version): a graph sharing subgraphs is
// converted once per object, not once per path. A statement that defines a
// variable is converted anew at each meeting and binds a variable of its
// own.
constexpr frame::Override kSsaConverterOverrides[] = {
    frame::subtype<&SsaConverter::mutate_variable>,
    frame::exact<&SsaConverter::mutate_bind, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_let, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_loop, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_while, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_conditional>,
    frame::exact<&SsaConverter::mutate_attribute, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_declaration, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_allocation, frame::kEachMeeting>,
    frame::exact<&SsaConverter::mutate_store>,
    frame::exact<&SsaConverter::mutate_load>,
};
// Buffer types and layouts of parameters are converted in runs of their
// own, before the body's run.
const frame::MutatorType SsaConverter::kType{kSsaConverterOverrides, &defaults::mutate_stmt_expr_default,
                                             frame::ValueRewrite::kNestedRun,
                                             frame::memo_by<&SsaConverter::state_version>()};

}  // namespace passes::ssa
