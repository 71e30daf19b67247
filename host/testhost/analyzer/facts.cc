// Facts of a session: variable ranges, variables bound to values and the
// entered constraints. Comparisons become linear facts L <= 0, from which
// the bounds of each of their atoms are derived; an equality on a floor
// modulo gives a modular set. Each distinct linear fact is indexed by its
// atoms (for proofs) and by the nodes its atoms' bounds follow from (to
// derive again what a narrowed bound changes).
#include <algorithm>
#include <set>
#include <unordered_set>

#include "analyzer/compare.h"
#include "analyzer/fold.h"
#include "analyzer/session.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

constexpr i128 kUnbounded = i128{1} << 119;
constexpr int kPropagationRounds = 2;

bool IsRange(const Any& value) { return build::KeyOf(value) == "ir.Range"; }

// While on, the nodes met are moved to the work under way if they come
// after it.
class Reordering {
 public:
  explicit Reordering(ExprTable& table) : table_(table) { table_.SetReordering(true); }
  ~Reordering() { table_.SetReordering(false); }
  Reordering(const Reordering&) = delete;
  Reordering& operator=(const Reordering&) = delete;

 private:
  ExprTable& table_;
};

// `e` and every node below it, once.
template <class Found>
void CollectFollowed(Expr e, std::unordered_set<Expr>& seen, const Found& found) {
  if (!seen.insert(e).second) return;
  found(e);
  for (Expr op : e->ops) ffi_host::GuardRecursion([&] { CollectFollowed(op, seen, found); });
}

}  // namespace

// Learning one fact: its nodes come at its place in the order of terms,
// and what it narrows is derived further before a query's work follows.
class Session::Work {
 public:
  Work(Session& s, HostPhase phase, uint32_t unit) : s_(s), since_(s.Changes()) {
    s_.table_.BeginWork(phase, unit);
    s_.epochs_.Begin();
    s_.epochs_.SetLogging(false);
  }
  ~Work() {
    s_.table_.BeginWork(kQueryPhase, 0);
    s_.epochs_.SetLogging(true);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  void Propagate() { s_.Propagate(since_); }

 private:
  Session& s_;
  size_t since_;
};

Session::Session() {
  table_.SetMovedHandler([this](Expr atom) { Moved(atom); });
}

// The range's nodes are imported as work of this binding, extent first: a
// node met before only in a constraint or a later binding moves here.
void Session::Bind(const Any& var, const Any& value, uint32_t turn) {
  LearningFact();
  if (!IsRange(value)) {
    substitutions_.Set(var.as_obj(), value);
    return;
  }
  Work work(*this, kBindingPhase, turn);
  Expr extent, min, v;
  {
    Reordering reordering(table_);
    extent = Import(build::Field(value, "extent"));
    min = Import(build::Field(value, "min"));
    v = Import(var);
  }
  AddRange(v, min, extent);
  work.Propagate();
}

void Session::Constrain(const Any& condition, uint32_t place) {
  LearningFact();
  Work work(*this, kConstraintPhase, place);
  AddCondition(Import(condition));
  work.Propagate();
}

// Products and minima made before keep the order of their operands.
void Session::Moved(Expr atom) {
  ClearCaches();
  const std::vector<size_t>* facts = facts_of_atom_.Find(atom);
  if (facts == nullptr) return;
  for (size_t index : *facts) {
    Linear sorted = distinct_facts_[index];
    std::sort(sorted.terms.begin(), sorted.terms.end(),
              [](const Term& a, const Term& b) { return a.atom->id < b.atom->id; });
    distinct_fact_ids_.Erase(distinct_facts_[index]);
    distinct_fact_ids_.Insert(sorted, index);
    distinct_facts_.Set(index, std::move(sorted));
  }
}

void Session::ClearCaches() { epochs_.Begin(); }

void Session::Narrow(Expr e, Bound b) {
  if (!IsIntegral(e->dtype)) return;
  const Bound* known = fact_bounds_.Find(e);
  Bound current = known == nullptr ? RangeOf(e->dtype) : *known;
  Bound narrowed{std::max(current.lo, b.lo), std::min(current.hi, b.hi)};
  if (narrowed.lo > narrowed.hi) return;  // a contradiction teaches nothing
  if (known != nullptr && narrowed.lo == current.lo && narrowed.hi == current.hi) return;
  narrow_steps_.Append(e, NarrowStep{journal_.Save(), narrowed});
  fact_bounds_.Set(e, narrowed);
  narrowed_.PushBack(e);
  ClearCaches();
}

void Session::AddRange(Expr var, Expr min, Expr extent) {
  if (!IsIntegral(var->dtype) || !IsIntegral(min->dtype) || !IsIntegral(extent->dtype)) return;
  Expr lo = Simplify(min);
  Expr ext = Simplify(extent);
  Bound bl = BoundOf(lo);
  Bound be = BoundOf(ext);
  i128 hi = SatAdd(SatAdd(bl.hi, be.hi), -1);
  if (hi < bl.lo) return;  // an empty range is ignored
  Narrow(var, {bl.lo, hi});
  if (lo->kind != Kind::kInt || ext->kind != Kind::kInt) {
    AddCondition(table_.Op(Kind::kLE, BoolType(), {lo, var}));
    AddCondition(table_.Op(Kind::kLT, BoolType(), {var, table_.Op(Kind::kAdd, lo->dtype, {lo, ext})}));
  }
}

void Session::AddCondition(Expr cond) {
  if (!IsBool(cond->dtype)) return;
  // A comparison teaches through its linear facts, which need no
  // simplification; other conditions are simplified to be recognised.
  Expr c = CompareRowOf(cond->kind) != nullptr ? cond : Simplify(cond);
  if (c->kind == Kind::kInt) return;  // true adds nothing; a false context is ignored
  if (c->kind == Kind::kAnd) {
    ffi_host::GuardRecursion([&] {
      AddCondition(c->ops[0]);
      AddCondition(c->ops[1]);
    });
    return;
  }
  known_true_.Insert(c);
  AddConditionFact(c);
  if (c->kind == Kind::kNot) known_false_.Insert(c->ops[0]);
  if (CompareRowOf(c->kind) != nullptr) AddComparison(c);
  ClearCaches();
}

void Session::AddComparison(Expr cond) {
  Expr a = cond->ops[0];
  Expr b = cond->ops[1];
  if (IsBool(a->dtype) || IsBool(b->dtype)) return;
  std::optional<Linear> la = Linearize(a, false);
  std::optional<Linear> lb = Linearize(b, false);
  if (!la || !lb || !Exact(*la) || !Exact(*lb)) return;
  Linear d = Sum(*la, *lb, -1);
  const CompareRow* row = CompareRowOf(cond->kind);
  if (row->true_needs_all) {
    for (const Condition& c : row->when_true) {
      AddLinearFact(Sum(Scaled(d, c.sign), Constant(d.dtype, c.offset)));
    }
  }
  // k * (x % m) + c == 0 gives x's residue modulo m.
  if (cond->kind == Kind::kEQ && d.terms.size() == 1) {
    const Term& t = d.terms[0];
    Expr mod = t.atom;
    if (mod->kind == Kind::kFloorMod && mod->ops[1]->kind == Kind::kInt && -d.constant % t.coeff == 0) {
      i128 m = mod->ops[1]->value;
      i128 r = -d.constant / t.coeff;
      if (m > 0 && r >= 0 && r < m) fact_modular_.Set(mod->ops[0], {m, r});
    }
  }
}

void Session::AddLinearFact(const Linear& l) {
  if (l.IsConstant() || !Representable(l)) return;
  const size_t* known = distinct_fact_ids_.Find(l);
  size_t index = known != nullptr ? *known : distinct_facts_.size();
  linear_facts_.PushBack(index);
  if (known == nullptr) {
    distinct_facts_.PushBack(l);
    distinct_fact_ids_.Insert(l, index);
    for (const Term& t : l.terms) facts_of_atom_.Append(t.atom, index);
    std::unordered_set<Expr> seen;
    auto follows = [&](Expr node) { facts_following_.Append(node, index); };
    for (const Term& t : l.terms) CollectFollowed(t.atom, seen, follows);
  }
  TightenDistinctFact(index);
}

void Session::TightenDistinctFact(size_t index) {
  const Linear& l = distinct_facts_[index];
  TightenFromFact(l);
  if (BoundOfLinear(l).lo > 0 && contradicted_.Insert(index)) contradicted_facts_.PushBack(index);
}

// From sum(k_i * t_i) + c <= 0: k_j * t_j <= -(c + sum over i != j), whose
// right side is at most minus the lower bound of the rest.
void Session::TightenFromFact(const Linear& l) {
  for (size_t j = 0; j < l.terms.size(); ++j) {
    Linear rest = l;
    rest.terms.erase(rest.terms.begin() + static_cast<std::ptrdiff_t>(j));
    Bound br = BoundOfLinear(rest);
    if (br.lo <= -kUnbounded) continue;
    i128 u = -br.lo;
    i128 k = l.terms[j].coeff;
    if (k > 0) {
      Narrow(l.terms[j].atom, {-kUnbounded, FloorDivide(u, k)});
    } else {
      Narrow(l.terms[j].atom, {-FloorDivide(-u, k), kUnbounded});
    }
  }
}

// Two sweeps in fact order, as over every fact, but only over the facts
// whose bounds follow from a node narrowed since `since`: a narrowing
// during a sweep reaches the later facts of the same sweep and the earlier
// ones in the next.
void Session::Propagate(size_t since) {
  std::set<size_t> sweep;
  std::set<size_t> next;
  auto gather = [&](size_t current) {
    for (; since < narrowed_.size(); ++since) {
      const std::vector<size_t>* facts = facts_following_.Find(narrowed_[since]);
      if (facts == nullptr) continue;
      for (size_t f : *facts) (f > current ? sweep : next).insert(f);
    }
  };
  gather(0);
  sweep.merge(next);  // at first, every one is in the first sweep
  for (int round = 0; round < kPropagationRounds && !sweep.empty(); ++round) {
    while (!sweep.empty()) {
      size_t current = *sweep.begin();
      sweep.erase(sweep.begin());
      TightenDistinctFact(current);
      gather(current);
    }
    sweep.swap(next);
  }
}

}  // namespace testhost::analyzer
