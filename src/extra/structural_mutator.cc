/*
 * Finishes a pass mutator's dispatch: an answer of not handled sends the value to the framework
 * default, run with the mutator's driver under the active run's kind, and errors leave with the
 * value's context attached.
 */
#include "extra/structural_mutator.h"

namespace tvm_ffi::extra::detail {

MutateResult user_default_mutate(const MutationDriver& driver, AnyView value, uint32_t kind,
                                 bool inplace) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = active_mutator(failure);
  if (mutator == nullptr) return failure;
  ScopedDefRegion scoped(mutator->def_region_kind, kind);
  // The flag alone does not permit in-place change: with `inplace` true but two strong references
  // on the value, Permit answers false and the default works on a copy.
  MutateResult result = default_mutate_driver(driver, value, mutator->def_region_kind,
                                              Permit::inplace_mode(inplace, value));
  return with_value_context(std::move(result), value);
}

MutateResult finish_dispatch(const MutationDriver& driver, MutateResult answer, AnyView value,
                             MutationContext ctx) {
  if (answer.is_not_handled()) {
    answer = user_default_mutate(driver, value, ctx.def_region_kind, ctx.inplace);
  }
  return with_value_context(std::move(answer), value);
}

}  // namespace tvm_ffi::extra::detail
