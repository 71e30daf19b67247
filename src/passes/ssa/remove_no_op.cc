// No-op removal. The host runs it after the passes that leave empty loops,
// guards already decided, pure evaluations and write-backs behind, and
// assumption removal runs it after its own step. A statement that does
// nothing becomes Evaluate(0), which the sequence builder drops; a condition
// the host analyzer decides keeps one branch.
//
// Whether an expression may go is its call-effect kind: at most 1 (no memory
// read, no state change) lets a Bind's value become the analyzer's binding of
// its variable, at most 2 lets an evaluation be dropped, and 3 keeps it. The
// analyzer learns, on the way down, loop and thread ranges (a literal one
// bound for the rest of the run, any other withdrawn with its loop), branch
// conditions with the bounds derived from them, and the assertions earlier
// in the same sequence (both withdrawn when their statement is done).
#include "passes/ssa/remove_no_op.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/downcast.h"
#include "passes/analysis/fact_version.h"
#include "passes/ssa/thread_attrs.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/analysis/side_effect.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/services.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/te/reduce.h"
#include "tvm/transform/analyzer_constraints.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using passes::analysis::FactVersion;
using tvm::analysis::side_effect;
using ir::Expr;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;
using vura::Stmt;
using vura::stmt::PrimFunc;

// Dropped with `ignore_profiler_call`, whatever their effect.
constexpr std::string_view kProfilerTimerOps[] = {
    "vura.timer_init_cuda",
    "vura.timer_start_cuda",
    "vura.timer_end_cuda",
    "vura.timer_finalize_cuda",
};

constexpr tvm::analysis::CallEffectKind kPureEffect = 1;
constexpr tvm::analysis::CallEffectKind kDroppableEffect = 2;

Stmt no_op() { return vura::Evaluate::from_i64(0); }

// The literal `value` of `e`'s type itself, unvalidated: an integer literal
// for integer, boolean and handle types, a float literal for the others.
Expr literal_like(const PrimExpr& e, int64_t value) {
  ir::PrimType type = e.ty();
  uint8_t code = type->dtype.code();
  if (code == kDLInt || code == kDLUInt || code == kDLBool || code == kDLOpaqueHandle) {
    return ir::make_node<ir::IntImm>(ir::OptionalRef<ir::Span>(), ir::Type(std::move(type)),
                                     Any(value));
  }
  return ir::make_node<ir::FloatImm>(ir::OptionalRef<ir::Span>(), ir::Type(std::move(type)),
                                     static_cast<double>(value));
}
Expr zero_like(const PrimExpr& e) { return literal_like(e, 0); }
Expr one_like(const PrimExpr& e) { return literal_like(e, 1); }

PrimExpr to_prim(const tvm_ffi::ObjectRef& expr) {
  return tvm_ffi::convert<PrimExpr>(AnyView(expr));
}

// Evaluate(0) for an expression that may be dropped, else its evaluation.
Stmt make_evaluate(const Expr& e) {
  if (side_effect(e) <= kDroppableEffect) return no_op();
  return vura::Evaluate::with_span(e, std::nullopt);
}

// The evaluations of the values that may not be dropped, in order.
Stmt make_evaluate_values(const std::vector<Expr>& values) {
  std::vector<Stmt> kept;
  for (const Expr& value : values) {
    if (side_effect(value) > kDroppableEffect) kept.push_back(vura::Evaluate::with_span(value, std::nullopt));
  }
  return Stmt::sequence_with_span(std::move(kept), std::nullopt);
}

// What is left of a store that writes what is already there: the effects of
// its value and indices.
Stmt store_side_effects(const vura::BufferStoreObj& store) {
  std::vector<Expr> values{store.value};
  for (int64_t i = 0; i < store.indices.size(); ++i) values.push_back(store.indices[i]);
  return make_evaluate_values(values);
}

class NoOpRemover : public frame::Mutator {
 public:
  static const frame::MutatorType kType;

  NoOpRemover(tvm::analysis::Analyzer analyzer, bool remembers, std::vector<ir::Op> ignored_calls,
              ir::Op likely_op, ir::Op if_then_else_op)
      : Mutator(kType),
        remembers_(remembers),
        analyzer_(std::move(analyzer)),
        ignored_calls_(std::move(ignored_calls)),
        likely_op_(std::move(likely_op)),
        if_then_else_op_(std::move(if_then_else_op)) {}

  // Node rules, in dispatch order.
  Stmt mutate_bind(vura::Bind bind, uint32_t kind);
  Expr mutate_let(prim::Let let, uint32_t kind);
  Expr mutate_reduce(tvm::te::Reduce reduce, uint32_t kind);
  Expr reduce_step(const tvm::te::Reduce& reduce, uint32_t kind);
  Stmt mutate_assertion(vura::AssertStmt check, uint32_t kind);
  Expr mutate_select(prim::Select select, uint32_t kind);
  Expr mutate_call(ir::Call call, uint32_t kind);
  Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  Stmt attribute_step(const vura::AttrStmt& attr, uint32_t kind);
  Stmt mutate_conditional(vura::IfThenElse branch, uint32_t kind);
  Stmt mutate_loop(vura::For loop, uint32_t kind);
  Stmt mutate_evaluate(vura::Evaluate evaluate);
  Stmt mutate_store(vura::BufferStore store);
  Stmt mutate_sequence(vura::SeqStmt seq, uint32_t kind);

  // Every node without a rule: buffer definitions whose type changes get a
  // new variable, and uses follow.
  defaults::BufferRemaps remaps;

  // A shared node is rewritten once per version of the facts (a recorded
  // buffer replacement counting as a lasting one), unless the analyzer
  // counts its rewrite steps over the run: a later path could then find the
  // limit reached where the first did not.
  uint64_t state_version() {
    if (!remembers_) return frame::kNothingKept;
    if (remaps.size() != seen_remaps_) {
      seen_remaps_ = remaps.size();
      facts_.lasting_change();
    }
    return facts_.current();
  }

 private:
  template <class H>
  H rewrite(const tvm_ffi::ObjectRef& child, uint32_t kind) {
    return frame::mutate_to<H>(*this, AnyView(child), kind);
  }
  // `child` rewritten while `negation`, the negation of `condition`
  // (simplified unless `how` says otherwise), holds.
  template <class H>
  H rewrite_under_negation(const PrimExpr& condition, const Expr& negation, const tvm_ffi::ObjectRef& child,
                           uint32_t kind, uint8_t how = 0) {
    const FactVersion::Mark mark = facts_.mark();
    facts_.enter(condition, FactVersion::kNegated | how);
    return utils::run_then_leave(
        [&] { return analyzer_.with_constraint(negation, [&] { return rewrite<H>(child, kind); }); },
        [&] {
          facts_.leave(mark);
          return std::vector<tvm_ffi::Function>();
        });
  }
  // `child` rewritten while `condition` and the bounds derived from it hold.
  template <class H>
  H rewrite_under_facts(const PrimExpr& condition, const tvm_ffi::ObjectRef& child, uint32_t kind) {
    const FactVersion::Mark mark = facts_.mark();
    facts_.enter(condition, FactVersion::kWithBounds);
    std::vector<tvm_ffi::Function> exits =
        tvm::transform::analyzer_constraints::enter_constraint_facts(analyzer_, condition);
    return utils::run_then_leave([&] { return rewrite<H>(child, kind); },
                                 [&] {
                                   facts_.leave(mark);
                                   return std::move(exits);
                                 });
  }

  bool is_ignored_call(const Expr& value) const;
  // Equal element offsets, shapes and strides, as the analyzer proves them.
  bool buffer_geometry_equal(const vura::BufferVar& a, const vura::BufferVar& b);
  bool array_equal(const tvm_ffi::Array& a, const tvm_ffi::Array& b);
  // The intervals of the enclosing loops' variables that `expr` reaches, as
  // a host map: those it mentions, and those mentioned by the values bound
  // to the variables it reaches. The analyzer relaxes only the variables of
  // the expression as it sees it (bound variables replaced by their values),
  // so the other loops' intervals cannot change the set; sending them would
  // make every loop cost as much as its depth.
  tvm_ffi::Map loop_domain_map(const PrimExpr& expr) const;
  // Records the value the analyzer now substitutes for `var`.
  void bind_expression(const ir::Var& var, const PrimExpr& value);

  struct LoopDomain {
    ir::PrimVar var;  // keeps the key alive
    ir::IntSet values;
  };
  // Puts a loop variable's interval in `loop_domains_` and the entry it had
  // back when the loop's children are done.
  class LoopDomainScope {
   public:
    LoopDomainScope(NoOpRemover& remover, LoopDomain domain);
    ~LoopDomainScope();
    LoopDomainScope(const LoopDomainScope&) = delete;
    LoopDomainScope& operator=(const LoopDomainScope&) = delete;

   private:
    NoOpRemover& remover_;
    const TVMFFIObject* key_;
    std::optional<LoopDomain> previous_;
    FactVersion::Mark mark_;
  };

  bool remembers_;
  FactVersion facts_;
  size_t seen_remaps_ = 0;
  tvm::analysis::Analyzer analyzer_;
  std::vector<ir::Op> ignored_calls_;
  ir::Op likely_op_;
  ir::Op if_then_else_op_;
  std::unordered_map<const TVMFFIObject*, LoopDomain> loop_domains_;
  // Every value handed to the analyzer as a variable's binding, the latest
  // per variable. A variable bound to a range later keeps its entry, which
  // only widens the walk of `loop_domain_map`.
  defaults::IdentityMap<PrimExpr> bound_values_;
};

constexpr frame::Override kNoOpRemoverOverrides[] = {
    frame::exact<&NoOpRemover::mutate_bind>,
    frame::exact<&NoOpRemover::mutate_let>,
    frame::exact<&NoOpRemover::mutate_reduce>,
    frame::exact<&NoOpRemover::mutate_assertion>,
    frame::exact<&NoOpRemover::mutate_select>,
    frame::exact<&NoOpRemover::mutate_call>,
    frame::exact<&NoOpRemover::mutate_attribute>,
    frame::exact<&NoOpRemover::mutate_conditional>,
    frame::exact<&NoOpRemover::mutate_loop>,
    frame::exact<&NoOpRemover::mutate_evaluate>,
    frame::exact<&NoOpRemover::mutate_store>,
    frame::exact<&NoOpRemover::mutate_sequence>,
};
const frame::MutatorType NoOpRemover::kType{
    kNoOpRemoverOverrides, &defaults::buffer_remaps_default<&NoOpRemover::remaps>, frame::ValueRewrite::kInRun,
    frame::memo_by<&NoOpRemover::state_version>(frame::MemoKinds::kOutsideRegions)};

// ---------------------------------------------------------------- helpers

NoOpRemover::LoopDomainScope::LoopDomainScope(NoOpRemover& remover, LoopDomain domain)
    : remover_(remover), key_(domain.var.ObjectRef::get()), mark_(remover.facts_.mark()) {
  remover_.facts_.scoped_change();
  auto found = remover_.loop_domains_.find(key_);
  if (found != remover_.loop_domains_.end()) previous_ = found->second;
  remover_.loop_domains_.insert_or_assign(key_, std::move(domain));
}

NoOpRemover::LoopDomainScope::~LoopDomainScope() {
  if (previous_) {
    remover_.loop_domains_.insert_or_assign(key_, *std::move(previous_));
  } else {
    remover_.loop_domains_.erase(key_);
  }
  remover_.facts_.leave(mark_);
}

tvm_ffi::Map NoOpRemover::loop_domain_map(const PrimExpr& expr) const {
  std::vector<tvm_ffi::Map::Entry> entries;
  std::unordered_set<const TVMFFIObject*> reached;  // variables, kept alive by the expressions
  std::vector<PrimExpr> pending{expr};
  while (!pending.empty()) {
    PrimExpr root = std::move(pending.back());
    pending.pop_back();
    defaults::walk_once(AnyView(root), [&](AnyView value) {
      if (!ir::is_kind(value.type_index(), ir::Kind::Var)) return true;
      const TVMFFIObject* var = value.object();
      if (!reached.insert(var).second) return false;
      if (auto domain = loop_domains_.find(var); domain != loop_domains_.end()) {
        entries.emplace_back(domain->second.var, domain->second.values);
      }
      if (const PrimExpr* bound = bound_values_.find(var)) pending.push_back(*bound);
      return false;
    });
  }
  return tvm_ffi::Map::from(entries);
}

void NoOpRemover::bind_expression(const ir::Var& var, const PrimExpr& value) {
  facts_.bind_value(analyzer_, var, value);
  bound_values_.set(var, value);
}

bool NoOpRemover::is_ignored_call(const Expr& value) const {
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(value);
  if (!call) return false;
  for (const ir::Op& op : ignored_calls_) {
    if ((*call)->op.same_as(op)) return true;
  }
  return false;
}

bool NoOpRemover::buffer_geometry_equal(const vura::BufferVar& a, const vura::BufferVar& b) {
  const vura::BufferTypeObj& ta = a.ty_in_place();
  const vura::BufferTypeObj& tb = b.ty_in_place();
  return analyzer_.can_prove_equal(ta.elem_offset, tb.elem_offset) &&
         array_equal(ta.shape, tb.shape) && array_equal(ta.strides, tb.strides);
}

bool NoOpRemover::array_equal(const tvm_ffi::Array& a, const tvm_ffi::Array& b) {
  if (a.size() != b.size()) return false;
  for (int64_t i = 0; i < a.size(); ++i) {
    if (!analyzer_.can_prove_equal(tvm_ffi::convert<Expr>(a[i]), tvm_ffi::convert<Expr>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- node rules

Stmt NoOpRemover::mutate_bind(vura::Bind bind, uint32_t kind) {
  auto value = rewrite<Expr>(bind->value, kind);
  std::optional<PrimExpr> primitive = tvm_ffi::try_convert<PrimExpr>(AnyView(value));
  if (primitive && side_effect(*primitive) <= kPureEffect) bind_expression(bind->var, *primitive);
  if (value.same_as(bind->value)) return bind;
  return ir::make_node<vura::Bind>(bind->span, bind->var, std::move(value));
}

Expr NoOpRemover::mutate_let(prim::Let let, uint32_t kind) {
  const prim::LetObj& node = *let.get();
  auto value = rewrite<PrimExpr>(node.value, kind);
  if (side_effect(value) <= kPureEffect) bind_expression(node.var, value);
  auto body = rewrite<PrimExpr>(node.body, kind);
  if (value.same_as(node.value) && body.same_as(node.body)) return let;
  return prim::Let::copy_with(let, node.var, std::move(value), std::move(body));
}

// Every axis with a domain ranges over it before anything is rewritten, until
// the reduction is done; the combiner is never rewritten.
Expr NoOpRemover::mutate_reduce(tvm::te::Reduce reduce, uint32_t kind) {
  const FactVersion::Mark mark = facts_.mark();
  std::vector<tvm_ffi::Function> exits;
  for (int64_t i = 0; i < reduce->axis.size(); ++i) {
    vura::IterVar axis = reduce->axis[i];
    if (std::optional<ir::Range> dom = axis->dom()) {
      for (tvm_ffi::Function& exit : facts_.enter_range(analyzer_, axis->var(), *dom)) exits.push_back(std::move(exit));
    }
  }
  return utils::run_then_leave([&] { return reduce_step(reduce, kind); },
                               [&] {
                                 facts_.leave(mark);
                                 return std::move(exits);
                               });
}

Expr NoOpRemover::reduce_step(const tvm::te::Reduce& reduce, uint32_t kind) {
  const tvm::te::ReduceObj& node = *reduce.get();
  std::vector<vura::IterVar> axes;
  for (int64_t i = 0; i < node.axis.size(); ++i) {
    vura::IterVar axis = node.axis[i];
    std::optional<ir::Range> dom = axis->dom();
    if (!dom) {
      axes.push_back(std::move(axis));
      continue;
    }
    auto min = rewrite<PrimExpr>((*dom)->min, kind);
    auto extent = rewrite<PrimExpr>((*dom)->extent, kind);
    if (min.same_as((*dom)->min) && extent.same_as((*dom)->extent)) {
      axes.push_back(std::move(axis));
      continue;
    }
    ir::Range range = ir::Range::from_complete_fields(std::move(min), std::move(extent), (*dom)->span);
    std::optional<ir::Span> span = axis->span();
    axes.push_back(vura::IterVar::with_metadata(std::move(range), axis->var(), axis->iter_type(),
                                                axis->thread_tag().view(), ir::OptionalRef<ir::Span>(span)));
  }
  auto source = rewrite<TypedArray<PrimExpr>>(node.source, kind);
  auto init = rewrite<TypedArray<PrimExpr>>(node.init, kind);
  auto condition = rewrite<PrimExpr>(node.condition, kind);
  TypedArray<vura::IterVar> axis = ir::typed_array(std::move(axes));
  if (defaults::array_same_as(source, node.source) && defaults::array_same_as(init, node.init) &&
      defaults::array_same_as(axis, node.axis) && condition.same_as(node.condition)) {
    return reduce;
  }
  auto type = tvm_ffi::convert<ir::PrimType>(AnyView(node.ty));
  return ir::make_node<tvm::te::Reduce>(node.span, ir::Type(std::move(type)), node.combiner,
                                        TypedArray<Expr>(std::move(source)),
                                        TypedArray<Expr>(std::move(init)), std::move(axis),
                                        Expr(std::move(condition)), node.value_index);
}

// The condition becomes a fact for later statements through the sequence
// rule only.
Stmt NoOpRemover::mutate_assertion(vura::AssertStmt check, uint32_t kind) {
  const vura::AssertStmtObj& node = *check.get();
  auto condition = rewrite<PrimExpr>(node.condition, kind);
  if (condition.same_as(node.condition)) return check;
  return ir::make_node<vura::AssertStmt>(node.span, std::move(condition), node.error_kind,
                                         node.message_parts);
}

// Both values are rewritten before a literal condition picks one.
Expr NoOpRemover::mutate_select(prim::Select select, uint32_t kind) {
  const prim::SelectObj& node = *select.get();
  auto condition = rewrite<PrimExpr>(node.condition, kind);
  auto if_true = rewrite_under_facts<PrimExpr>(condition, node.true_value, kind);
  PrimExpr negation = analyzer_.simplify(prim::Not::with_span(condition, std::nullopt));
  auto if_false = rewrite_under_negation<PrimExpr>(condition, negation, node.false_value, kind);
  if (std::optional<int64_t> literal = utils::int_value(condition)) {
    return *literal != 0 ? if_true : if_false;
  }
  if (condition.same_as(node.condition) && if_true.same_as(node.true_value) &&
      if_false.same_as(node.false_value)) {
    return select;
  }
  return prim::Select::copy_with(select, std::move(condition), std::move(if_true),
                                 std::move(if_false));
}

// A conditional call as a Select (its negation not simplified); any other
// call rebuilt from its rewritten arguments.
Expr NoOpRemover::mutate_call(ir::Call call, uint32_t kind) {
  const ir::CallObj& node = *call.get();
  if (!node.op.same_as(if_then_else_op_) || node.args.size() != 3) {
    auto args = rewrite<TypedArray<Expr>>(node.args, kind);
    if (defaults::array_same_as(args, node.args)) return call;
    return ir::Call::from_complete_fields(node.span, node.ty, node.op, std::move(args), node.attrs,
                                          node.type_list);
  }
  auto condition = rewrite<PrimExpr>(node.args[0], kind);
  auto if_true = rewrite_under_facts<Expr>(condition, node.args[1], kind);
  Expr negation = prim::Not::with_span(condition, std::nullopt);
  auto if_false = rewrite_under_negation<Expr>(condition, negation, node.args[2], kind, FactVersion::kUnsimplified);
  if (std::optional<int64_t> literal = utils::int_value(condition)) {
    return *literal != 0 ? if_true : if_false;
  }
  to_prim(node.args[0]);
  if (condition.same_as(node.args[0]) && if_true.same_as(node.args[1]) &&
      if_false.same_as(node.args[2])) {
    return call;
  }
  return ir::Call::copy_with(call, node.ty, node.op,
                             ir::typed_array<Expr>({std::move(condition), std::move(if_true),
                                                    std::move(if_false)}));
}

Stmt NoOpRemover::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  const vura::AttrStmtObj& node = *attr.get();
  std::string_view key = node.attr_key.view();
  if (key == "pragma_debug_skip_region") return no_op();
  if (key == "async_wait_queue_scope") {
    std::optional<vura::AttrStmt> inner = frame::clone_downcast<vura::AttrStmt>(node.body);
    if (!inner || (*inner)->attr_key.view() != "async_wait_inflight_count") {
      throw tvm_ffi::Error("RuntimeError",
                           "async_wait_queue_scope must contain async_wait_inflight_count");
    }
    PrimExpr count = to_prim((*inner)->value);
    // A fresh analyzer: none of the facts gathered so far apply.
    Expr negative = prim::LT::with_span(count, zero_like(count), std::nullopt);
    if (tvm::analysis::Analyzer::new_().can_prove(negative)) {
      return rewrite<Stmt>((*inner)->body, kind);
    }
  } else if (binds_thread_variable(key)) {
    ir::PrimVar var = thread_variable(node.node.view());
    PrimExpr extent = to_prim(node.value);
    const FactVersion::Mark mark = facts_.mark();
    std::vector<tvm_ffi::Function> exits =
        facts_.enter_range(analyzer_, var, ir::Range::from_min_extent_with_span(zero_like(extent), extent, std::nullopt));
    return utils::run_then_leave([&] { return attribute_step(attr, kind); },
                                 [&] {
                                   facts_.leave(mark);
                                   return std::move(exits);
                                 });
  }
  return attribute_step(attr, kind);
}

Stmt NoOpRemover::attribute_step(const vura::AttrStmt& attr, uint32_t kind) {
  const vura::AttrStmtObj& node = *attr.get();
  auto value = rewrite<Expr>(node.value, kind);
  auto body = rewrite<Stmt>(node.body, kind);
  if (utils::is_evaluate_zero(body)) return make_evaluate(to_prim(value));
  if (value.same_as(node.value) && body.same_as(node.body)) return attr;
  return vura::AttrStmt::copy_with(attr, node.node, node.attr_key, std::move(value), std::move(body));
}

// The then statement knows the condition (a "prim.likely" hint looked
// through) and its derived bounds, the else statement its simplified
// negation; an empty branch is folded away.
Stmt NoOpRemover::mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
  const vura::IfThenElseObj& node = *branch.get();
  auto condition = rewrite<PrimExpr>(node.condition, kind);
  PrimExpr analysed = condition;
  if (std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(condition);
      call && (*call)->op.same_as(likely_op_) && (*call)->args.size() == 1) {
    analysed = to_prim((*call)->args[0]);
  }
  auto then_branch = rewrite_under_facts<Stmt>(analysed, node.then_branch, kind);
  PrimExpr negation = analyzer_.simplify(prim::Not::with_span(analysed, std::nullopt));
  std::optional<Stmt> else_branch;
  if (node.else_branch) {
    else_branch = rewrite_under_negation<Stmt>(analysed, negation, node.else_branch.ref(), kind);
  }
  if (std::optional<int64_t> literal = utils::int_value(analyzer_.simplify(analysed))) {
    if (*literal != 0) return then_branch;
    return else_branch ? *else_branch : no_op();
  }
  bool then_empty = utils::is_evaluate_zero(then_branch);
  bool else_empty = !else_branch || utils::is_evaluate_zero(*else_branch);
  if (then_empty && else_empty) return make_evaluate(condition);
  if (then_empty) {
    return vura::IfThenElse::with_span(prim::Not::with_span(condition, std::nullopt), *else_branch,
                                       std::nullopt, std::nullopt);
  }
  if (else_branch && utils::is_evaluate_zero(*else_branch)) {
    return vura::IfThenElse::with_span(condition, then_branch, std::nullopt, std::nullopt);
  }
  return ir::make_node<vura::IfThenElse>(node.span, std::move(condition), std::move(then_branch),
                                         ir::OptionalRef<Stmt>(std::move(else_branch)));
}

// A loop that provably never runs, or whose body does nothing, leaves only
// the effects of its bounds.
Stmt NoOpRemover::mutate_loop(vura::For loop, uint32_t kind) {
  const vura::ForObj& node = *loop.get();
  PrimExpr upper = analyzer_.int_set(node.extent, loop_domain_map(node.extent)).maximum();
  if (analyzer_.can_prove(prim::LE::with_span(upper, zero_like(upper), std::nullopt))) {
    return make_evaluate_values({node.min, node.extent});
  }
  const FactVersion::Mark mark = facts_.mark();
  std::vector<tvm_ffi::Function> exits =
      facts_.enter_range(analyzer_, node.loop_var, ir::Range::from_min_extent_with_span(node.min, node.extent, std::nullopt));
  Expr last_steps = prim::Sub::with_span(node.extent, one_like(node.extent), std::nullopt);
  Expr last = prim::Add::with_span(node.min, std::move(last_steps), std::nullopt);
  struct Parts {
    PrimExpr min;
    PrimExpr extent;
    std::optional<PrimExpr> step;
    Stmt body;
  };
  Parts parts = utils::run_then_leave(
      [&] {
        LoopDomainScope domain(*this, LoopDomain{node.loop_var, ir::IntSet::interval(node.min, to_prim(last))});
        auto min = rewrite<PrimExpr>(node.min, kind);
        auto extent = rewrite<PrimExpr>(node.extent, kind);
        auto step = rewrite<std::optional<PrimExpr>>(node.step.ref(), kind);
        Expr runs = prim::GT::with_span(extent, zero_like(extent), std::nullopt);
        auto body = rewrite_under_facts<Stmt>(to_prim(runs), node.body, kind);
        return Parts{std::move(min), std::move(extent), std::move(step), std::move(body)};
      },
      [&] {
        facts_.leave(mark);
        return std::move(exits);
      });
  if (utils::int_value(parts.extent) == 0 || utils::is_evaluate_zero(parts.body)) {
    return make_evaluate_values({parts.min, parts.extent});
  }
  ir::OptionalRef<PrimExpr> step(std::move(parts.step));
  if (parts.min.same_as(node.min) && parts.extent.same_as(node.extent) &&
      step.ref().same_as(node.step.ref()) && parts.body.same_as(node.body)) {
    return loop;
  }
  return ir::make_node<vura::For>(node.span, node.loop_var, std::move(parts.min),
                                  std::move(parts.extent), node.kind, std::move(parts.body),
                                  node.thread_binding, node.annotations, std::move(step));
}

// The value is never rewritten here.
Stmt NoOpRemover::mutate_evaluate(vura::Evaluate evaluate) {
  PrimExpr value = to_prim(evaluate->value);
  if (is_ignored_call(value) || side_effect(value) <= kDroppableEffect) return no_op();
  return evaluate;
}

// A store of what is already there: the analyzer proves value - load == 0,
// or the value is a load of the same variable at provably equal indices.
// Neither the value nor the indices are rewritten.
Stmt NoOpRemover::mutate_store(vura::BufferStore store) {
  const vura::BufferStoreObj& node = *store.get();
  std::vector<Expr> indices;
  for (int64_t i = 0; i < node.indices.size(); ++i) indices.push_back(node.indices[i]);
  Expr load = ir::TensorLoad::from_buffer_with_span(node.buffer, std::move(indices), std::nullopt);
  PrimExpr difference = to_prim(prim::Sub::with_span(node.value, std::move(load), std::nullopt));
  Expr unchanged = prim::EQ::with_span(difference, zero_like(difference), std::nullopt);
  if (utils::int_value(analyzer_.simplify(unchanged)) == 1) return store_side_effects(node);
  if (std::optional<ir::TensorLoad> value = frame::clone_downcast<ir::TensorLoad>(node.value)) {
    auto source = tvm_ffi::convert<vura::BufferVar>(AnyView((*value)->buffer));
    if (source.same_as(node.buffer) && buffer_geometry_equal(source, node.buffer) &&
        array_equal((*value)->indices, node.indices)) {
      return store_side_effects(node);
    }
  }
  return store;
}

// An assertion's condition holds for the statements after it in this
// sequence; the sequence is always rebuilt, without its span.
Stmt NoOpRemover::mutate_sequence(vura::SeqStmt seq, uint32_t kind) {
  std::vector<tvm_ffi::Function> exits;
  const FactVersion::Mark mark = facts_.mark();
  return utils::run_then_leave(
      [&] {
        std::vector<Stmt> items;
        // Each statement offered from its slot, so that one the sequence
        // alone holds is not taken for a shared one.
        const tvm_ffi::Array& stmts = seq->stmts;
        for (int64_t i = 0; i < stmts.size(); ++i) {
          auto item = frame::mutate_to<Stmt>(*this, stmts[i], kind);
          if (std::optional<vura::AssertStmt> check = frame::clone_downcast<vura::AssertStmt>(item)) {
            facts_.enter((*check)->condition);
            exits.push_back(analyzer_.enter_constraint((*check)->condition));
          }
          items.push_back(std::move(item));
        }
        return Stmt::sequence_with_span(std::move(items), std::nullopt);
      },
      [&] {
        facts_.leave(mark);
        return std::move(exits);
      });
}

}  // namespace

// ---------------------------------------------------------------- options and entries

RemoveNoOpOptions RemoveNoOpOptions::from_context(const tvm::transform::PassContext& ctx) {
  auto config = tvm::transform::config_object<tvm::transform::remove_no_op::RemoveNoOpConfig>(
      ctx, "vura.RemoveNoOp");
  if (!config) return {};
  return RemoveNoOpOptions{tvm::transform::config_int(*config, "max_simplification_steps"),
                           tvm::transform::config_bool(*config, "ignore_profiler_call")};
}

PrimFunc remove_no_op_with_options(PrimFunc func, RemoveNoOpOptions options) {
  auto analyzer = tvm::analysis::Analyzer::new_();
  analyzer.set_maximum_rewrite_steps(options.max_simplification_steps);
  std::vector<ir::Op> ignored_calls;
  if (options.ignore_profiler_call) {
    for (std::string_view name : kProfilerTimerOps) ignored_calls.push_back(ir::Op::get(name));
  }
  ir::Op likely_op = ir::Op::get("prim.likely");
  ir::Op if_then_else_op = ir::Op::get("prim.if_then_else");
  NoOpRemover remover(std::move(analyzer), options.max_simplification_steps <= 0,
                      std::move(ignored_calls), std::move(likely_op), std::move(if_then_else_op));
  Any body = frame::run(remover, Any(utils::prim_func_body(func)));
  return utils::with_prim_func_body(func, tvm_ffi::convert<Stmt>(body.view()));
}

PrimFunc remove_no_op(PrimFunc func) { return remove_no_op_with_options(std::move(func), {}); }

tvm::transform::Pass remove_no_op_pass() {
  return tvm::transform::create_prim_func_pass_with_context(
      "vura.RemoveNoOp", [](PrimFunc func, tvm::transform::PassContext ctx) {
        return remove_no_op_with_options(std::move(func), RemoveNoOpOptions::from_context(ctx));
      });
}

}  // namespace passes::ssa
