// Variable substitution as a pass mutator: variables are its one override,
// and its default hook remembers the rewrite of each shared object, so a
// graph whose subgraphs are shared costs one rewrite per object rather than
// one per path.
#include "passes/defaults/substitute.h"

#include <utility>

#include "passes/defaults/shared_rewrites.h"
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
  SharedRewrites shared;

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

// The framework default, once per shared object and kind.
MutateResult rewrite_shared_once(frame::Mutator& mutator, AnyView value, uint32_t kind) {
  return static_cast<Substituter&>(mutator).shared.once(
      value, [&] { return uint64_t{kind}; }, [&] { return frame::default_mutate(mutator, value, kind); });
}

constexpr frame::Override kSubstituterOverrides[] = {
    frame::subtype<&Substituter::mutate_variable>,
};
const frame::MutatorType Substituter::kType{kSubstituterOverrides, &rewrite_shared_once};

}  // namespace

tvm_ffi::Any substitute_vars(tvm_ffi::Any value, const VarReplacements& replacements) {
  if (replacements.empty()) return value;
  Substituter substituter(replacements);
  return frame::run(substituter, std::move(value));
}

}  // namespace passes::defaults
