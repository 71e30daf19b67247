// Constant integer bounds by interval arithmetic. A node's bound is first
// the exact interval of its operation over its operands' bounds; a signed
// node is then cut to its data type's range (it does not overflow), an
// unsigned node whose exact interval leaves the range may wrap to anything.
#include <algorithm>
#include <initializer_list>

#include "analyzer/fold.h"
#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

constexpr i128 kWide = i128{1} << 120;

Bound Hull(std::initializer_list<i128> values) {
  return {std::min(values), std::max(values)};
}

Bound Intersect(Bound a, Bound b) { return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; }

Bound Union(Bound a, Bound b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

i128 MaxMagnitude(Bound b) { return std::max(b.lo < 0 ? -b.lo : b.lo, b.hi < 0 ? -b.hi : b.hi); }

// A divisor is taken to be non-zero (division by zero is undefined), so a
// zero end of its interval is cut off. nullopt when zero lies inside.
std::optional<Bound> NonZeroDivisor(Bound b) {
  if (b.lo == 0) b.lo = 1;
  if (b.hi == 0) b.hi = -1;
  if (b.lo > b.hi) return std::nullopt;
  if (b.lo < 0 && b.hi > 0) return std::nullopt;
  return b;
}

Bound DivideBound(Bound a, Bound b, bool floor) {
  std::optional<Bound> d = NonZeroDivisor(b);
  if (!d) {
    i128 m = MaxMagnitude(a);
    return {-m, m};
  }
  auto div = [floor](i128 x, i128 y) { return floor ? FloorDivide(x, y) : x / y; };
  return Hull({div(a.lo, d->lo), div(a.lo, d->hi), div(a.hi, d->lo), div(a.hi, d->hi)});
}

Bound TruncModBound(Bound a, Bound b) {
  i128 m = MaxMagnitude(b) - 1;
  Bound r{a.lo < 0 ? -m : 0, a.hi > 0 ? m : 0};
  return Intersect(r, Union(a, {0, 0}));
}

Bound FloorModBound(Bound a, Bound b) {
  std::optional<Bound> d = NonZeroDivisor(b);
  if (!d) return {b.lo + 1, b.hi - 1};
  if (d->lo > 0) {
    if (d->IsPoint()) {
      i128 c = d->lo;
      i128 m = FloorDivide(a.lo, c);
      if (m == FloorDivide(a.hi, c)) return {a.lo - m * c, a.hi - m * c};
    }
    if (a.lo >= 0) return {0, std::min(a.hi, d->hi - 1)};
    return {0, d->hi - 1};
  }
  return {d->lo + 1, 0};
}

i128 BitWidthMask(i128 v) {
  i128 mask = 0;
  while (mask < v) mask = mask * 2 + 1;
  return mask;
}

}  // namespace

bool Session::ExactBound(Bound b, DLDataType t) { return b.lo >= MinOf(t) && b.hi <= MaxOf(t); }

bool Session::Exact(const Linear& l) {
  if (!IsIntegral(l.dtype)) return false;
  return IsSigned(l.dtype) || ExactBound(BoundOfLinear(l), l.dtype);
}

Bound Session::BoundOfLinear(const Linear& l) {
  Bound out{l.constant, l.constant};
  for (const Term& t : l.terms) {
    Bound b = BoundOf(t.atom);
    i128 x = SatMul(t.coeff, b.lo);
    i128 y = SatMul(t.coeff, b.hi);
    out.lo = SatAdd(out.lo, std::min(x, y));
    out.hi = SatAdd(out.hi, std::max(x, y));
  }
  return out;
}

Bound Session::BoundOf(Expr e) {
  if (!IsIntegral(e->dtype)) return {-kWide, kWide};
  if (const Bound* known = bounds_.Find(e)) return *known;
  Bound b = ffi_host::GuardRecursion([&] { return ComputeBound(e); });
  if (const Bound* fact = fact_bounds_.Find(e)) {
    Bound narrowed = Intersect(b, *fact);
    if (narrowed.lo <= narrowed.hi) b = narrowed;
  }
  bounds_.Insert(e, b);
  return b;
}

Bound Session::MathBound(Expr e) {
  DLDataType t = e->dtype;
  Bound full = RangeOf(t);
  if (e->ops.empty()) return full;
  Bound a = BoundOf(e->ops[0]);
  Bound b = e->ops.size() > 1 ? BoundOf(e->ops[1]) : a;
  bool divides = e->kind == Kind::kDiv || e->kind == Kind::kMod || e->kind == Kind::kFloorDiv ||
                 e->kind == Kind::kFloorMod;
  if (divides && b.lo == 0 && b.hi == 0) return full;  // undefined: no bound
  switch (e->kind) {
    case Kind::kAdd:
      return {SatAdd(a.lo, b.lo), SatAdd(a.hi, b.hi)};
    case Kind::kSub:
      return {SatAdd(a.lo, -b.hi), SatAdd(a.hi, -b.lo)};
    case Kind::kMul:
      return Hull({SatMul(a.lo, b.lo), SatMul(a.lo, b.hi), SatMul(a.hi, b.lo), SatMul(a.hi, b.hi)});
    case Kind::kDiv:
      return DivideBound(a, b, false);
    case Kind::kFloorDiv:
      return DivideBound(a, b, true);
    case Kind::kMod:
      return TruncModBound(a, b);
    case Kind::kFloorMod:
      return FloorModBound(a, b);
    case Kind::kMin:
      return {std::min(a.lo, b.lo), std::min(a.hi, b.hi)};
    case Kind::kMax:
      return {std::max(a.lo, b.lo), std::max(a.hi, b.hi)};
    case Kind::kBitAnd:
      if (a.lo >= 0 && b.lo >= 0) return {0, std::min(a.hi, b.hi)};
      if (a.lo >= 0) return {0, a.hi};
      if (b.lo >= 0) return {0, b.hi};
      return full;
    case Kind::kBitOr:
    case Kind::kBitXor:
      if (a.lo >= 0 && b.lo >= 0) return {0, BitWidthMask(std::max(a.hi, b.hi))};
      return full;
    case Kind::kShl:
      if (b.lo < 0 || b.hi >= t.bits) return full;
      return Hull({SatMul(a.lo, i128{1} << static_cast<int>(b.lo)),
                   SatMul(a.lo, i128{1} << static_cast<int>(b.hi)),
                   SatMul(a.hi, i128{1} << static_cast<int>(b.lo)),
                   SatMul(a.hi, i128{1} << static_cast<int>(b.hi))});
    case Kind::kShr:
      if (b.lo < 0 || b.hi >= t.bits) return full;
      return Hull({a.lo >> static_cast<int>(b.lo), a.lo >> static_cast<int>(b.hi),
                   a.hi >> static_cast<int>(b.lo), a.hi >> static_cast<int>(b.hi)});
    case Kind::kBitNot:
      if (IsBool(t)) return {0, 1};
      if (IsSigned(t)) return {-a.hi - 1, -a.lo - 1};
      return {MaxOf(t) - a.hi, MaxOf(t) - a.lo};
    default:
      return full;
  }
}

// A sum is bounded through its linear form: the exact value of the whole
// sum, which is the value of the sum it came from. Its partial sums are not
// cut to the type's range one by one: a rebuilt sum may order its terms so
// that a partial sum leaves the range where the whole does not.
std::optional<Bound> Session::SumBound(Expr e) {
  if (e->kind != Kind::kAdd && e->kind != Kind::kSub && e->kind != Kind::kMul) return std::nullopt;
  std::optional<Linear> l = Linearize(e, false);
  if (!l || (l->constant == 0 && l->terms.size() == 1 && l->terms[0].coeff == 1 && l->terms[0].atom == e)) {
    return std::nullopt;  // a product of two non-constant factors
  }
  return BoundOfLinear(*l);
}

Bound Session::ComputeBound(Expr e) {
  DLDataType t = e->dtype;
  Bound full = RangeOf(t);
  switch (e->kind) {
    case Kind::kInt:
      return {e->value, e->value};
    case Kind::kVar:
    case Kind::kAtom:
    case Kind::kFloat:
      return full;
    case Kind::kCast: {
      Expr from = e->ops[0];
      if (!IsIntegral(from->dtype)) return full;
      Bound b = BoundOf(from);
      return ExactBound(b, t) ? b : full;
    }
    case Kind::kSelect:
      return Intersect(Union(BoundOf(e->ops[1]), BoundOf(e->ops[2])), full);
    default:
      break;
  }
  if (IsBool(t)) return {0, 1};
  Bound m = SumBound(e).value_or(MathBound(e));
  if (IsSigned(t)) {
    Bound cut = Intersect(m, full);
    return cut.lo <= cut.hi ? cut : full;
  }
  return ExactBound(m, t) ? m : full;
}

}  // namespace testhost::analyzer
