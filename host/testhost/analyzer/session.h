// One analysis session: the work of one host call. It imports host
// expressions, holds the facts of the analyzer it runs for (variable ranges,
// variables bound to values, entered constraints), and answers simplify,
// bound, modular-set and proof queries over them.
#ifndef TALVEX_TESTHOST_ANALYZER_SESSION_H_
#define TALVEX_TESTHOST_ANALYZER_SESSION_H_

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analyzer/expr.h"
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

// What an analyzer knows, in the order it learnt it.
struct Facts {
  struct Binding {
    Any var;
    Any value;  // an "ir.Range" or an expression
  };
  std::vector<Binding> bindings;  // one per variable: the latest
  std::vector<Any> constraints;   // innermost last
  int64_t max_rewrite_steps = 0;  // 0: unlimited
};

// The budget of exhaustive proofs: at most this many points (enough for a
// 1024 x 1024 tile), and at most kExhaustiveWork node evaluations over all
// points.
inline constexpr int64_t kExhaustivePoints = 1 << 20;
inline constexpr int64_t kExhaustiveWork = 1 << 26;

class Session {
 public:
  explicit Session(const Facts& facts = Facts());

  // ---- host boundary
  // Imports a primitive expression; a TypeError for anything else.
  Expr Import(const Any& host);
  Any Export(Expr e);
  ExprTable& table() { return table_; }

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

  // ---- facts
  // Adds `min <= var < min + extent`.
  void AddRange(Expr var, Expr min, Expr extent);
  // Adds a condition known to hold (conjunctions split).
  void AddCondition(Expr cond);
  // Derives bounds again from every linear fact (after facts were added).
  void Propagate();
  // Variables never replaced by the single value their bounds allow.
  void KeepVariable(Expr var) { kept_.insert(var); }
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
  DLDataType TypeOf(const Any& host);
  Any HostType(DLDataType t);
  Bound ComputeBound(Expr e);
  Bound MathBound(Expr e);
  std::optional<Bound> SumBound(Expr e);
  Modular ComputeModular(Expr e);
  void AddComparison(Expr cond);
  void AddLinearFact(const Linear& l);
  void TightenFromFact(const Linear& l);
  void Narrow(Expr e, Bound b);
  void ClearCaches();
  bool ProveWithFacts(const Linear& l);
  bool ProveExhaustively(Expr cond);

  Facts facts_;  // keeps the objects the facts were imported from alive
  ExprTable table_;
  int64_t max_rewrite_steps_;
  int64_t rewrite_steps_ = 0;

  // Import.
  std::unordered_map<TVMFFIObject*, Expr> imported_;
  std::unordered_map<TVMFFIObject*, Any> substitutions_;  // variables bound to values
  std::unordered_set<TVMFFIObject*> substituting_;
  std::vector<std::pair<TVMFFIObject*, Expr>> let_scope_;
  std::map<uint32_t, Any> host_types_;

  // Facts.
  std::unordered_map<Expr, Bound> fact_bounds_;
  std::unordered_map<Expr, Modular> fact_modular_;
  std::vector<Linear> linear_facts_;  // each L <= 0
  std::unordered_set<Expr> known_true_;
  std::unordered_set<Expr> known_false_;
  std::vector<Expr> conditions_;  // every fact as a condition, for exhaustive proofs
  std::unordered_set<Expr> kept_;
  std::unordered_map<Expr, bool> mentions_kept_;

  // Caches.
  std::unordered_map<Expr, Expr> simplified_;
  std::unordered_map<Expr, Expr> expanded_;
  std::unordered_map<Expr, Bound> bounds_;
  std::unordered_map<Expr, std::optional<Linear>> linear_[2];  // by expand
  std::unordered_map<Expr, Modular> modular_;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_SESSION_H_
