// Loop vectorization. The host runs it once the schedule has marked loops
// vectorized: each such loop disappears, and its body, rewritten so that the
// loop variable is the vector of all its values, Ramp(0, 1, extent), takes
// its place. Every computation that depends on the variable then covers all
// lanes at once. A statement holding something that cannot be written on
// vectors (a call of an operator that is not vectorizable with a vector
// argument, a condition or nested extent that became a vector) is
// scalarized: a serial loop over the lanes runs it as it was. With the pass
// disabled, vectorized loops only become serial loops.
//
// This file holds the entries, the two mutators that find the loops, the
// dispatch of the vectorizer over node kinds, its statement rule and
// scalarization; the rules themselves are in vectorize_lanes.cc and
// vectorize_statements.cc.
#include "passes/ssa/vectorize_loop.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/defaults/walk_once.h"
#include "passes/ssa/vectorizer.h"
#include "support/bounds.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/node_net.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;
using vura::stmt::PrimFunc;

// Finds the vectorized loops; everything else is rebuilt by default, which
// brings nested statements back here. A shared node is rewritten once,
// unless a loop was vectorized in it: each vectorized copy defines
// variables of its own.
class LoopVectorizer : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  LoopVectorizer() : Mutator(kType) {}
  Stmt mutate_loop(vura::For loop, uint32_t kind);

  uint64_t vectorized_loops = 0;
  uint64_t state_version() const { return vectorized_loops; }
};

// Turns vectorized loops into serial ones, inner loops first; its answer
// for a node depends on the node alone.
class VectorizeSkipper : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  VectorizeSkipper() : Mutator(kType) {}
  Stmt mutate_loop(vura::For loop, uint32_t kind);
};

constexpr frame::Override kLoopVectorizerOverrides[] = {frame::exact<&LoopVectorizer::mutate_loop>};
const frame::MutatorType LoopVectorizer::kType{
    kLoopVectorizerOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&LoopVectorizer::state_version>(frame::MemoKinds::kOutsideRegions)};

constexpr frame::Override kVectorizeSkipperOverrides[] = {frame::exact<&VectorizeSkipper::mutate_loop>};
const frame::MutatorType VectorizeSkipper::kType{kVectorizeSkipperOverrides,
                                                 &defaults::mutate_stmt_expr_default,
                                                 frame::ValueRewrite::kInRun, frame::kStateFree};

// The loop's body in place of the loop, rewritten by a vectorizer of its
// own in a mutation run of its own.
Stmt LoopVectorizer::mutate_loop(vura::For loop, uint32_t kind) {
  const vura::ForObj& node = *loop.get();
  if (node.kind != vura::VECTORIZED) return defaults::mutate_stmt_default(*this, std::move(loop), kind);
  if (utils::int_value(node.min) != 0) value_error("a vectorized loop must start at zero");
  std::optional<int64_t> extent = utils::int_value(node.extent);
  if (!extent) value_error("a fixed-width vectorized loop requires a constant integer extent");
  if (*extent < 1) value_error("a vectorized loop extent must be positive");
  tvm_ffi::DataType index_type = primitive_type(node.loop_var)->dtype;
  ir::Expr ramp = tvm::prim::Ramp::with_span(ir::IntImm::from_dtype(index_type, 0),
                                             ir::IntImm::from_dtype(index_type, 1), node.extent,
                                             std::nullopt);
  ++vectorized_loops;
  Vectorizer vectorizer(node.loop_var, node.extent, PrimExpr::unchecked(std::move(ramp)));
  return tvm_ffi::convert<Stmt>(frame::run(vectorizer, Any(node.body)).view());
}

Stmt VectorizeSkipper::mutate_loop(vura::For loop, uint32_t kind) {
  Stmt rebuilt = defaults::mutate_stmt_default(*this, std::move(loop), kind);
  auto rebuilt_loop = tvm_ffi::convert<vura::For>(AnyView(rebuilt));
  const vura::ForObj& node = *rebuilt_loop.get();
  if (node.kind != vura::VECTORIZED) return rebuilt_loop;
  return ir::make_node<vura::For>(node.span, node.loop_var, node.min, node.extent,
                                  int32_t{vura::SERIAL}, node.body, node.thread_binding,
                                  node.annotations, node.step);
}

}  // namespace

// ---------------------------------------------------------------- the vectorizer's dispatch

namespace {

// The rules of the vectorizer, a shared node's flag apart (its answer is
// kept by the type's memo).
template <auto kMethod>
frame::MutateResult flag_apart(frame::Mutator& self, AnyView node, uint32_t kind) {
  return static_cast<Vectorizer&>(self).scalarize_apart(
      node, kind, [&] { return frame::detail::call_method<kMethod>(self, node, kind); });
}
frame::MutateResult operator_flag_apart(frame::Mutator& self, AnyView node, uint32_t kind) {
  return static_cast<Vectorizer&>(self).scalarize_apart(
      node, kind, [&] { return Vectorizer::mutate_operator(self, node, kind); });
}
frame::MutateResult default_flag_apart(frame::Mutator& self, AnyView value, uint32_t kind) {
  return static_cast<Vectorizer&>(self).scalarize_apart(
      value, kind, [&] { return Vectorizer::mutate_default(self, value, kind); });
}
template <auto kMethod>
constexpr frame::Override rule{frame::detail::kMethodKind<kMethod>, frame::KindTest::kExact,
                               &flag_apart<kMethod>};

// The arithmetic, comparison and logical kinds share one rule
// (Vectorizer::mutate_operator), which tells them apart by kind.
constexpr frame::Override operator_row(Kind kind) {
  return frame::Override{kind, frame::KindTest::kExact, &operator_flag_apart};
}

}  // namespace

constexpr frame::Override kVectorizerOverrides[] = {
    operator_row(Kind::Add),
    operator_row(Kind::Sub),
    operator_row(Kind::Mul),
    operator_row(Kind::Div),
    operator_row(Kind::Mod),
    operator_row(Kind::FloorDiv),
    operator_row(Kind::FloorMod),
    operator_row(Kind::Min),
    operator_row(Kind::Max),
    operator_row(Kind::EQ),
    operator_row(Kind::NE),
    operator_row(Kind::LT),
    operator_row(Kind::LE),
    operator_row(Kind::GT),
    operator_row(Kind::GE),
    operator_row(Kind::And),
    operator_row(Kind::Or),
    rule<&Vectorizer::mutate_not>,
    rule<&Vectorizer::mutate_ramp>,
    rule<&Vectorizer::mutate_broadcast>,
    rule<&Vectorizer::mutate_select>,
    rule<&Vectorizer::mutate_cast>,
    frame::subtype<&Vectorizer::mutate_variable>,
    rule<&Vectorizer::mutate_call>,
    rule<&Vectorizer::mutate_load>,
    rule<&Vectorizer::mutate_let>,
    rule<&Vectorizer::mutate_shuffle>,
    rule<&Vectorizer::mutate_store>,
    rule<&Vectorizer::mutate_loop>,
    rule<&Vectorizer::mutate_conditional>,
    rule<&Vectorizer::mutate_while>,
    rule<&Vectorizer::mutate_binding>,
};
const frame::MutatorType Vectorizer::kType{kVectorizerOverrides, &default_flag_apart, frame::ValueRewrite::kInRun,
                                           frame::memo_by<&Vectorizer::state_version>(frame::MemoKinds::kOutsideRegions)};

Vectorizer::Vectorizer(ir::PrimVar loop_var, PrimExpr lanes, PrimExpr ramp)
    : Mutator(kType),
      analyzer(tvm::analysis::Analyzer::new_()),
      loop_var(std::move(loop_var)),
      lanes(std::move(lanes)),
      ramp(std::move(ramp)),
      if_then_else_op(ir::Op::get("prim.if_then_else")),
      reinterpret_op(ir::Op::get("vura.reinterpret")),
      pure_intrin_op(ir::Op::get("vura.call_llvm_pure_intrin")) {}

PrimExpr Vectorizer::mutate_prim(const tvm_ffi::ObjectRef& expr, uint32_t kind) {
  return frame::mutate_to<PrimExpr>(*this, AnyView(expr), kind);
}

bool Vectorizer::take_scalarize_flag() noexcept { return std::exchange(need_scalarize, false); }

Stmt Vectorizer::mutate_statement(const tvm_ffi::ObjectRef& stmt, uint32_t kind) {
  if (need_scalarize) value_error("internal vectorizer state leaked across statement boundaries");
  size_t mark = statement_mark();
  auto rewritten = frame::mutate_to<Stmt>(*this, AnyView(stmt), kind);
  if (!take_scalarize_flag()) return rewritten;
  return scalarize(Stmt::unchecked(stmt), mark);
}

// The Binds re-made in the serial loop are the lane-dependent Binds made
// before the statement whose variables the statement reads, directly or
// through the values of other such Binds; each gets a fresh variable of the
// same name, so the result stays in SSA form.
// A statement scalarized gets a fresh lane variable and is substituted
// anew, everything under it included: the node net counts that work as
// nodes built besides what the substitution builds (kScalarizedStatementWork
// in the library's table of weights), so that a shared statement scalarized
// along many paths is refused after about as much work as the net allows
// elsewhere.
Stmt Vectorizer::scalarize(const Stmt& stmt, size_t mark) {
  ++changes_;
  ir::NodeNet::count_nodes(support::bounds::kScalarizedStatementWork);
  ir::PrimType index_type = primitive_type(loop_var);
  std::string lane_name = std::string(loop_var->name.view()) + ".s";
  ir::Var lane = ir::Var::with_optional_type_and_span(lane_name, index_type, std::nullopt);
  defaults::VarReplacements replacements;
  replacements.set(loop_var, lane);
  std::vector<std::pair<size_t, ir::Var>> rebound;  // lane_binds_ index, fresh variable
  auto collect = [&](AnyView root) {
    defaults::walk_once(root, [&](AnyView value) {
      std::optional<ir::Var> var = tvm_ffi::try_convert<ir::Var>(value);
      if (!var) return true;
      const Binding* binding = bindings_.find(*var);
      if (binding == nullptr || !binding->lane_bind || *binding->lane_bind >= mark ||
          replacements.contains(*var)) {
        return true;
      }
      ir::Var fresh = ir::Var::with_optional_type_and_span((*var)->name.view(), (*var)->ty, std::nullopt);
      replacements.set(*var, fresh);
      rebound.emplace_back(*binding->lane_bind, std::move(fresh));
      return true;
    });
  };
  collect(AnyView(stmt));
  for (size_t i = 0; i < rebound.size(); ++i) collect(AnyView(lane_binds_[rebound[i].first]->value));
  std::sort(rebound.begin(), rebound.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Stmt> body;
  for (auto& [index, fresh] : rebound) {
    Any value = defaults::substitute_vars(Any(lane_binds_[index]->value), replacements);
    body.push_back(ir::make_node<vura::Bind>(ir::OptionalRef<ir::Span>(), std::move(fresh),
                                             tvm_ffi::convert<ir::Expr>(value.view())));
  }
  body.push_back(tvm_ffi::convert<Stmt>(defaults::substitute_vars(Any(stmt), replacements).view()));
  return vura::For::new_(std::move(lane), ir::IntImm::from_dtype(index_type->dtype, 0), lanes,
                         Stmt::sequence_with_span(std::move(body), std::nullopt));
}

// ---------------------------------------------------------------- entries

PrimFunc vectorize_loop_prim_func(PrimFunc func, bool enable) {
  Stmt body = utils::prim_func_body(func);
  Any rewritten;
  if (enable) {
    LoopVectorizer vectorizer;
    rewritten = frame::run(vectorizer, Any(std::move(body)));
  } else {
    VectorizeSkipper skipper;
    rewritten = frame::run(skipper, Any(std::move(body)));
  }
  return utils::with_prim_func_body(func, tvm_ffi::convert<Stmt>(rewritten.view()));
}

tvm::transform::Pass vectorize_loop_pass(bool enable) {
  return tvm::transform::create_prim_func_pass("vura.VectorizeLoop", [enable](PrimFunc func) {
    return vectorize_loop_prim_func(std::move(func), enable);
  });
}

}  // namespace passes::ssa
