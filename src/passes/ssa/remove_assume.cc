// Assumption removal. Assumptions tell the analyzer facts while the
// lowering passes run; the host runs this pass once they are no longer
// needed, before code generation. An evaluation of a "vura.assume" call
// becomes Evaluate(0), whatever its arguments; a call that is only part of
// a larger evaluated expression stays (the no-op removal that follows drops
// the statement when nothing in it has an effect).
#include "passes/ssa/remove_assume.h"

#include <utility>

#include "passes/defaults/mutate.h"
#include "passes/frame/downcast.h"
#include "passes/ssa/remove_no_op.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using vura::stmt::PrimFunc;

class AssumeRemover : public frame::Mutator {
 public:
  static const frame::MutatorType kType;

  explicit AssumeRemover(ir::Op assume_op) : Mutator(kType), assume_op_(std::move(assume_op)) {}

  vura::Stmt mutate_evaluate(vura::Evaluate evaluate, uint32_t kind);

 private:
  ir::Op assume_op_;
};

constexpr frame::Override kAssumeRemoverOverrides[] = {
    frame::exact<&AssumeRemover::mutate_evaluate>,
};
// A node's rewrite depends on the node alone: a shared one is rewritten once.
const frame::MutatorType AssumeRemover::kType{kAssumeRemoverOverrides,
                                              &defaults::mutate_stmt_expr_default,
                                              frame::ValueRewrite::kInRun, frame::kStateFree};

vura::Stmt AssumeRemover::mutate_evaluate(vura::Evaluate evaluate, uint32_t kind) {
  const vura::EvaluateObj& node = *evaluate.get();
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(node.value);
  if (call && (*call)->op.same_as(assume_op_)) return vura::Evaluate::from_i64(0);
  auto value = frame::mutate_to<ir::Expr>(*this, tvm_ffi::AnyView(node.value), kind);
  if (value.same_as(node.value)) return evaluate;
  return vura::Evaluate::from_complete_fields(node.span, std::move(value));
}

}  // namespace

PrimFunc remove_assume_nodes(PrimFunc func) {
  AssumeRemover remover(ir::Op::get("vura.assume"));
  tvm_ffi::Any body = frame::run(remover, tvm_ffi::Any(utils::prim_func_body(func)));
  return utils::with_prim_func_body(func, tvm_ffi::convert<vura::Stmt>(body.view()));
}

PrimFunc remove_assume(PrimFunc func) {
  return remove_no_op_with_options(remove_assume_nodes(std::move(func)), RemoveNoOpOptions{});
}

tvm::transform::Pass remove_assume_pass() {
  tvm::transform::Pass assumptions = tvm::transform::create_prim_func_pass(
      "vura.RemoveAssumeInternal", [](PrimFunc func) { return remove_assume_nodes(std::move(func)); });
  return tvm::transform::sequential({std::move(assumptions), remove_no_op_pass()},
                                    "vura.RemoveAssume");
}

}  // namespace passes::ssa
