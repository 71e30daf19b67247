// Pass mutators: a rewrite written as a mutator type whose dispatch
// overrides some node kinds and leaves the rest to the framework default.
//
//   struct ReplaceVar {
//     tvm::ir::Var from, to;
//     MutateResult mutate_node(AnyView value, MutationContext ctx) {
//       return mutate_as<tvm::ir::Var>(value, ctx, [&](tvm::ir::Var v, MutationContext) {
//         return MutateResult::value(Any(v.same_as(from) ? to : v));
//       });  // not handled: the framework default (hook, remap, rebuild)
//     }
//   };
//   ReplaceVar mutator{x, z};
//   Any rewritten = StructuralMutator<ReplaceVar>::run(mutator, Any(root));
//
// `mutate_node` tries the mutator's node kinds in its own order, each method
// getting a new reference to the node, then the mutator's own default if it
// has one; it answers a value, unchanged, an error, or not handled (then
// `user_default_mutate` runs). A method calls `StructuralMutator<M>::mutate`
// to rewrite a child through the whole mutator.
#ifndef TALVEX_EXTRA_STRUCTURAL_MUTATOR_H_
#define TALVEX_EXTRA_STRUCTURAL_MUTATOR_H_

#include <concepts>
#include <cstdint>
#include <utility>

#include "extra/mutate_driver.h"
#include "extra/structural_mutate.h"

namespace tvm_ffi::extra {

// What one slot call hands a pass mutator: the definition-region kind and
// whether the value may be changed in place.
struct MutationContext {
  uint32_t def_region_kind;
  bool inplace;
};

template <class M>
concept PassMutator = requires(M& m, AnyView value, MutationContext ctx) {
  { m.mutate_node(value, ctx) } -> std::same_as<MutateResult>;
};

// `method(T node, ctx)` when `value` is a T by T's kind test, else not handled.
template <class T, class F>
MutateResult mutate_as(AnyView value, MutationContext ctx, F&& method) {
  if (value.object() == nullptr || !TypeTraits<T>::check_any_strict(value)) {
    return MutateResult::not_handled();
  }
  return std::forward<F>(method)(TypeTraits<T>::copy_from_any_view_after_check(value), ctx);
}

namespace detail {
// The framework default for a value no method or default of the mutator took.
MutateResult user_default_mutate(const MutationDriver& driver, AnyView value, uint32_t kind,
                                 bool inplace);
// The dispatch's answer: not handled goes to the framework default; errors
// gain the value's context.
MutateResult finish_dispatch(const MutationDriver& driver, MutateResult answer, AnyView value,
                             MutationContext ctx);
}  // namespace detail

template <PassMutator M>
class StructuralMutator {
 public:
  // Rewrites `root` in a run of its own with `mutator` as its driver.
  static Any run(M& mutator, Any root) {
    return run_structural_mutator_with_context(std::move(root), &mutator, &runtime_var_remap_get,
                                               &runtime_var_remap_set, table());
  }

  // The mutator's dispatch for a child under `kind`, inside the active run;
  // unchanged comes back as the child itself.
  static MutateResult mutate(M& mutator, AnyView value, uint32_t kind) {
    return resolve_result(run_under_kind(&mutator, value, kind, false, &entry_step), value);
  }
  // The dispatch as the slots run it: nothing checked or stored, unchanged
  // passed on.
  static MutateResult mutate_raw(M& mutator, AnyView value, MutationContext ctx) {
    if (is_null_object(value)) return owned_from_raw(value);  // its null-pointer refusal
    return detail::finish_dispatch(driver(mutator), mutator.mutate_node(value, ctx), value, ctx);
  }
  // The framework default for a node, never in place; unchanged comes back as
  // the node itself.
  static MutateResult default_mutate(M& mutator, const ObjectRef& node, uint32_t kind) {
    return resolve_result(user_default_mutate(mutator, AnyView(node), kind, false), AnyView(node));
  }
  // The framework default, in place when `inplace` and the value is held once.
  static MutateResult user_default_mutate(M& mutator, AnyView value, uint32_t kind, bool inplace) {
    return detail::user_default_mutate(driver(mutator), value, kind, inplace);
  }

  static const MutatorCallbackTable* table() noexcept { return &kMutatorTable<&entry_step>; }
  static MutationDriver driver(M& mutator) noexcept { return {&mutator, &field_step}; }

 private:
  static MutateResult entry_step(void* state, AnyView value, uint32_t kind, bool inplace) {
    return mutate_raw(*static_cast<M*>(state), value, {kind, inplace});
  }
  static MutateResult field_step(void* state, AnyView value, uint32_t kind) {
    return run_under_kind(state, value, kind, false, &entry_step);
  }
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_MUTATOR_H_
