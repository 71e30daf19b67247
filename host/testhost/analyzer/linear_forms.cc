// Linear forms of expressions and the expressions of linear forms.
//
// Products of two non-constant factors are atoms whose factors are ordered,
// so x*y and y*x are one atom; the expanded form also distributes them.
#include <algorithm>

#include "analyzer/session.h"

namespace testhost::analyzer {
namespace {

constexpr size_t kMaxDistributedTerms = 256;

void CollectFactors(Expr e, std::vector<Expr>& out) {
  if (e->kind == Kind::kMul && e->ops[0]->kind != Kind::kInt && e->ops[1]->kind != Kind::kInt) {
    CollectFactors(e->ops[0], out);
    CollectFactors(e->ops[1], out);
  } else {
    out.push_back(e);
  }
}

Expr Product(ExprTable& table, DLDataType t, std::vector<Expr> parts) {
  std::vector<Expr> factors;
  for (Expr p : parts) CollectFactors(p, factors);
  std::sort(factors.begin(), factors.end(), [](Expr a, Expr b) { return a->id < b->id; });
  Expr acc = factors[0];
  for (size_t i = 1; i < factors.size(); ++i) acc = table.Op(Kind::kMul, t, {acc, factors[i]});
  return acc;
}

class Linearizer {
 public:
  Linearizer(ExprTable& table, bool expand) : table_(table), expand_(expand) {}

  Linear Of(Expr e) {
    switch (e->kind) {
      case Kind::kInt:
        return Constant(e->dtype, e->value);
      case Kind::kAdd:
        return Sum(Of(e->ops[0]), Of(e->ops[1]));
      case Kind::kSub:
        return Sum(Of(e->ops[0]), Of(e->ops[1]), -1);
      case Kind::kMul:
        return OfProduct(e);
      default:
        return OfAtom(e);
    }
  }

 private:
  Linear OfProduct(Expr e) {
    Linear a = Of(e->ops[0]);
    Linear b = Of(e->ops[1]);
    if (a.IsConstant()) return Scaled(b, a.constant);
    if (b.IsConstant()) return Scaled(a, b.constant);
    if (!expand_ || a.terms.size() * b.terms.size() > kMaxDistributedTerms) {
      return OfAtom(Product(table_, e->dtype, {e->ops[0], e->ops[1]}));
    }
    Linear out = Sum(Scaled(Linear{a.dtype, a.terms, 0}, b.constant), Linear{b.dtype, b.terms, 0}, a.constant);
    out.constant = SatMul(a.constant, b.constant);
    for (const Term& x : a.terms) {
      for (const Term& y : b.terms) {
        out = Sum(out, OfAtom(Product(table_, e->dtype, {x.atom, y.atom}), SatMul(x.coeff, y.coeff)));
      }
    }
    return out;
  }

  ExprTable& table_;
  bool expand_;
};

// The representative of k modulo 2^bits nearest to zero.
i128 Balanced(i128 k, DLDataType t) { return Wrap(k, DLDataType{kDLInt, t.bits, 1}); }

}  // namespace

std::optional<Linear> Session::Linearize(Expr e, bool expand) {
  if (!IsIntegral(e->dtype) || IsBool(e->dtype)) return std::nullopt;
  Linear l = Linearizer(table_, expand).Of(e);
  if (!Representable(l)) return std::nullopt;
  return l;
}

Expr Session::Rebuild(const Linear& l) {
  DLDataType t = l.dtype;
  auto term = [&](Expr atom, i128 magnitude) {
    return magnitude == 1 ? atom : table_.Op(Kind::kMul, t, {atom, table_.Int(t, magnitude)});
  };
  Expr acc = nullptr;
  bool has_negative = false;
  for (const Term& x : l.terms) {
    i128 k = Balanced(x.coeff, t);
    if (k > 0) {
      Expr e = term(x.atom, k);
      acc = acc == nullptr ? e : table_.Op(Kind::kAdd, t, {acc, e});
    }
    has_negative = has_negative || k < 0;
  }
  i128 c = Balanced(l.constant, t);
  if (acc == nullptr && has_negative) {
    acc = table_.Int(t, c > 0 ? c : 0);
    if (c > 0) c = 0;
  }
  for (const Term& x : l.terms) {
    i128 k = Balanced(x.coeff, t);
    if (k < 0) acc = table_.Op(Kind::kSub, t, {acc, term(x.atom, -k)});
  }
  if (acc == nullptr) return table_.Int(t, c);
  if (c > 0) acc = table_.Op(Kind::kAdd, t, {acc, table_.Int(t, c)});
  if (c < 0) acc = table_.Op(Kind::kSub, t, {acc, table_.Int(t, -c)});
  return acc;
}

}  // namespace testhost::analyzer
