// Variable substitution as a pass mutator: variables are its one override,
// and its default hook remembers the rewrite of each shared object, so a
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

  struct Answer {
    uint32_t kind;
    Any value;
  };
  const VarReplacements& replacements;
  IdentityMap<Answer> answers;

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

// Not handled (the framework default) for an object reached along one path;
// a shared object's rewrite under one kind is made once.
MutateResult rewrite_shared_once(frame::Mutator& mutator, AnyView value, uint32_t kind) {
  if (!is_shared(value)) return MutateResult::not_handled();
  auto& self = static_cast<Substituter&>(mutator);
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  if (const Substituter::Answer* known = self.answers.find(key); known && known->kind == kind) {
    return MutateResult::value(known->value);
  }
  MutateResult result = frame::default_mutate(mutator, value, kind);
  if (result.is_value()) self.answers.set(key, {kind, Any(result.view())});
  return result;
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
