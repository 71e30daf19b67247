// The version of the facts a simplifying pass has told its analyzer, and
// the override rows that rewrite a shared node once per version.
//
// The passes that consult the host analyzer while they rewrite (statement
// simplification, no-op removal) answer for a node from the node and the
// facts in force: loop and thread ranges, bindings, branch conditions and
// assertions. A graph may reach one statement or expression along many
// paths; under the same facts every path gets the same answer, so the
// answer is made once (defaults::SharedRewrites keyed by this version).
//
// Facts come and go in two ways. A scoped fact (a constraint, a loop's
// interval) is withdrawn when its scope ends, and the facts are then what
// they were when the scope began: leaving gives the version back. A lasting
// fact (a binding kept for the rest of the run) makes a version never seen
// before, and a scope that saw one does not give its old version back.
#ifndef TALVEX_PASSES_SSA_FACT_VERSION_H_
#define TALVEX_PASSES_SSA_FACT_VERSION_H_

#include <cstdint>

#include "passes/defaults/shared_rewrites.h"
#include "passes/frame/mutator.h"

namespace passes::ssa {

class FactVersion {
 public:
  struct Mark {
    uint64_t version;
    uint64_t lasting;
  };

  uint64_t current() const noexcept { return current_; }
  // Where the facts stand, for `leave`.
  Mark mark() const noexcept { return Mark{current_, lasting_}; }
  // A scoped fact entered.
  void scoped_change() noexcept { current_ = ++next_; }
  // The scoped facts entered since `mark` withdrawn.
  void leave(Mark mark) noexcept {
    if (mark.lasting == lasting_) {
      current_ = mark.version;
    } else {
      current_ = ++next_;
    }
  }
  // A fact kept for the rest of the run.
  void lasting_change() noexcept {
    ++lasting_;
    current_ = ++next_;
  }

 private:
  uint64_t current_ = 0;
  uint64_t next_ = 0;
  uint64_t lasting_ = 0;
};

// An override row of `kMethod` for a mutator type M with the members
// `defaults::SharedRewrites shared`, `bool remembers() const` and
// `uint64_t state_version()`: a shared node rewritten under no
// definition-region kind is rewritten once per version while M remembers.
template <class M, auto kMethod>
frame::MutateResult rewrite_once(frame::Mutator& mutator, frame::AnyView node, uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  auto rewrite = [&] { return frame::detail::call_method<kMethod>(mutator, node, kind); };
  if (kind != 0 || !self.remembers()) return rewrite();
  return self.shared.once(node, [&] { return self.state_version(); }, rewrite);
}

template <class M, auto kMethod>
inline constexpr frame::Override exact_once{frame::detail::kMethodKind<kMethod>,
                                            frame::KindTest::kExact, &rewrite_once<M, kMethod>};
template <class M, auto kMethod>
inline constexpr frame::Override subtype_once{frame::detail::kMethodKind<kMethod>,
                                              frame::KindTest::kSubtype, &rewrite_once<M, kMethod>};

// The default hook `kFallback` of M, its answer for a shared statement or
// expression remembered as above.
template <class M, frame::DefaultHook kFallback>
frame::MutateResult default_once(frame::Mutator& mutator, frame::AnyView value, uint32_t kind) {
  M& self = static_cast<M&>(mutator);
  auto rewrite = [&] { return kFallback(mutator, value, kind); };
  const int32_t type_index = value.type_index();
  if (kind != 0 || !self.remembers() ||
      !(tvm::ir::is_kind(type_index, tvm::ir::Kind::Expr) || tvm::ir::is_kind(type_index, tvm::ir::Kind::Stmt))) {
    return rewrite();
  }
  return self.shared.once(value, [&] { return self.state_version(); }, rewrite);
}

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_FACT_VERSION_H_
