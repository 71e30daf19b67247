// Compute legalisation ("vura.BF16ComputeLegalize", "vura.FP8ComputeLegalize")
// runs for targets that cannot compute in bfloat16 or float8: arithmetic on
// those values is carried out in a wider float type, the promote type
// (float32 for bfloat16, the caller's choice for float8), and every
// conversion is written into the IR as unsigned-integer bit manipulation.
// A target whose host says it computes in the family itself gets the
// function back unchanged.
//
// A read-only planning walk first gives every buffer the body allocates
// with the family's element type a promoted copy, and records which of them
// the body uses; a buffer whose data pointer is taken ("vura.buffer_data",
// or a raw pointer variable) keeps its own type. Then one mutation run with
// a `ComputeLegalizer` puts the copies in place and promotes the operands
// of arithmetic, comparisons, selects, vectors, casts, lets, bindings and
// calls; values written into storage that keeps the family's format are
// narrowed back.
#include "passes/legalize/compute_legalize.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/visit.h"
#include "passes/legalize/compute_legalizer.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::legalize {
namespace {

using tvm::vura::stmt::PrimFunc;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

struct ComputePlan {
  ir::PrimType promote_type;
  defaults::IdentityMap<vura::BufferVar> buffer_remap;  // planned buffers the body uses
  defaults::IdentityMap<ir::Var> variable_remap;        // every planned buffer's copy
  std::vector<tvm_ffi::ObjectRef> opaque_vars;          // storage seen raw
  ir::Op buffer_data_op;
  LowPrecision family;
  // A shared node planned again after no new copy was planned finds
  // nothing new.
  uint64_t copies_planned = 0;
  frame::VisitMemo once;

  // Records the copy of `buffer` as used, when it has one.
  void populate_buffer_remap(const vura::BufferVar& buffer) {
    const ir::Var* copy = variable_remap.find(buffer);
    if (copy == nullptr) return;
    buffer_remap.set(buffer, tvm_ffi::convert<vura::BufferVar>(AnyView(*copy)));
  }
};

using Context = VisitContext<ComputePlan>;

VisitOutcome visit(Context& ctx, AnyView child) {
  if (child.is_none()) return VisitOutcome::proceed();
  return ctx.visit_raw(child, ctx.kind());
}

VisitOutcome visit_each(Context& ctx, std::initializer_list<AnyView> children) {
  for (AnyView child : children) {
    VisitOutcome outcome = visit(ctx, child);
    if (!outcome.is_continue()) return outcome;
  }
  return VisitOutcome::proceed();
}

VisitOutcome plan_allocation(Context& ctx, const vura::AllocBuffer& alloc) {
  ComputePlan& plan = ctx.state_mut();
  const vura::BufferVar& buffer = alloc->buffer;
  const tvm_ffi::DataType element = buffer.ty_in_place().dtype->dtype;
  if (is_legalized_dtype(plan.family, element)) {
    plan.variable_remap.set(
        buffer, with_element_type(buffer, promoted_type(plan.promote_type, element.lanes())));
    ++plan.copies_planned;
  }
  return defaults::visit_buffer_definition(ctx, buffer);
}

VisitOutcome plan_declaration(Context& ctx, const vura::DeclBuffer& decl) {
  VisitOutcome outcome = visit(ctx, AnyView(decl->data));
  if (outcome.is_continue()) outcome = defaults::visit_buffer_definition(ctx, decl->buffer);
  if (outcome.is_continue()) ctx.state_mut().populate_buffer_remap(decl->buffer);
  return outcome;
}

VisitOutcome plan_store(Context& ctx, const vura::BufferStore& store) {
  VisitOutcome outcome = visit_each(ctx, {AnyView(store->value), AnyView(store->indices)});
  if (outcome.is_continue()) ctx.state_mut().populate_buffer_remap(store->buffer);
  return outcome;
}

VisitOutcome plan_load(Context& ctx, const ir::TensorLoad& load) {
  VisitOutcome outcome = visit(ctx, AnyView(load->indices));
  if (!outcome.is_continue()) return outcome;
  ctx.state_mut().populate_buffer_remap(tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer)));
  return outcome;
}

VisitOutcome plan_call(Context& ctx, const ir::Call& call) {
  ComputePlan& plan = ctx.state_mut();
  if (call->op.same_as(plan.buffer_data_op) && call->args.size() == 1) {
    if (auto var = AnyView(call->args[0]).try_as<ir::Var>()) plan.opaque_vars.push_back(*var);
  }
  if (ir::is_kind(AnyView(call->op).type_index(), ir::Kind::OpaqueExpr)) {
    VisitOutcome outcome = visit(ctx, AnyView(call->op));
    if (!outcome.is_continue()) return outcome;
  }
  return visit(ctx, AnyView(call->args));
}

VisitOutcome plan_variable(Context& ctx, const ir::Var& var) {
  ComputePlan& plan = ctx.state_mut();
  if (auto buffer = AnyView(var).try_as<vura::BufferVar>()) {
    plan.populate_buffer_remap(*buffer);
  } else if (AnyView(var->ty).type_index() == ir::PointerTypeObj::type_index()) {
    plan.opaque_vars.push_back(var);
  }
  return VisitOutcome::proceed();
}

// The planning walk over `body`; the buffers whose storage is seen raw
// keep their own type.
ComputePlan plan_body(const vura::Stmt& body, LowPrecision family, ir::PrimType promote_type) {
  tvm_ffi::extra::VisitCallbacks planner(
      ComputePlan{std::move(promote_type), {}, {}, {}, ir::Op::get("vura.buffer_data"), family, 0, {}},
      tvm_ffi::extra::catch_all([](Context& ctx, AnyView value) {
        ComputePlan& plan = ctx.state_mut();
        return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, plan.once,
                                                                  [&] { return plan.copies_planned; });
      }),
      tvm_ffi::extra::on<vura::AllocBuffer>(&plan_allocation),
      tvm_ffi::extra::on<vura::DeclBuffer>(&plan_declaration),
      tvm_ffi::extra::on<vura::BufferStore>(&plan_store),
      tvm_ffi::extra::on<ir::TensorLoad>(&plan_load), tvm_ffi::extra::on<ir::Call>(&plan_call),
      tvm_ffi::extra::on<ir::Var>(&plan_variable),
      tvm_ffi::extra::catch_all([](Context& ctx, AnyView value) {
        return defaults::visit_stmt_expr_default(ctx, value);
      }));
  tvm_ffi::extra::structural_visit(body, planner);
  ComputePlan plan = std::move(planner).into_state();
  for (const tvm_ffi::ObjectRef& var : plan.opaque_vars) {
    plan.variable_remap.erase(var);
    plan.buffer_remap.erase(var);
  }
  return plan;
}

// The two-operand hooks: one per node kind, rebuilt by that kind's
// constructor.
template <class Node>
ir::Expr binary_hook(ComputeLegalizer& legalizer, Node node, uint32_t kind) {
  auto operands = legalizer.mutate_operands(node, kind);
  if (!operands) return node;
  return Node::with_span(std::move(operands->first), std::move(operands->second), std::nullopt);
}

using L = ComputeLegalizer;

// The node kinds the legaliser rewrites itself, in the order tried; any
// other value takes the expression and statement defaults.
constexpr frame::Override kComputeLegalizerOverrides[] = {
    frame::subtype<&L::mutate_variable>,     // "ir.Var" and derived kinds
    frame::exact<&L::mutate_cast>,           // "prim.Cast"
    frame::exact<&L::mutate_select>,         // "prim.Select"
    frame::exact<&L::mutate_broadcast>,      // "prim.Broadcast"
    frame::exact<&L::mutate_shuffle>,        // "prim.Shuffle"
    frame::exact<&L::mutate_call>,           // "ir.Call"
    frame::exact<&L::mutate_float>,          // "ir.FloatImm"
    frame::exact<&L::mutate_let>,            // "prim.Let"
    frame::exact<&binary_hook<prim::Add>>,   // "prim.Add"
    frame::exact<&binary_hook<prim::Sub>>,   // "prim.Sub"
    frame::exact<&binary_hook<prim::Mul>>,   // "prim.Mul"
    frame::exact<&binary_hook<prim::Div>>,   // "prim.Div"
    frame::exact<&binary_hook<prim::Min>>,   // "prim.Min"
    frame::exact<&binary_hook<prim::Max>>,   // "prim.Max"
    frame::exact<&binary_hook<prim::LT>>,    // "prim.LT"
    frame::exact<&binary_hook<prim::LE>>,    // "prim.LE"
    frame::exact<&binary_hook<prim::GT>>,    // "prim.GT"
    frame::exact<&binary_hook<prim::GE>>,    // "prim.GE"
    frame::exact<&binary_hook<prim::EQ>>,    // "prim.EQ"
    frame::exact<&binary_hook<prim::NE>>,    // "prim.NE"
    frame::exact<&L::mutate_binding>,        // "vura.Bind"
    frame::exact<&L::mutate_store>,          // "vura.BufferStore"
    frame::exact<&L::mutate_attribute>,      // "vura.AttrStmt"
    frame::exact<&L::mutate_declaration>,    // "vura.DeclBuffer"
    frame::exact<&L::mutate_allocation>,     // "vura.AllocBuffer"
    frame::exact<&L::mutate_load>,           // "ir.TensorLoad"
    frame::exact<&L::mutate_buffer_region>,  // "ir.TensorRegion"
};

}  // namespace

const frame::MutatorType ComputeLegalizer::kType{
    kComputeLegalizerOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&L::state_version>(frame::MemoKinds::kOutsideRegions)};

ComputeLegalizer::ComputeLegalizer(LowPrecision family, ir::PrimType promote_type,
                                   defaults::IdentityMap<vura::BufferVar> buffer_remap,
                                   defaults::IdentityMap<ir::Var> variable_remap)
    : Mutator(kType),
      promote_type_(std::move(promote_type)),
      buffer_remap_(std::move(buffer_remap)),
      variable_remap_(std::move(variable_remap)),
      masked_load_op_(ir::Op::get("vura.masked_load")),
      masked_store_op_(ir::Op::get("vura.masked_store")),
      reinterpret_op_(ir::Op::get("vura.reinterpret")),
      family_(family) {}

PrimFunc compute_legalize_prim_func(PrimFunc func, LowPrecision family, ir::PrimType promote_type) {
  if (target_has_native_support(func, family)) return func;
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  ComputePlan plan = plan_body(body, family, promote_type);
  ComputeLegalizer legalizer(family, std::move(promote_type), std::move(plan.buffer_remap),
                             std::move(plan.variable_remap));
  auto new_body = tvm_ffi::convert<vura::Stmt>(frame::run(legalizer, Any(std::move(body))).view());
  return tvm::transform::utils::with_prim_func_body(func, std::move(new_body));
}

PrimFunc bf16_compute_legalize(PrimFunc func) {
  return compute_legalize_prim_func(std::move(func), LowPrecision::kBFloat16,
                                    ir::PrimType::new_("float32"));
}

PrimFunc fp8_compute_legalize(PrimFunc func, tvm_ffi::String promote_dtype) {
  return compute_legalize_prim_func(std::move(func), LowPrecision::kFloat8,
                                    ir::PrimType::new_(promote_dtype.view()));
}

tvm::transform::Pass bf16_compute_legalize_pass() {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.BF16ComputeLegalize", 0, {}, false,
      [](PrimFunc func, tvm::ir::IRModule /*module*/, tvm::transform::PassContext /*context*/) {
        return bf16_compute_legalize(std::move(func));
      });
}

tvm::transform::Pass fp8_compute_legalize_pass(tvm_ffi::String promote_dtype) {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.FP8ComputeLegalize", 0, {}, false,
      [promote_dtype](PrimFunc func, tvm::ir::IRModule /*module*/,
                      tvm::transform::PassContext /*context*/) {
        return fp8_compute_legalize(std::move(func), promote_dtype);
      });
}

}  // namespace passes::legalize
