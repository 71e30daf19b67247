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

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_SHARED_REWRITES_H_
