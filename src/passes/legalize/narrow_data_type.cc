// NarrowDataType narrows index arithmetic to `target_bits` where the host's
// analyzer proves that the values fit, so that targets with narrow index
// registers need no 64-bit arithmetic. A read-only planning walk binds every
// loop, thread and reduction variable in the analyzer and records, for each
// bound variable, integer literal and integer cast, the narrowest width that
// all its occurrences admit: an occurrence admits the width that the
// expressions around it admit, and an expression whose bound leaves the
// `target_bits` range needs 64. Nodes whose recorded width differs from
// their own go to the normaliser in its selected mode. Parameters and the
// function's signature stay as they are. A range is known to the analyzer
// while its scope is visited (a literal one stays bound after it).
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/analysis/fact_version.h"
#include "passes/defaults/visit.h"
#include "passes/frame/memo.h"
#include "passes/legalize/index_narrowing.h"
#include "passes/legalize/index_normalizer.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/te/reduce.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using tvm::vura::stmt::PrimFunc;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

struct ChosenWidth {
  ir::PrimType type;  // the node's own
  uint32_t width;
};

struct NarrowPlan {
  tvm::analysis::Analyzer analyzer;
  defaults::IdentityMap<ir::PrimType> extent_types;  // of each bound variable's extent
  defaults::IdentityMap<ChosenWidth> chosen_widths;
  std::vector<tvm_ffi::ObjectRef> chosen_order;  // the keys of chosen_widths, first seen first
  uint32_t target_bits;
  uint32_t current_bits;  // what the enclosing expressions admit
  analysis::FactVersion bindings;  // the ranges bound in the analyzer so far
  // The shared nodes visited, each with the state it was last visited in: a
  // visit in the same state again chooses nothing new. The two widths the
  // enclosing expressions admit (the target's, or more) are kept apart, so
  // that a node met under both is visited again only once the bindings
  // have grown.
  frame::VisitMemo visited_at_target;
  frame::VisitMemo visited_wider;

  uint64_t state() const noexcept { return bindings.current() << 8 | current_bits; }

  void choose(const tvm_ffi::ObjectRef& node, const ir::PrimType& type, uint32_t width) {
    if (ChosenWidth* known = chosen_widths.find(node)) {
      known->width = std::max(known->width, width);
      return;
    }
    chosen_widths.set(node, ChosenWidth{type, width});
    chosen_order.push_back(node);
  }
};

using NarrowContext = VisitContext<NarrowPlan>;

// Puts the width the enclosing expressions admit back when a callback ends.
class [[nodiscard]] WidthScope {
 public:
  explicit WidthScope(NarrowPlan& plan) noexcept : plan_(plan), saved_(plan.current_bits) {}
  ~WidthScope() { plan_.current_bits = saved_; }
  WidthScope(const WidthScope&) = delete;
  WidthScope& operator=(const WidthScope&) = delete;

 private:
  NarrowPlan& plan_;
  uint32_t saved_;
};

// Raises the admitted width to what `value` itself needs: `target_bits`
// when its type is no wider or its bound lies in that range, else 64.
void measure_width(NarrowPlan& plan, AnyView value) {
  auto expr = tvm_ffi::try_convert<ir::PrimExpr>(value);
  if (!expr) return;
  const tvm_ffi::DataType dtype = expr->dtype();
  if (dtype.code() != kDLInt) return;
  const uint32_t target = plan.target_bits;
  // A type no wider than the target fits whatever its bound.
  if (dtype.bits() <= target) {
    plan.current_bits = std::max(plan.current_bits, target);
    return;
  }
  // What an enclosing expression needs already admits 64 bits, and a
  // 64-bit target holds every bound: the bound cannot change the width.
  if (plan.current_bits >= 64 || target >= 64) {
    plan.current_bits = std::max(plan.current_bits, target);
    return;
  }
  const tvm::analysis::ConstIntBound bound = plan.analyzer.const_int_bound(*expr);
  int64_t lb = std::numeric_limits<int64_t>::min();
  int64_t ub = std::numeric_limits<int64_t>::max();
  if (target < 64) {
    lb = -(int64_t{1} << (target - 1));
    ub = (int64_t{1} << (target - 1)) - 1;
  }
  const bool fits = bound->lower_bound >= lb && bound->upper_bound <= ub;
  plan.current_bits = std::max(plan.current_bits, fits ? target : 64U);
}

// The first link of the chain: a shared node already visited in the same
// state is skipped.
VisitOutcome plan_once(NarrowContext& ctx, AnyView value) {
  NarrowPlan& plan = ctx.state_mut();
  frame::VisitMemo& visited = plan.current_bits == plan.target_bits ? plan.visited_at_target : plan.visited_wider;
  return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, visited,
                                                            [&] { return ctx.state().state(); });
}

VisitOutcome visit_child(NarrowContext& ctx, AnyView child) {
  if (child.is_none()) return VisitOutcome::proceed();
  return ctx.visit_raw(child, ctx.kind());
}

// Visits each child in order; the first outcome other than continue ends it.
template <class... Children>
VisitOutcome visit_each(NarrowContext& ctx, const Children&... children) {
  VisitOutcome outcome = VisitOutcome::proceed();
  ((outcome.is_continue() ? (void)(outcome = visit_child(ctx, AnyView(children))) : (void)0), ...);
  return outcome;
}

VisitOutcome visit_tensor_load(NarrowContext& ctx, const ir::TensorLoad& load) {
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, AnyView(load));
  // An index is judged on its own, whatever the expression around the load
  // admits.
  plan.current_bits = plan.target_bits;
  for (int64_t i = 0; i < load->indices.size(); ++i) {
    VisitOutcome outcome = visit_child(ctx, AnyView(load->indices[i]));
    if (!outcome.is_continue()) return outcome;
  }
  return VisitOutcome::proceed();
}

// The ranges of bound variables told to the analyzer, each until the
// visit of its scope ends (FactVersion::enter_range); the type of each
// variable's extent is kept for its occurrences. A variable bound again to
// the range it has (a shared loop met again) leaves the state as it is.
class [[nodiscard]] RangeScopes {
 public:
  explicit RangeScopes(NarrowPlan& plan) : plan_(plan), mark_(plan.bindings.mark()) {}
  RangeScopes(const RangeScopes&) = delete;
  RangeScopes& operator=(const RangeScopes&) = delete;

  void bind(const ir::Var& var, const ir::Range& range, ir::PrimType extent_type) {
    const ir::PrimType* known = plan_.extent_types.find(var);
    if (known != nullptr && !known->same_as(extent_type)) plan_.bindings.lasting_change();
    plan_.extent_types.set(var, std::move(extent_type));
    for (tvm_ffi::Function& exit : plan_.bindings.enter_range(plan_.analyzer, var, range)) {
      exits_.push_back(std::move(exit));
    }
  }
  // `visit()` with the ranges bound, which end with it.
  template <class Visit>
  VisitOutcome run(Visit&& visit) {
    return tvm::transform::utils::run_then_leave(visit, [&] {
      plan_.bindings.leave(mark_);
      return std::move(exits_);
    });
  }

 private:
  NarrowPlan& plan_;
  analysis::FactVersion::Mark mark_;
  std::vector<tvm_ffi::Function> exits_;
};

VisitOutcome visit_loop(NarrowContext& ctx, const vura::For& loop) {
  RangeScopes scopes(ctx.state_mut());
  scopes.bind(loop->loop_var, ir::Range::from_min_extent_with_span(loop->min, loop->extent, std::nullopt),
              loop->extent.ty());
  return scopes.run([&] { return visit_each(ctx, loop->min, loop->extent, loop->step.ref(), loop->body); });
}

VisitOutcome visit_attribute(NarrowContext& ctx, const vura::AttrStmt& attr) {
  const std::string_view key = attr->attr_key.view();
  if (key == "thread_extent" || key == "virtual_thread") {
    auto axis = tvm_ffi::convert<vura::IterVar>(attr->node.view());
    ir::PrimVar var = axis->var();
    if (axis->thread_tag().view().empty()) {
      throw tvm_ffi::Error("ValueError", "thread extent requires a tagged IterVar");
    }
    auto extent = tvm_ffi::convert<ir::PrimExpr>(AnyView(attr->value));
    ir::Expr zero = ir::IntImm::from_dtype(extent.dtype(), 0);
    RangeScopes scopes(ctx.state_mut());
    scopes.bind(var, ir::Range::from_min_extent_with_span(zero, extent, std::nullopt), extent.ty());
    return scopes.run([&] { return visit_each(ctx, attr->value, attr->body); });
  }
  return visit_each(ctx, attr->value, attr->body);
}

VisitOutcome visit_reduce(NarrowContext& ctx, const tvm::te::Reduce& reduce) {
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, AnyView(reduce));
  RangeScopes scopes(plan);
  for (int64_t i = 0; i < reduce->axis.size(); ++i) {
    const vura::IterVar axis = reduce->axis[i];
    std::optional<ir::Range> dom = axis->dom();
    if (!dom) throw tvm_ffi::Error("ValueError", "reduction axis requires a domain");
    scopes.bind(axis->var(), *dom, (*dom)->extent.ty());
  }
  return scopes.run([&] { return ctx.visit_children(); });
}

VisitOutcome visit_variable(NarrowContext& ctx, const ir::Var& var) {
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, AnyView(var));
  if (const ir::PrimType* extent = plan.extent_types.find(var)) {
    auto own = tvm_ffi::convert<ir::PrimType>(AnyView(var->ty));
    const uint32_t width = std::min({plan.current_bits, uint32_t{(*extent)->dtype.bits()},
                                     uint32_t{own->dtype.bits()}});
    plan.choose(var, own, width);
  }
  return VisitOutcome::proceed();
}

// A literal or cast of a signed integer type takes the width admitted here.
void choose_integer(NarrowPlan& plan, const ir::Expr& node) {
  auto own = tvm_ffi::convert<ir::PrimType>(AnyView(node->ty));
  if (own->dtype.code() != kDLInt) return;
  plan.choose(node, own, std::min(plan.current_bits, uint32_t{own->dtype.bits()}));
}

VisitOutcome visit_integer(NarrowContext& ctx, const ir::IntImm& literal) {
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, AnyView(literal));
  choose_integer(plan, literal);
  return VisitOutcome::proceed();
}

VisitOutcome visit_cast(NarrowContext& ctx, const prim::Cast& cast) {
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, AnyView(cast));
  choose_integer(plan, cast);
  return visit_child(ctx, AnyView(cast->value));
}

VisitOutcome visit_default(NarrowContext& ctx, AnyView value) {
  if (!tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr)) {
    return defaults::visit_stmt_expr_default(ctx, value);
  }
  NarrowPlan& plan = ctx.state_mut();
  const WidthScope restore(plan);
  measure_width(plan, value);
  return defaults::visit_stmt_expr_default(ctx, value);
}

// The nodes whose chosen width differs from their own, with their new types.
IndexSelection selection_of(const NarrowPlan& plan) {
  IndexSelection selection;
  for (const tvm_ffi::ObjectRef& node : plan.chosen_order) {
    const ChosenWidth& chosen = *plan.chosen_widths.find(node);
    const tvm_ffi::DataType own = chosen.type->dtype;
    if (chosen.width == own.bits()) continue;
    selection.set(node, ir::PrimType::from_dtype(tvm_ffi::DataType(
                            own.code(), static_cast<uint8_t>(chosen.width), own.lanes())));
  }
  return selection;
}

void check_target_bits(int64_t target_bits) {
  if (target_bits < 1 || target_bits > 64) {
    throw tvm_ffi::Error("ValueError",
                         "target_bits must be between 1 and 64, got " + std::to_string(target_bits));
  }
}

}  // namespace

PrimFunc narrow_data_type_prim_func(PrimFunc func, int64_t target_bits) {
  check_target_bits(target_bits);
  const auto bits = static_cast<uint32_t>(target_bits);
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  ir::PrimType index_type =
      ir::PrimType::from_dtype(tvm_ffi::DataType(kDLInt, static_cast<uint8_t>(bits)));
  tvm_ffi::extra::VisitCallbacks planner(
      NarrowPlan{tvm::analysis::Analyzer::new_(), {}, {}, {}, bits, bits, {}, {}, {}},
      tvm_ffi::extra::catch_all(&plan_once),
      tvm_ffi::extra::on<ir::TensorLoad>(&visit_tensor_load),
      tvm_ffi::extra::on<vura::For>(&visit_loop),
      tvm_ffi::extra::on<vura::AttrStmt>(&visit_attribute),
      tvm_ffi::extra::on<tvm::te::Reduce>(&visit_reduce),
      tvm_ffi::extra::on<ir::Var>(&visit_variable),
      tvm_ffi::extra::on<ir::IntImm>(&visit_integer),
      tvm_ffi::extra::on<prim::Cast>(&visit_cast),
      tvm_ffi::extra::catch_all(&visit_default));
  tvm_ffi::extra::structural_visit(body, planner);
  IndexSelection selection = selection_of(std::move(planner).into_state());
  IndexDataTypeNormalizer normalizer(std::move(index_type), std::move(selection));
  auto narrowed = tvm_ffi::convert<vura::Stmt>(frame::run(normalizer, Any(body)).view());
  return tvm::transform::utils::with_prim_func_body(func, std::move(narrowed));
}

tvm::transform::Pass narrow_data_type(int64_t target_bits) {
  check_target_bits(target_bits);
  return tvm::transform::create_prim_func_pass("vura.NarrowDataType", [target_bits](PrimFunc func) {
    return narrow_data_type_prim_func(std::move(func), target_bits);
  });
}

}  // namespace passes::legalize
