// The version of the facts a simplifying pass has told its analyzer, by
// which its answers for shared nodes are kept (the frame's memo, frame/memo.h).
//
// The passes that consult the host analyzer while they rewrite (statement
// simplification, no-op removal) answer for a node from the node and the
// facts in force: loop and thread ranges, bindings, branch conditions and
// assertions. A graph may reach one statement or expression along many
// paths; under the same facts every path gets the same answer, so the
// answer is made once (the frame's memo keyed by this version).
//
// Facts come and go in two ways. A scoped fact (a constraint, a loop's
// interval) is withdrawn when its scope ends, and the facts are then what
// they were when the scope began: leaving gives the version back. A lasting
// fact (a binding kept for the rest of the run) makes a version never seen
// before, and a scope that saw one does not give its old version back.
//
// A condition entered as a scoped fact is known by its expression object
// (or its value, for a literal). Entering one that holds already changes
// nothing, and entering one at a version where it was entered before gives
// the version it gave then: a branch shared by both arms of the branches
// above it is then met at a few versions, not at one per path.
#ifndef TALVEX_PASSES_ANALYSIS_FACT_VERSION_H_
#define TALVEX_PASSES_ANALYSIS_FACT_VERSION_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "ffi/function.h"
#include "ffi/object.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/expr.h"

namespace passes::analysis {

class FactVersion {
 public:
  struct Mark {
    uint64_t version;
    uint64_t lasting;
    size_t entered;
  };

  uint64_t current() const noexcept { return current_; }
  // Where the facts stand, for `leave`.
  Mark mark() const noexcept { return Mark{current_, lasting_, entered_.size()}; }
  // A scoped fact entered that is not known by a condition.
  void scoped_change() noexcept { current_ = ++next_; }
  // How a condition is entered (a sum of these): negated, with the bounds
  // derived from it, its negation left unsimplified. Only a condition
  // entered the same way is known as the same fact.
  static constexpr uint8_t kNegated = 1;
  static constexpr uint8_t kWithBounds = 2;
  static constexpr uint8_t kUnsimplified = 4;
  // The condition `fact` entered as a scoped fact, as `how` says; false
  // when it adds nothing (true, or in force already).
  bool enter(const tvm::ir::Expr& fact, uint8_t how = 0);
  // The scoped facts entered since `mark` withdrawn.
  void leave(Mark mark) noexcept;
  // A fact kept for the rest of the run.
  void lasting_change() noexcept {
    ++lasting_;
    current_ = ++next_;
  }
  // The lasting binding of `var` to `first` and `second` (a range's minimum
  // and extent; a value and null), bindings of different `kind` told apart.
  // Binding a variable again as it is bound already, to the same objects
  // (literals by value), changes nothing: a shared loop met again binds its
  // variable as it did. True when the binding made a lasting change.
  static constexpr uint8_t kRangeBinding = 0;
  static constexpr uint8_t kValueBinding = 1;
  bool lasting_binding(const tvm::ir::Expr& var, const tvm::ir::Expr& first, const tvm::ir::Expr* second,
                       uint8_t kind);
  // The lasting binding of `var` to `range` (to `value`), told to `analyzer`
  // too unless it changes nothing: a host bound again to the range it holds
  // learns every fact since the first binding again, to the same end, and a
  // shared loop met again along another path binds its variable as it did.
  // True when the binding made a lasting change.
  bool bind_range(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Var& var, const tvm::ir::Range& range);
  bool bind_value(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Var& var, const tvm::ir::PrimExpr& value);

  // The range `var` takes while a scope lasts (a loop, a thread extent, a
  // reduction axis), told to `analyzer` so that nothing it teaches outlives
  // the scope: the caller takes a `mark()` before, and when the scope ends
  // calls every exit returned, last first, then `leave`s the mark.
  //
  // A range of literal minimum and extent teaches the analyzer the bound of
  // `var` alone, which nothing outside the scope reads: it is bound
  // (bind_range, a lasting fact). Any other range would teach it facts of
  // the variables its bounds read (a variable below an extent `n` tells
  // that n >= 1), and no host call withdraws a binding: it is entered as
  // the constraints var >= min and var < min + extent (unless the caller
  // enters them itself, `kByCaller`), a scoped fact known by the variable
  // and its bounds. A variable bound already in the run to another range
  // (a function not in SSA form) is bound again instead, so that the old
  // binding does not hold in the new scope.
  enum class RangeConstraints : uint8_t { kEntered, kByCaller };
  std::vector<tvm_ffi::Function> enter_range(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Var& var,
                                             const tvm::ir::Range& range,
                                             RangeConstraints constraints = RangeConstraints::kEntered);
  // Whether a range's minimum and extent are both literals.
  static bool literal_range(const tvm::ir::Range& range);
  // Whether enter_range would bind `var` to `range` for the rest of the run
  // (for a walk that binds every variable before the work that reads the
  // analyzer, where no scope but the run's is left: any other range is not
  // told at all).
  bool binds_lasting(const tvm::ir::Var& var, const tvm::ir::Range& range) const {
    return literal_range(range) || bindings_.contains(var.get());
  }

 private:
  // A condition: its object, or for a literal no object and its truth
  // (negation applied); and how it was entered. A range in scope: the
  // variable, and its minimum and extent by object or, for a literal, by
  // value.
  struct Fact {
    const void* object = nullptr;
    const void* min = nullptr;
    const void* extent = nullptr;
    int64_t min_value = 0;
    int64_t extent_value = 0;
    bool truth = false;
    uint8_t how = 0;
    bool operator==(const Fact&) const = default;
  };
  static constexpr uint8_t kRangeInScope = 0x80;  // how a range is entered
  // `key` in force from now, its objects kept alive by `held`.
  bool enter_fact(const Fact& key, std::initializer_list<const tvm::ir::Expr*> held);
  struct Step {
    uint64_t from = 0;
    Fact fact;
    bool operator==(const Step&) const = default;
  };
  struct Hash {
    size_t operator()(const Fact& f) const noexcept;
    size_t operator()(const Step& s) const noexcept;
  };

  uint64_t current_ = 0;
  uint64_t next_ = 0;
  uint64_t lasting_ = 0;
  std::unordered_map<Fact, uint32_t, Hash> holding_;  // the conditions in force, counted
  struct Entered {
    Fact fact;
    bool counted = false;  // false: it held already, and leaving it changes nothing
  };
  std::vector<Entered> entered_;                       // the conditions entered, innermost last
  std::unordered_map<Step, uint64_t, Hash> steps_;     // where a condition entered at a version led
  std::vector<tvm_ffi::ObjectRef> held_;               // the conditions `steps_` names, kept alive
  // An operand of a binding: none, its object, or a literal's value.
  struct Operand {
    tvm_ffi::ObjectRef object;
    int64_t literal = 0;
    bool is_literal = false;
    bool operator==(const Operand& other) const noexcept {
      return object.get() == other.object.get() && literal == other.literal && is_literal == other.is_literal;
    }
  };
  static Operand operand(const tvm::ir::Expr* expr);
  struct Binding {
    tvm_ffi::ObjectRef var;  // kept alive: the map is keyed by its address
    Operand first, second;
    uint8_t kind = 0;
  };
  std::unordered_map<const void*, Binding> bindings_;  // each variable's last lasting binding
};

}  // namespace passes::analysis

#endif  // TALVEX_PASSES_ANALYSIS_FACT_VERSION_H_
