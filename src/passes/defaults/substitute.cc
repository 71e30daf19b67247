// Variable substitution as a pass mutator: variables are its one override.
// Its answers depend on the node alone, so it is declared state free: a
// graph whose subgraphs are shared costs one rewrite per object rather than
// one per path.
#include "passes/defaults/substitute.h"

#include <utility>

#include "passes/frame/mutator.h"
#include "tvm/ir/var.h"

namespace passes::defaults {
namespace {

using frame::MutateResult;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

struct Substituter : frame::Mutator {
  explicit Substituter(const VarReplacements& replacements)
      : Mutator(kType), replacements(replacements) {}
  static const frame::MutatorType kType;

  const VarReplacements& replacements;

  // A variable that is not replaced still gets the framework default: at a
  // definition its type is rewritten, and the run's variable remap gives its
  // uses the same new variable.
  MutateResult mutate_variable(const tvm::ir::Var& var, uint32_t kind) {
    if (const tvm::ir::Expr* replacement = replacements.find(var)) {
      return MutateResult::value(Any(*replacement));
    }
    return frame::default_mutate(*this, AnyView(var), kind);
  }
};

constexpr frame::Override kSubstituterOverrides[] = {
    frame::subtype<&Substituter::mutate_variable>,
};
const frame::MutatorType Substituter::kType{kSubstituterOverrides, nullptr, frame::ValueRewrite::kInRun,
                                            frame::kStateFree};

}  // namespace

tvm_ffi::Any substitute_vars(tvm_ffi::Any value, const VarReplacements& replacements) {
  if (replacements.empty()) return value;
  Substituter substituter(replacements);
  return frame::run(substituter, std::move(value));
}

}  // namespace passes::defaults
