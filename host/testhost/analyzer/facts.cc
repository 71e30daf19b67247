// Facts of a session: variable ranges, variables bound to values and the
// entered constraints. Comparisons become linear facts L <= 0, from which
// the bounds of each of their atoms are derived; an equality on a floor
// modulo gives a modular set.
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

}  // namespace

Session::Session(const Facts& facts) : facts_(facts), max_rewrite_steps_(facts.max_rewrite_steps) {
  for (const Facts::Binding& b : facts_.bindings) {
    if (!IsRange(b.value)) substitutions_.emplace(b.var.as_obj(), b.value);
  }
  for (const Facts::Binding& b : facts_.bindings) {
    if (IsRange(b.value)) {
      AddRange(Import(b.var), Import(build::Field(b.value, "min")), Import(build::Field(b.value, "extent")));
    }
  }
  for (const Any& c : facts_.constraints) AddCondition(Import(c));
  Propagate();
}

void Session::ClearCaches() {
  bounds_.clear();
  linear_[0].clear();
  linear_[1].clear();
  modular_.clear();
  simplified_.clear();
  expanded_.clear();
}

void Session::Narrow(Expr e, Bound b) {
  if (!IsIntegral(e->dtype)) return;
  auto it = fact_bounds_.find(e);
  Bound current = it == fact_bounds_.end() ? RangeOf(e->dtype) : it->second;
  Bound narrowed{std::max(current.lo, b.lo), std::min(current.hi, b.hi)};
  if (narrowed.lo > narrowed.hi) return;  // a contradiction teaches nothing
  if (it != fact_bounds_.end() && narrowed.lo == current.lo && narrowed.hi == current.hi) return;
  fact_bounds_[e] = narrowed;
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
  known_true_.insert(c);
  conditions_.push_back(c);
  if (c->kind == Kind::kNot) known_false_.insert(c->ops[0]);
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
      if (m > 0 && r >= 0 && r < m) fact_modular_[mod->ops[0]] = {m, r};
    }
  }
}

void Session::AddLinearFact(const Linear& l) {
  if (l.IsConstant() || !Representable(l)) return;
  linear_facts_.push_back(l);
  TightenFromFact(l);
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

void Session::Propagate() {
  for (int round = 0; round < kPropagationRounds; ++round) {
    for (const Linear& l : linear_facts_) TightenFromFact(l);
  }
}

}  // namespace testhost::analyzer
