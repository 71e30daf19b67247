// Proofs. A condition is proved when its simplified or expanded form is
// true, when bounds and facts prove each comparison it joins, or, as a last
// resort, by evaluating it at every point of its variables' bounds.
#include <algorithm>

#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

constexpr size_t kMaxFactPairs = 32;

// True when F has an atom whose coefficient in L has the same sign, so that
// L - F cancels some of it.
bool SharesAtom(const Linear& l, const Linear& f) {
  return std::any_of(f.terms.begin(), f.terms.end(), [&](const Term& t) {
    i128 k = l.CoeffOf(t.atom);
    return (k > 0 && t.coeff > 0) || (k < 0 && t.coeff < 0);
  });
}

bool IsZero(const Linear& l) { return l.IsConstant() && l.constant == 0; }

// Positive multipliers m for which L - m*F may cancel a term of L.
std::vector<i128> Multipliers(const Linear& l, const Linear& f) {
  std::vector<i128> out{1};
  for (const Term& x : f.terms) {
    i128 k = l.CoeffOf(x.atom);
    if (k == 0 || k % x.coeff != 0 || k / x.coeff <= 1) continue;
    if (std::find(out.begin(), out.end(), k / x.coeff) == out.end()) out.push_back(k / x.coeff);
  }
  return out;
}

}  // namespace

bool Session::ProveNonPositive(const Linear& l) {
  if (!Representable(l)) return false;
  if (BoundOfLinear(l).hi <= 0) return true;
  return ProveWithFacts(l);
}

// L <= 0 follows from facts F <= 0 when L - m*F <= 0 by bounds (m > 0),
// for one fact or, with m = 1, for a chain of two of the first facts that
// each cancel a term of what is left. A single fact can only help when it
// shares an atom with L or when its own bounds contradict it (the bound of
// L - F is then L's minus F's lower one), so only those are tried.
bool Session::ProveWithFacts(const Linear& l) {
  std::vector<size_t> candidates(contradicted_facts_.items());
  for (const Term& t : l.terms) {
    if (const std::vector<size_t>* facts = facts_of_atom_.Find(t.atom)) {
      candidates.insert(candidates.end(), facts->begin(), facts->end());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (size_t index : candidates) {
    const Linear& f = distinct_facts_[index];
    for (i128 m : Multipliers(l, f)) {
      if (BoundOfLinear(Sum(l, f, -m)).hi <= 0) return true;
    }
  }
  size_t n = std::min(linear_facts_.size(), kMaxFactPairs);
  for (size_t i = 0; i < n; ++i) {
    const Linear& first = distinct_facts_[linear_facts_[i]];
    if (!SharesAtom(l, first)) continue;
    Linear partial = Sum(l, first, -1);
    for (size_t j = 0; j < n; ++j) {
      const Linear& second = distinct_facts_[linear_facts_[j]];
      if (j == i || !SharesAtom(partial, second)) continue;
      if (BoundOfLinear(Sum(partial, second, -1)).hi <= 0) return true;
    }
  }
  return false;
}

bool Session::CanProve(Expr cond) {
  Expr s = Simplify(cond);
  if (s->kind == Kind::kInt) return s->value != 0;
  auto prove = [&](Expr part) { return ffi_host::GuardRecursion([&] { return CanProve(part); }); };
  if (s->kind == Kind::kAnd) return prove(s->ops[0]) && prove(s->ops[1]);
  if (s->kind == Kind::kOr && (prove(s->ops[0]) || prove(s->ops[1]))) return true;
  if (s->kind == Kind::kEQ && CanProveEqual(s->ops[0], s->ops[1])) return true;
  Expr x = Expand(cond);
  if (x->kind == Kind::kInt) return x->value != 0;
  return ProveExhaustively(cond);
}

bool Session::CanProveEqual(Expr a, Expr b) {
  Expr sa = Simplify(a);
  Expr sb = Simplify(b);
  if (!IsIntegral(a->dtype) || !IsIntegral(b->dtype)) {
    // A float expression may be NaN, which equals nothing: only equal
    // literals that are numbers are proved equal.
    return sa == sb && sa->kind == Kind::kFloat && sa->fvalue == sa->fvalue;
  }
  if (sa == sb) return true;
  if (IsBool(a->dtype) || IsBool(b->dtype)) return ProveExhaustively(table_.Op(Kind::kEQ, BoolType(), {a, b}));
  bool same_type = SameType(a->dtype, b->dtype);
  std::optional<Linear> la = Linearize(sa, false);
  std::optional<Linear> lb = Linearize(sb, false);
  if (la && lb) {
    Linear d = Sum(*la, *lb, -1);
    // Equal linear forms are equal values of one type, wrapped or not.
    if (same_type && IsZero(d)) return true;
    if (Exact(*la) && Exact(*lb) && ProveNonPositive(d) && ProveNonPositive(Scaled(d, -1))) return true;
  }
  std::optional<Linear> ea = Linearize(Expand(a), true);
  std::optional<Linear> eb = Linearize(Expand(b), true);
  if (ea && eb && same_type && IsZero(Sum(*ea, *eb, -1))) return true;
  return ProveExhaustively(table_.Op(Kind::kEQ, BoolType(), {a, b}));
}

}  // namespace testhost::analyzer
