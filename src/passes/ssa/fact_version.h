// The version of the facts a simplifying pass has told its analyzer, by
// which its answers for shared nodes are kept (defaults/shared_once.h).
//
// The passes that consult the host analyzer while they rewrite (statement
// simplification, no-op removal) answer for a node from the node and the
// facts in force: loop and thread ranges, bindings, branch conditions and
// assertions. A graph may reach one statement or expression along many
// paths; under the same facts every path gets the same answer, so the
// answer is made once (defaults::OnceAnswers keyed by this version).
//
// Facts come and go in two ways. A scoped fact (a constraint, a loop's
// interval) is withdrawn when its scope ends, and the facts are then what
// they were when the scope began: leaving gives the version back. A lasting
// fact (a binding kept for the rest of the run) makes a version never seen
// before, and a scope that saw one does not give its old version back.
#ifndef TALVEX_PASSES_SSA_FACT_VERSION_H_
#define TALVEX_PASSES_SSA_FACT_VERSION_H_

#include <cstdint>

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

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_FACT_VERSION_H_
