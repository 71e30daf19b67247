// One analysis session: it imports host expressions, holds the facts of the
// analyzer it belongs to (variable ranges, variables bound to values,
// entered constraints), and answers simplify, bound, modular-set and proof
// queries over them. Everything it holds is logged, so that it can go back
// to a mark: an analyzer's session learns each fact once, when it is
// entered, forgets it when its context is left, and forgets what a query
// added when the query ends.
#ifndef TALVEX_TESTHOST_ANALYZER_SESSION_H_
#define TALVEX_TESTHOST_ANALYZER_SESSION_H_

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analyzer/expr.h"
#include "analyzer/journal.h"
#include "analyzer/linear.h"

namespace testhost::analyzer {

struct Bound {
  i128 lo;
  i128 hi;
  bool IsPoint() const { return lo == hi; }
};

// Every value is `remainder` plus a multiple of `coefficient`; coefficient 0
// means the value is exactly `remainder`.
struct Modular {
  i128 coefficient;
  i128 remainder;
};

// The budget of exhaustive proofs: at most this many points (enough for a
// 1024 x 1024 tile), and at most kExhaustiveWork node evaluations over all
// points.
inline constexpr int64_t kExhaustivePoints = 1 << 20;
inline constexpr int64_t kExhaustiveWork = 1 << 26;

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- marks
  using Mark = Journal::Mark;
  Mark Save() const { return journal_.Save(); }
  // Forgets everything learnt and made since `mark`.
  void Restore(const Mark& mark) {
    journal_.Restore(mark);
    in_query_ = false;
  }

  // ---- host boundary
  // Imports a primitive expression; a TypeError for anything else.
  Expr Import(const Any& host);
  Any Export(Expr e);
  ExprTable& table() { return table_; }
  const ExprTable& table() const { return table_; }

  // ---- queries
  Expr Simplify(Expr e);
  // The form used for equality proofs: products distributed and floor
  // modulo written through floor division.
  Expr Expand(Expr e);
  Bound BoundOf(Expr e);
  Modular ModularOf(Expr e);
  bool CanProve(Expr cond);
  bool CanProveEqual(Expr a, Expr b);
  // Proves L <= 0 from bounds and facts.
  bool ProveNonPositive(const Linear& l);
  // The rule applications of one call (0: no bound); past them, the rest
  // of an expression is only folded.
  void SetMaximumRewriteSteps(int64_t steps) { max_rewrite_steps_ = steps; }

  // Starts a query: its nodes come after every fact's.
  void BeginQuery() {
    in_query_ = true;
    table_.BeginWork(kQueryPhase, 0);
  }

  // ---- conjunctions the facts decide
  // Within a query, before it adds anything: true when `predicate` is a
  // conjunction ("prim.And" at the top) whose every part is a boolean
  // literal, or an object the facts imported to a comparison of a signed
  // variable with a literal (or its negation) that the facts' bounds of
  // the variable decide. Such a conjunction simplifies to a literal however
  // the query narrows the bounds, so learning it teaches nothing. The
  // answer for each conjunction object is kept while the facts it follows
  // from are held, so that a conjunction extending a known one costs what
  // it adds.
  bool DecidedConjunction(const Any& predicate);
  // In its place among the query's work, makes what learning the decided
  // conjunction would make that outlives it: the literal a variable's point
  // bound folds it to, and the host nodes of its literals.
  void MeetDecided(const Any& predicate);

  // ---- facts
  // Learns a binding of `var`, the `turn`-th binding made: an "ir.Range" it
  // lies in, or the expression it stands for.
  void Bind(const Any& var, const Any& value, uint32_t turn);
  // Learns that the host condition holds, the constraint at `place` among
  // those held.
  void Constrain(const Any& condition, uint32_t place);
  // Adds `min <= var < min + extent`.
  void AddRange(Expr var, Expr min, Expr extent);
  // Adds a condition known to hold (conjunctions split).
  void AddCondition(Expr cond);
  // The count of fact bound changes so far.
  size_t Changes() const { return narrowed_.size(); }
  // Derives bounds again from the linear facts over the fact bounds changed
  // since `Changes()` was `since` (after facts were added).
  void Propagate(size_t since);
  // Variables never replaced by the single value their bounds allow.
  void KeepVariable(Expr var) { kept_.Insert(var); }
  bool MentionsKept(Expr e);

  // ---- linear forms
  std::optional<Linear> Linearize(Expr e, bool expand);
  // The expression of a linear form, whose own linear form is `l` (for
  // unsigned types: modulo 2^bits); nullptr when `l` cannot be written so.
  Expr Rebuild(const Linear& l);
  Bound BoundOfLinear(const Linear& l);
  // True when the linear form's exact value is the value its data type
  // computes (signed: always; unsigned: when its bounds show no wrap).
  bool Exact(const Linear& l);
  bool ExactBound(Bound b, DLDataType t);
  Bound RangeOf(DLDataType t) const { return {MinOf(t), MaxOf(t)}; }

 private:
  friend class Simplifier;
  class Work;

  // A condition fact as exhaustive proofs use it.
  struct ConditionFact {
    Expr cond;
    std::vector<Expr> vars;
    bool evaluable;
  };

  Expr ImportNode(const Any& host);
  // One guarded level of ImportNode and Export.
  Expr ImportLevel(const Any& host);
  Any ExportLevel(Expr e);
  // The atom with each expression child (a field, or an element of an array
  // field) replaced by `child` of it; the atom itself when nothing changed.
  Any MapAtomChildren(const Any& host, const std::function<Any(const Any&)>& child);
  // An atom whose children are simplified.
  Expr SimplifyAtom(Expr atom);
  Expr ImportVar(const Any& host, DLDataType t);
  bool TakesHost(Expr e) const;
  DLDataType TypeOf(const Any& host);
  Any HostType(DLDataType t);
  Bound ComputeBound(Expr e);
  Bound MathBound(Expr e);
  std::optional<Bound> SumBound(Expr e);
  Modular ComputeModular(Expr e);
  void AddComparison(Expr cond);
  void AddLinearFact(const Linear& l);
  void AddConditionFact(Expr cond);
  void TightenFromFact(const Linear& l);
  void TightenDistinctFact(size_t index);
  void Narrow(Expr e, Bound b);
  // Sorts again the facts with `atom` among their terms, now that it comes
  // elsewhere in the order of terms.
  void Moved(Expr atom);
  void ClearCaches();
  bool ProveWithFacts(const Linear& l);
  // Learning facts: each binding or constraint learnt gets a serial, on a
  // logged stack, so that a state of the facts is known by its top.
  struct FactStart {
    uint64_t serial;
    size_t mark;  // the count of logged changes before it
  };
  void LearningFact() { fact_starts_.PushBack(FactStart{++last_fact_serial_, journal_.Save()}); }
  // The count of facts on the stack since whose learning `mark` changes
  // have been logged.
  size_t FactDepthAt(size_t mark) const;
  struct DecidedParts {
    size_t depth = 0;        // the facts it follows from: the first so many
    std::vector<Expr> vars;  // distinct, in the order met
    Any first_true;          // the first literal of each value met, if any
    Any first_false;
  };
  struct DecidedEntry {
    Any host;  // keeps the object (and its address) alive
    size_t depth;
    uint64_t serial;
    DecidedParts parts;
  };
  bool FactsHeld(const DecidedEntry& entry) const;
  // One part that is not a conjunction; false when it is not decided.
  bool DecidedLeaf(const Any& part, DecidedParts& into);
  const DecidedParts* KnownDecided(TVMFFIObject* obj);
  bool FindDecided(const Any& predicate);
  void KeepDecided(const Any& host, DecidedParts parts);
  bool ProveExhaustively(Expr cond);

  Journal journal_;  // first: every logged part below joins it
  ExprTable table_{journal_};
  int64_t max_rewrite_steps_ = 0;
  LoggedValue<int64_t> rewrite_steps_{journal_, 0};

  // Import.
  struct Imported {
    Expr node;
    size_t mark;  // the count of logged changes before it was imported
  };
  LoggedMap<TVMFFIObject*, Imported> imported_{journal_};
  LoggedMap<TVMFFIObject*, Any> substitutions_{journal_};  // variables bound to values
  std::unordered_set<TVMFFIObject*> substituting_;           // during one import
  std::vector<std::pair<TVMFFIObject*, Expr>> let_scope_;    // during one import
  // During one import, the scope a node's meaning depends on: the let
  // bindings and the substitutions under way, in the order opened. A scope
  // is the one a step opens within its parent scope (0: none open), so two
  // paths that open the same steps share it.
  struct ScopeStep {
    uint32_t parent;
    TVMFFIObject* var;
    Expr value;  // the let's value; nullptr: a substitution of `var`
    bool operator==(const ScopeStep&) const = default;
  };
  struct ScopeStepHash {
    size_t operator()(const ScopeStep& s) const;
  };
  struct ScopedObject {
    TVMFFIObject* obj;
    uint32_t scope;
    bool operator==(const ScopedObject&) const = default;
  };
  struct ScopedObjectHash {
    size_t operator()(const ScopedObject& s) const;
  };
  class ScopeOpened;
  class ImportCall;
  uint32_t scope_ = 0;
  int import_depth_ = 0;
  std::unordered_map<ScopeStep, uint32_t, ScopeStepHash> scopes_;
  // What each object imports to in a scope, where `imported_` does not
  // hold it (in a scope, or while a binding's import meets every node).
  std::unordered_map<ScopedObject, Expr, ScopedObjectHash> scoped_imports_;
  LoggedMap<uint32_t, Any> host_types_{journal_};

  // Facts.
  LoggedMap<Expr, Bound> fact_bounds_{journal_};
  LoggedVector<Expr> narrowed_{journal_};  // each node whose fact bound changed, in turn
  LoggedMap<Expr, Modular> fact_modular_{journal_};
  // Each L <= 0 in the order learnt; the distinct ones, each with the atoms
  // it appears in and the nodes its atoms' bounds follow from.
  LoggedVector<size_t> linear_facts_{journal_};  // into distinct_facts_
  LoggedMap<Linear, size_t, LinearHash> distinct_fact_ids_{journal_};
  LoggedVector<Linear> distinct_facts_{journal_};
  LoggedIndex<Expr, size_t> facts_of_atom_{journal_};
  LoggedIndex<Expr, size_t> facts_following_{journal_};
  LoggedVector<size_t> contradicted_facts_{journal_};  // whose own bounds say L > 0
  LoggedSet<size_t> contradicted_{journal_};
  LoggedSet<Expr> known_true_{journal_};
  LoggedSet<Expr> known_false_{journal_};
  // Every fact as a condition, once, by the variables it mentions.
  LoggedVector<ConditionFact> condition_facts_{journal_};
  LoggedMap<Expr, size_t> condition_ids_{journal_};
  LoggedIndex<Expr, size_t> conditions_of_var_{journal_};
  LoggedVector<size_t> closed_conditions_{journal_};  // mentioning no variable
  LoggedSet<Expr> kept_{journal_};
  LoggedMap<Expr, bool> mentions_kept_{journal_};

  // Decided conjunctions.
  LoggedVector<FactStart> fact_starts_{journal_};
  // Each fact bound a node was narrowed to, in turn, with the count of
  // logged changes before it.
  struct NarrowStep {
    size_t mark;
    Bound bound;
  };
  LoggedIndex<Expr, NarrowStep> narrow_steps_{journal_};
  uint64_t last_fact_serial_ = 0;
  bool in_query_ = false;  // from BeginQuery to the next Restore
  std::unordered_map<TVMFFIObject*, DecidedEntry> decided_;  // not logged
  size_t decided_prune_at_ = 64;

  // Caches, each entry kept for the state of the facts it was computed in.
  Epochs epochs_{journal_};
  Memo<Expr, Expr> simplified_{journal_, epochs_};
  Memo<Expr, Expr> expanded_{journal_, epochs_};
  Memo<Expr, Bound> bounds_{journal_, epochs_};
  Memo<Expr, std::optional<Linear>> linear_plain_{journal_, epochs_};
  Memo<Expr, std::optional<Linear>> linear_expanded_{journal_, epochs_};
  Memo<Expr, Linear> forms_plain_{journal_, epochs_};  // of every node linearized
  Memo<Expr, Linear> forms_expanded_{journal_, epochs_};
  Memo<Expr, Modular> modular_{journal_, epochs_};
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_SESSION_H_
