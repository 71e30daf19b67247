// Linear forms of expressions and the expressions of linear forms.
//
// Products of two non-constant factors are atoms whose factors are ordered,
// so x*y and y*x are one atom; the expanded form also distributes them.
#include <algorithm>
#include <vector>

#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

constexpr size_t kMaxDistributedTerms = 256;
// The factors a product is written with at most: one of more (a shared
// product of products has a factor per path) stays as it is.
constexpr size_t kMaxFactors = 64;

// False when there are more than kMaxFactors factors; the walk stops there.
bool CollectFactors(Expr e, std::vector<Expr>& out) {
  if (e->kind == Kind::kMul && e->ops[0]->kind != Kind::kInt && e->ops[1]->kind != Kind::kInt) {
    return ffi_host::GuardRecursion([&] { return CollectFactors(e->ops[0], out) && CollectFactors(e->ops[1], out); });
  }
  if (out.size() == kMaxFactors) return false;
  out.push_back(e);
  return true;
}

// An atom of another integer type enters a form of type t through a cast.
Expr AsType(ExprTable& table, DLDataType t, Expr atom) {
  return SameType(atom->dtype, t) ? atom : table.Op(Kind::kCast, t, {atom});
}

// nullptr past kMaxFactors factors.
Expr Product(ExprTable& table, DLDataType t, std::vector<Expr> parts) {
  std::vector<Expr> factors;
  for (Expr p : parts) {
    if (!CollectFactors(AsType(table, t, p), factors)) return nullptr;
  }
  std::sort(factors.begin(), factors.end(), [](Expr a, Expr b) { return a->id < b->id; });
  Expr acc = factors[0];
  for (size_t i = 1; i < factors.size(); ++i) acc = table.Op(Kind::kMul, t, {acc, factors[i]});
  return acc;
}

class Linearizer {
 public:
  Linearizer(Session& session, bool expand, Memo<Expr, Linear>& forms)
      : s_(session), table_(session.table()), expand_(expand), forms_(forms) {}

  // Each node is linearized once per state of the facts, however many
  // expressions hold it.
  Linear Of(Expr e) {
    if (const Linear* known = forms_.Find(e)) return *known;
    Linear form = ffi_host::GuardRecursion([&] { return OfNode(e); });
    forms_.Insert(e, form);
    return form;
  }

 private:
  Linear OfNode(Expr e) {
    switch (e->kind) {
      case Kind::kInt:
        return Constant(e->dtype, e->value);
      case Kind::kAdd:
        return Sum(Of(e->ops[0]), Of(e->ops[1]));
      case Kind::kSub:
        return Sum(Of(e->ops[0]), Of(e->ops[1]), -1);
      case Kind::kMul:
        return OfProduct(e);
      case Kind::kCast:
        return OfCast(e);
      default:
        return OfAtom(e);
    }
  }

  // A cast that keeps the value of an exact integer form is that form.
  Linear OfCast(Expr e) {
    Expr from = e->ops[0];
    bool integers = IsIntegral(e->dtype) && !IsBool(e->dtype) && IsIntegral(from->dtype) && !IsBool(from->dtype);
    if (!integers || !s_.ExactBound(s_.BoundOf(from), e->dtype)) return OfAtom(e);
    Linear inner = Of(from);
    if (!Representable(inner) || !s_.Exact(inner)) return OfAtom(e);
    inner.dtype = e->dtype;
    return inner;
  }

  Linear OfProduct(Expr e) {
    Linear a = Of(e->ops[0]);
    Linear b = Of(e->ops[1]);
    if (a.IsConstant()) return Scaled(b, a.constant);
    if (b.IsConstant()) return Scaled(a, b.constant);
    if (!expand_ || a.terms.size() * b.terms.size() > kMaxDistributedTerms) {
      Expr product = Product(table_, e->dtype, {e->ops[0], e->ops[1]});
      return OfAtom(product == nullptr ? e : product);
    }
    Linear out = Sum(Scaled(Linear{a.dtype, a.terms, 0}, b.constant), Linear{b.dtype, b.terms, 0}, a.constant);
    out.constant = SatMul(a.constant, b.constant);
    for (const Term& x : a.terms) {
      for (const Term& y : b.terms) {
        Expr product = Product(table_, e->dtype, {x.atom, y.atom});
        if (product == nullptr) return OfAtom(e);
        out = Sum(out, OfAtom(product, SatMul(x.coeff, y.coeff)));
      }
    }
    return out;
  }

  Session& s_;
  ExprTable& table_;
  bool expand_;
  Memo<Expr, Linear>& forms_;
};

constexpr size_t kMaxLiteralParts = 4;

// The magnitude of a coefficient or constant as literals of type t. Signed
// forms keep their exact value: a magnitude beyond the type's maximum is
// split into several literals (nullopt when that takes too many), so the
// linear form of the result is the form written. Unsigned forms are exact
// only modulo 2^bits anyway, and take the representative nearest to zero.
std::optional<std::vector<i128>> Parts(i128 k, DLDataType t) {
  if (!IsSigned(t)) {
    i128 r = Wrap(k, DLDataType{kDLInt, t.bits, 1});
    return std::vector<i128>{r};
  }
  i128 magnitude = k < 0 ? -k : k;
  std::vector<i128> parts;
  while (magnitude > MaxOf(t)) {
    if (parts.size() == kMaxLiteralParts) return std::nullopt;
    parts.push_back(MaxOf(t));
    magnitude -= MaxOf(t);
  }
  parts.push_back(magnitude);
  if (k < 0) {
    for (i128& p : parts) p = -p;
  }
  return parts;
}

}  // namespace

std::optional<Linear> Session::Linearize(Expr e, bool expand) {
  if (!IsIntegral(e->dtype) || IsBool(e->dtype)) return std::nullopt;
  auto& memo = expand ? linear_expanded_ : linear_plain_;
  if (const std::optional<Linear>* known = memo.Find(e)) return *known;
  Linear l = Linearizer(*this, expand, expand ? forms_expanded_ : forms_plain_).Of(e);
  std::optional<Linear> result = Representable(l) ? std::optional<Linear>(std::move(l)) : std::nullopt;
  memo.Insert(e, result);
  return result;
}

// Positive terms first, then negative ones subtracted, the constant last;
// with only negative terms a positive constant leads (5 - x).
Expr Session::Rebuild(const Linear& l) {
  DLDataType t = l.dtype;
  struct Piece {
    Expr atom;  // nullptr: a part of the constant
    i128 k;
  };
  std::vector<Piece> terms;
  for (const Term& x : l.terms) {
    std::optional<std::vector<i128>> parts = Parts(x.coeff, t);
    if (!parts) return nullptr;
    for (i128 k : *parts) {
      if (k != 0) terms.push_back({AsType(table_, t, x.atom), k});
    }
  }
  std::optional<std::vector<i128>> parts = Parts(l.constant, t);
  if (!parts) return nullptr;
  std::vector<Piece> constants;
  for (i128 k : *parts) {
    if (k != 0) constants.push_back({nullptr, k});
  }

  auto written = [&](const Piece& p) {
    i128 m = p.k < 0 ? -p.k : p.k;
    if (p.atom == nullptr) return table_.Int(t, m);
    return m == 1 ? p.atom : table_.Op(Kind::kMul, t, {p.atom, table_.Int(t, m)});
  };
  Expr acc = nullptr;
  auto append = [&](const Piece& p) {
    if (acc == nullptr) {
      acc = p.k > 0 ? written(p) : table_.Int(t, p.k);
    } else {
      acc = table_.Op(p.k > 0 ? Kind::kAdd : Kind::kSub, t, {acc, written(p)});
    }
  };
  for (const Piece& p : terms) {
    if (p.k > 0) append(p);
  }
  if (acc == nullptr && !terms.empty()) {
    for (Piece& p : constants) {
      if (p.k > 0) {
        append(p);
        p.k = 0;
      }
    }
    if (acc == nullptr) acc = table_.Int(t, 0);
  }
  for (const Piece& p : terms) {
    if (p.k < 0) acc = table_.Op(Kind::kSub, t, {acc, written(p)});
  }
  for (const Piece& p : constants) {
    if (p.k != 0) append(p);
  }
  return acc == nullptr ? table_.Int(t, 0) : acc;
}

}  // namespace testhost::analyzer
