// The simplifier: bottom-up, each node with simplified operands goes
// through folding and then its kind's rule. Integer sums become canonical
// linear forms; floor division and modulo by a constant split off the
// multiples of the divisor and resolve what bounds decide; min, max,
// comparisons and selects fold when bounds and facts decide them.
//
// The expanded form (for equality proofs) differs in two rules: products of
// sums are distributed, and floor modulo is written as x - c * (x // c), so
// that every way of writing an index with floor division and modulo reaches
// one form.
#include <algorithm>

#include "analyzer/compare.h"
#include "analyzer/fold.h"
#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {

class Simplifier {
 public:
  Simplifier(Session& s, bool expand)
      : s_(s), t_(s.table_), expand_(expand), memo_(expand ? s.expanded_ : s.simplified_) {}

  Expr Visit(Expr e) {
    if (const Expr* known = memo_.Find(e)) return *known;
    Expr r = e;
    if (e->kind == Kind::kAtom) {
      // Its children are simplified from within: one level deeper.
      r = ffi_host::GuardRecursion([&] { return s_.SimplifyAtom(e); });
    } else if (!e->ops.empty()) {
      std::vector<Expr> ops;
      ops.reserve(e->ops.size());
      for (Expr op : e->ops) ops.push_back(ffi_host::GuardRecursion([&] { return Visit(op); }));
      r = Rewrite(e->kind, e->dtype, std::move(ops));
    }
    r = Finish(r);
    memo_.Insert(e, r);
    return r;
  }

 private:
  bool Integer(DLDataType t) const { return IsIntegral(t) && !IsBool(t); }

  Expr Rewrite(Kind kind, DLDataType t, std::vector<Expr> ops) {
    if (Expr folded = Fold(t_, kind, t, ops)) return folded;
    Expr node = t_.Op(kind, t, ops);
    if (s_.max_rewrite_steps_ > 0 && s_.rewrite_steps_.get() >= s_.max_rewrite_steps_) return node;
    Expr r = ffi_host::GuardRecursion([&] { return Apply(node); });
    if (r != node) s_.rewrite_steps_.Set(s_.rewrite_steps_.get() + 1);
    return r;
  }

  Expr Apply(Expr node) {
    const std::vector<Expr>& ops = node->ops;
    switch (node->kind) {
      case Kind::kAdd:
      case Kind::kSub:
      case Kind::kMul:
        return Integer(node->dtype) ? SumRule(node) : node;
      case Kind::kDiv:
      case Kind::kMod:
      case Kind::kFloorDiv:
      case Kind::kFloorMod:
        return Integer(node->dtype) ? DivideRule(node) : node;
      case Kind::kMin:
      case Kind::kMax:
        return Integer(node->dtype) ? MinMaxRule(node) : node;
      case Kind::kEQ:
      case Kind::kNE:
      case Kind::kLT:
      case Kind::kLE:
      case Kind::kGT:
      case Kind::kGE:
        return Integer(ops[0]->dtype) && Integer(ops[1]->dtype) ? CompareRule(node->kind, ops[0], ops[1])
                                                                : node;
      case Kind::kAnd:
      case Kind::kOr:
        return LogicRule(node);
      case Kind::kNot:
        return NotRule(node);
      case Kind::kSelect:
        return SelectRule(node);
      case Kind::kCast:
        return CastRule(node->dtype, ops[0]);
      default:
        return node;
    }
  }

  // A result whose bounds allow one value is that value; a condition that
  // is a fact is true.
  Expr Finish(Expr e) {
    if (e->kind == Kind::kInt || e->kind == Kind::kFloat) return e;
    if (IsBool(e->dtype)) {
      if (s_.known_true_.Contains(e)) return t_.Bool(true);
      if (s_.known_false_.Contains(e)) return t_.Bool(false);
    }
    if (IsIntegral(e->dtype) && !s_.MentionsKept(e)) {
      Bound b = s_.BoundOf(e);
      if (b.IsPoint()) return t_.Int(e->dtype, b.lo);
    }
    return e;
  }

  std::optional<Linear> ExactLinear(Expr e) {
    std::optional<Linear> l = s_.Linearize(e, expand_);
    if (l && !s_.Exact(*l)) return std::nullopt;
    return l;
  }

  // The expression of a linear form, or the fallback when the form cannot
  // be written faithfully.
  Expr Build(const Linear& l, Expr fallback) {
    Expr e = s_.Rebuild(l);
    return e == nullptr ? fallback : e;
  }

  // ---- sums
  Expr SumRule(Expr node) {
    std::optional<Linear> l = s_.Linearize(node, expand_);
    if (!l) return node;
    if (!expand_) MergeDivModPairs(*l);
    return Build(*l, node);
  }

  // c*k*(x // c) + k*(x % c) is k*x.
  void MergeDivModPairs(Linear& l) {
    for (bool changed = true; changed;) {
      changed = false;
      for (const Term& m : l.terms) {
        Expr mod = m.atom;
        if (mod->kind != Kind::kFloorMod || mod->ops[1]->kind != Kind::kInt) continue;
        Expr div = t_.Op(Kind::kFloorDiv, mod->dtype, {mod->ops[0], mod->ops[1]});
        i128 c = mod->ops[1]->value;
        i128 k = m.coeff;
        if (l.CoeffOf(div) != SatMul(k, c)) continue;
        std::optional<Linear> x = s_.Linearize(mod->ops[0], false);
        if (!x) continue;
        Linear merged = Sum(Sum(l, OfAtom(mod), -k), OfAtom(div), -SatMul(k, c));
        l = Sum(merged, *x, k);
        changed = true;
        break;
      }
    }
  }

  // ---- division and modulo
  Expr DivideRule(Expr node) {
    Kind kind = node->kind;
    Expr a = node->ops[0];
    Expr b = node->ops[1];
    bool truncating = kind == Kind::kDiv || kind == Kind::kMod;
    bool is_div = kind == Kind::kDiv || kind == Kind::kFloorDiv;
    // Truncation and floor agree on a non-negative dividend and divisor.
    if (truncating && s_.BoundOf(a).lo < 0) return node;
    if (b->kind != Kind::kInt) return SymbolicDivisor(node, is_div);
    i128 c = b->value;
    if (c <= 0) return node;
    if (c == 1) return is_div ? a : t_.Int(node->dtype, 0);
    std::optional<Linear> l = ExactLinear(a);
    if (!l) return node;
    return is_div ? Quotient(*l, c, node) : Remainder(*l, c, node);
  }

  // x // c = q + (r // c) and x % c = r % c, with x = c*q + r, r holding the
  // terms whose coefficients c does not divide and the constant modulo c.
  struct Split {
    Linear quotient;
    Linear rest;
  };

  Split SplitBy(const Linear& l, i128 c) {
    Split s{Constant(l.dtype, FloorDivide(l.constant, c)), Constant(l.dtype, FloorModulo(l.constant, c))};
    for (const Term& x : l.terms) {
      if (x.coeff % c == 0) {
        s.quotient = Sum(s.quotient, OfAtom(x.atom, x.coeff / c));
      } else {
        s.rest = Sum(s.rest, OfAtom(x.atom, x.coeff));
      }
    }
    return s;
  }

  // k * (y % c1) with c dividing k*c1 is k*y modulo c, when y's linear form
  // is its value (an unsigned y may wrap).
  Linear ReduceNestedModulo(const Linear& rest, i128 c, bool& changed) {
    Linear out = Constant(rest.dtype, rest.constant);
    for (const Term& x : rest.terms) {
      Expr m = x.atom;
      bool nested = m->kind == Kind::kFloorMod && m->ops[1]->kind == Kind::kInt &&
                    SatMul(x.coeff, m->ops[1]->value) % c == 0;
      std::optional<Linear> inner = nested ? ExactLinear(m->ops[0]) : std::nullopt;
      out = inner ? Sum(out, *inner, x.coeff) : Sum(out, OfAtom(m, x.coeff));
      changed = changed || inner.has_value();
    }
    return out;
  }

  // The period m of bounds that lie within one period [c*m, c*m + c).
  std::optional<i128> PeriodOf(Bound b, i128 c) {
    i128 m = FloorDivide(b.lo, c);
    if (m != FloorDivide(b.hi, c)) return std::nullopt;
    return m;
  }

  // True when 0 <= rest < c follows from the facts.
  bool WithinDivisor(const Linear& rest, i128 c) {
    return s_.ProveNonPositive(Scaled(rest, -1)) &&
           s_.ProveNonPositive(Sum(rest, Constant(rest.dtype, 1 - c)));
  }

  // The bounds of rest = x - c*q: its own, and those x's bounds give it (a
  // signed x lies within its type, as it does not overflow).
  Bound RestBound(const Linear& x, const Split& s) {
    Bound own = s_.BoundOfLinear(s.rest);
    Bound whole = s_.BoundOfLinear(x);
    if (IsSigned(x.dtype)) whole = {std::max(whole.lo, MinOf(x.dtype)), std::min(whole.hi, MaxOf(x.dtype))};
    Bound q = s_.BoundOfLinear(Scaled(s.quotient, -c_));
    Bound implied{SatAdd(whole.lo, q.lo), SatAdd(whole.hi, q.hi)};
    return {std::max(own.lo, implied.lo), std::min(own.hi, implied.hi)};
  }

  // The rest becomes an operand of its own; it must not wrap.
  bool RestFits(const Linear& x, const Split& s) { return s_.ExactBound(RestBound(x, s), x.dtype); }

  Expr Quotient(const Linear& l, i128 c, Expr node) {
    c_ = c;
    Split s = SplitBy(l, c);
    Linear& rest = s.rest;
    if (rest.IsConstant()) return Build(s.quotient, node);
    if (!RestFits(l, s)) return node;
    if (auto m = PeriodOf(RestBound(l, s), c)) return Build(Sum(s.quotient, Constant(l.dtype, *m)), node);
    if (WithinDivisor(rest, c)) return Build(s.quotient, node);
    // (y // c1) // c is y // (c1*c).
    if (rest.constant == 0 && rest.terms.size() == 1 && rest.terms[0].coeff == 1) {
      Expr inner = rest.terms[0].atom;
      if (inner->kind == Kind::kFloorDiv && SameType(inner->dtype, l.dtype) && inner->ops[1]->kind == Kind::kInt &&
          inner->ops[1]->value > 0) {
        i128 product = SatMul(inner->ops[1]->value, c);
        if (product <= MaxOf(l.dtype)) {
          Expr div = t_.Op(Kind::kFloorDiv, l.dtype, {inner->ops[0], t_.Int(l.dtype, product)});
          return Build(Sum(s.quotient, OfAtom(div)), node);
        }
      }
    }
    i128 g = ContentGcd(rest, c);
    Expr operand = s_.Rebuild(Divided(rest, g));
    if (operand == nullptr) return node;
    Expr div = t_.Op(Kind::kFloorDiv, l.dtype, {operand, t_.Int(l.dtype, c / g)});
    return Build(Sum(s.quotient, OfAtom(div)), node);
  }

  Expr Remainder(const Linear& l, i128 c, Expr node) {
    c_ = c;
    Split s = SplitBy(l, c);
    bool nested = false;
    Linear reduced = ReduceNestedModulo(s.rest, c, nested);
    // Without nested moduli the rest is x - c*q; with them it is a new
    // expression, of which only its own bounds speak.
    Linear rest = nested ? SplitBy(reduced, c).rest : s.rest;
    if (rest.IsConstant()) return t_.Int(l.dtype, rest.constant);
    Bound rb = nested ? s_.BoundOfLinear(rest) : RestBound(l, s);
    if (!s_.ExactBound(rb, l.dtype)) return node;
    if (auto m = PeriodOf(rb, c)) return Build(Sum(rest, Constant(l.dtype, -SatMul(*m, c))), node);
    if (WithinDivisor(rest, c)) return Build(rest, node);
    i128 g = ContentGcd(rest, c);
    Expr operand = s_.Rebuild(Divided(rest, g));
    if (operand == nullptr) return node;
    Expr divisor = t_.Int(l.dtype, c / g);
    if (expand_) {
      Expr div = t_.Op(Kind::kFloorDiv, l.dtype, {operand, divisor});
      return Build(Sum(rest, OfAtom(div), -c), node);
    }
    Expr mod = t_.Op(Kind::kFloorMod, l.dtype, {operand, divisor});
    return Build(OfAtom(mod, g), node);
  }

  // x // y = 0 and x % y = x when 0 <= x < y is known.
  Expr SymbolicDivisor(Expr node, bool is_div) {
    std::optional<Linear> x = ExactLinear(node->ops[0]);
    std::optional<Linear> y = ExactLinear(node->ops[1]);
    if (!x || !y) return node;
    if (!s_.ProveNonPositive(Scaled(*x, -1))) return node;
    if (!s_.ProveNonPositive(Sum(Sum(*x, *y, -1), Constant(x->dtype, 1)))) return node;
    return is_div ? t_.Int(node->dtype, 0) : node->ops[0];
  }

  // ---- min and max
  Expr MinMaxRule(Expr node) {
    Expr a = node->ops[0];
    Expr b = node->ops[1];
    bool is_min = node->kind == Kind::kMin;
    std::optional<Linear> la = ExactLinear(a);
    std::optional<Linear> lb = ExactLinear(b);
    if (la && lb) {
      Linear d = Sum(*la, *lb, -1);
      if (s_.ProveNonPositive(d)) return is_min ? a : b;
      if (s_.ProveNonPositive(Scaled(d, -1))) return is_min ? b : a;
    }
    if (b->id < a->id) return t_.Op(node->kind, node->dtype, {b, a});
    return node;
  }

  // ---- comparisons
  bool Holds(const Linear& d, const std::vector<Condition>& conditions, bool all) {
    for (const Condition& c : conditions) {
      bool proved = s_.ProveNonPositive(Sum(Scaled(d, c.sign), Constant(d.dtype, c.offset)));
      if (proved != all) return proved;
    }
    return all;
  }

  // True when the difference's modular set excludes zero.
  bool NeverZero(const Linear& d) {
    i128 coefficient = 0;
    i128 remainder = d.constant;
    for (const Term& x : d.terms) {
      Modular m = s_.ModularOf(x.atom);
      coefficient = Gcd(coefficient, SatMul(x.coeff, m.coefficient));
      remainder = SatAdd(remainder, SatMul(x.coeff, m.remainder));
    }
    if (coefficient == 0) return remainder != 0;
    return FloorModulo(remainder, coefficient) != 0;
  }

  Expr CompareRule(Kind kind, Expr a, Expr b) {
    Expr node = t_.Op(kind, BoolType(), {a, b});
    const CompareRow* row = CompareRowOf(kind);
    std::optional<Linear> la = ExactLinear(a);
    std::optional<Linear> lb = ExactLinear(b);
    if (!la || !lb) return node;
    Linear d = Sum(*la, *lb, -1);
    bool never_zero = (kind == Kind::kEQ || kind == Kind::kNE) && NeverZero(d);
    if (Holds(d, row->when_true, row->true_needs_all) || (kind == Kind::kNE && never_zero)) {
      return t_.Bool(true);
    }
    if (Holds(d, row->when_false, row->false_needs_all) || (kind == Kind::kEQ && never_zero)) {
      return t_.Bool(false);
    }
    return Normalized(kind, d, node);
  }

  // Positive terms on the left, the others on the right, each side's
  // constant positive; equalities divided by their common factor. Only for
  // signed types, whose sides do not wrap, and when the new sides fit.
  Expr Normalized(Kind kind, Linear d, Expr node) {
    if (!IsSigned(d.dtype)) return node;
    if (kind == Kind::kEQ || kind == Kind::kNE) {
      i128 g = ContentGcd(d, 0);
      if (g > 1) d = Divided(d, g);
    }
    Linear left = Constant(d.dtype, d.constant > 0 ? d.constant : 0);
    Linear right = Constant(d.dtype, d.constant < 0 ? -d.constant : 0);
    for (const Term& x : d.terms) {
      if (x.coeff > 0) left = Sum(left, OfAtom(x.atom, x.coeff));
      if (x.coeff < 0) right = Sum(right, OfAtom(x.atom, -x.coeff));
    }
    if (!s_.ExactBound(s_.BoundOfLinear(left), d.dtype) || !s_.ExactBound(s_.BoundOfLinear(right), d.dtype)) {
      return node;
    }
    Expr lhs = s_.Rebuild(left);
    Expr rhs = s_.Rebuild(right);
    if (lhs == nullptr || rhs == nullptr) return node;
    return t_.Op(kind, BoolType(), {lhs, rhs});
  }

  // ---- logic
  bool IsNotOf(Expr a, Expr b) { return a->kind == Kind::kNot && a->ops[0] == b; }

  // a < b and a >= b, and the like.
  bool Complementary(Expr a, Expr b) {
    const CompareRow* row = CompareRowOf(a->kind);
    return row != nullptr && row->negated == b->kind && a->ops == b->ops;
  }

  Expr LogicRule(Expr node) {
    Expr a = node->ops[0];
    Expr b = node->ops[1];
    bool is_and = node->kind == Kind::kAnd;
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      if (x->kind != Kind::kInt) continue;
      bool v = x->value != 0;
      if (v == is_and) return y;  // true and y, false or y
      return t_.Bool(v);          // false and y, true or y
    }
    if (a == b) return a;
    if (IsNotOf(a, b) || IsNotOf(b, a) || Complementary(a, b)) return t_.Bool(!is_and);
    return node;
  }

  Expr NotRule(Expr node) {
    Expr x = node->ops[0];
    if (x->kind == Kind::kNot) return x->ops[0];
    const CompareRow* row = CompareRowOf(x->kind);
    if (row != nullptr && Integer(x->ops[0]->dtype) && Integer(x->ops[1]->dtype)) {
      return Finish(Rewrite(row->negated, BoolType(), {x->ops[0], x->ops[1]}));
    }
    return node;
  }

  Expr SelectRule(Expr node) {
    Expr c = node->ops[0];
    if (c->kind == Kind::kInt) return c->value != 0 ? node->ops[1] : node->ops[2];
    if (node->ops[1] == node->ops[2]) return node->ops[1];
    return node;
  }

  // A cast to the operand's own type is the operand; a cast through a type
  // that holds every value of the operand is a cast from the operand.
  Expr CastRule(DLDataType to, Expr x) {
    if (SameType(x->dtype, to)) return x;
    if (x->kind == Kind::kCast && IsIntegral(to) && IsIntegral(x->dtype)) {
      Expr inner = x->ops[0];
      if (IsIntegral(inner->dtype) && s_.ExactBound(s_.BoundOf(inner), x->dtype)) {
        return ffi_host::GuardRecursion([&] { return CastRule(to, inner); });
      }
    }
    return t_.Op(Kind::kCast, to, {x});
  }

  Session& s_;
  ExprTable& t_;
  bool expand_;
  Memo<Expr, Expr>& memo_;
  i128 c_ = 1;  // the divisor of the split in progress
};

bool Session::MentionsKept(Expr e) {
  if (kept_.empty()) return false;
  if (const bool* known = mentions_kept_.Find(e)) return *known;
  bool found = kept_.Contains(e);
  for (Expr op : e->ops) found = found || ffi_host::GuardRecursion([&] { return MentionsKept(op); });
  mentions_kept_.Insert(e, found);
  return found;
}

namespace {

constexpr size_t kSizeCap = 1 << 12;

// The node count as a tree, capped so shared sub-expressions cannot blow up.
size_t Size(Expr e) {
  size_t n = 1;
  for (Expr op : e->ops) {
    n += ffi_host::GuardRecursion([&] { return Size(op); });
    if (n >= kSizeCap) return kSizeCap;
  }
  return n;
}

}  // namespace

// The expanded form wins when it is smaller: x // 8 * 8 + x % 8 // 4 * 4 +
// x % 4 becomes x.
Expr Session::Simplify(Expr e) {
  Expr r = Simplifier(*this, false).Visit(e);
  if (!IsIntegral(r->dtype) || IsBool(r->dtype) || r->ops.empty()) return r;
  Expr x = Expand(e);
  return Size(x) < Size(r) ? x : r;
}

Expr Session::Expand(Expr e) { return Simplifier(*this, true).Visit(e); }

}  // namespace testhost::analyzer
