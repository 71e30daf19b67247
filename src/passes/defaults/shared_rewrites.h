// The rewrites of shared objects, made once each. A mutation run reaches a
// subgraph shared by several parents once per path; a mutator whose rewrite
// of an object depends only on the object and on state that a version
// number tracks answers the later paths from here.
#ifndef TALVEX_PASSES_DEFAULTS_SHARED_REWRITES_H_
#define TALVEX_PASSES_DEFAULTS_SHARED_REWRITES_H_

#include <cstdint>
#include <utility>

#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/node.h"

namespace passes::defaults {

class SharedRewrites {
 public:
  // `rewrite()` of `value`, or the answer remembered for it when it is a
  // shared object rewritten before under the same `version()`. An answer is
  // remembered only when the version did not change while it was made.
  template <class Version, class Rewrite>
  frame::MutateResult once(tvm_ffi::AnyView value, Version&& version, Rewrite&& rewrite) {
    if (!is_shared(value)) return rewrite();
    const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
    const uint64_t before = version();
    if (const Answer* known = answers_.find(key); known && known->version == before) {
      return frame::MutateResult::value(known->value);
    }
    frame::MutateResult result = rewrite();
    if (result.is_value() && version() == before) {
      answers_.set(key, Answer{before, tvm_ffi::Any(result.view())});
    }
    return result;
  }

  void clear() noexcept { answers_.clear(); }

 private:
  struct Answer {
    uint64_t version;
    tvm_ffi::Any value;
  };
  IdentityMap<Answer> answers_;
};

// `rewrite()` of `value`, remembered for a shared expression rewritten
// under no definition-region kind while `version()` keeps its value: for a
// mutator whose rewrite of an expression depends only on the expression and
// on state whose changes `version()` counts.
template <class Version, class Rewrite>
frame::MutateResult rewrite_expression_once(SharedRewrites& shared, tvm_ffi::AnyView value,
                                            uint32_t kind, Version&& version, Rewrite&& rewrite) {
  if (kind != 0 || !tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr)) return rewrite();
  return shared.once(value, version, rewrite);
}

// For a mutator type M with the members `SharedRewrites shared` and
// `uint64_t state_version() const`:
//
// `rewrite()`, an expression handle, as the answer for `expr`, remembered
// as above (for M's own methods of expression kinds).
template <class M, class Rewrite>
frame::MutateResult expression_once(M& self, const tvm_ffi::ObjectRef& expr, uint32_t kind,
                                    Rewrite&& rewrite) {
  return rewrite_expression_once(
      self.shared, tvm_ffi::AnyView(expr), kind, [&] { return self.state_version(); },
      [&] { return frame::MutateResult::value(tvm_ffi::Any(rewrite())); });
}

// The default hook `kFallback` of M, its answer for each shared expression
// remembered as above.
template <class M, frame::DefaultHook kFallback>
frame::MutateResult shared_expression_default(frame::Mutator& mutator, tvm_ffi::AnyView value,
                                              uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  return rewrite_expression_once(
      self.shared, value, kind, [&] { return self.state_version(); },
      [&] { return kFallback(mutator, value, kind); });
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_SHARED_REWRITES_H_
