// Arithmetic on linear forms.
#include "analyzer/linear.h"

#include <algorithm>

namespace testhost::analyzer {
namespace {

// Two clamped values add up to at most 2^121 in magnitude, which fits a signed 128-bit integer.
constexpr i128 kSaturation = i128{1} << 120;
// Both limits lie below the saturation value, so a coefficient or constant clamped to 2^120 fails
// Representable instead of passing as exact.
constexpr i128 kMaxCoefficient = i128{1} << 64;
constexpr i128 kMaxConstant = i128{1} << 100;

i128 Abs(i128 v) { return v < 0 ? -v : v; }

i128 Clamp(i128 v) { return v > kSaturation ? kSaturation : (v < -kSaturation ? -kSaturation : v); }

}  // namespace

i128 Linear::CoeffOf(Expr atom) const {
  for (const Term& t : terms) {
    if (t.atom == atom) return t.coeff;
  }
  return 0;
}

bool Linear::operator==(const Linear& o) const {
  if (!SameType(dtype, o.dtype) || constant != o.constant || terms.size() != o.terms.size()) return false;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].atom != o.terms[i].atom || terms[i].coeff != o.terms[i].coeff) return false;
  }
  return true;
}

// Atoms are hashed by address, matching the pointer comparison in operator==, and both 64-bit
// halves of each 128-bit number take part.
size_t LinearHash::operator()(const Linear& l) const {
  auto mix = [](size_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 29); };
  size_t h = mix(l.dtype.code, (uint64_t{l.dtype.bits} << 16) | l.dtype.lanes);
  h = mix(mix(h, static_cast<uint64_t>(l.constant)), static_cast<uint64_t>(l.constant >> 64));
  for (const Term& t : l.terms) {
    h = mix(h, reinterpret_cast<uintptr_t>(t.atom));
    h = mix(mix(h, static_cast<uint64_t>(t.coeff)), static_cast<uint64_t>(t.coeff >> 64));
  }
  return h;
}

Linear Constant(DLDataType t, i128 c) { return Linear{t, {}, c}; }

Linear OfAtom(Expr atom, i128 coeff) { return Linear{atom->dtype, {{atom, coeff}}, 0}; }

// Merges two lists sorted by atom id in one pass, which keeps the result sorted. Atoms that cancel
// are dropped: 2x + 3y + 1 plus -2 times (x + y + 4) gives y - 7. The result takes a's type.
Linear Sum(const Linear& a, const Linear& b, i128 b_scale) {
  Linear out{a.dtype, {}, SatAdd(a.constant, SatMul(b.constant, b_scale))};
  size_t i = 0, j = 0;
  while (i < a.terms.size() || j < b.terms.size()) {
    if (j == b.terms.size() || (i < a.terms.size() && a.terms[i].atom->id < b.terms[j].atom->id)) {
      out.terms.push_back(a.terms[i++]);
    } else if (i == a.terms.size() || b.terms[j].atom->id < a.terms[i].atom->id) {
      out.terms.push_back({b.terms[j].atom, SatMul(b.terms[j].coeff, b_scale)});
      ++j;
    } else {
      i128 c = SatAdd(a.terms[i].coeff, SatMul(b.terms[j].coeff, b_scale));
      if (c != 0) out.terms.push_back({a.terms[i].atom, c});
      ++i;
      ++j;
    }
  }
  return out;
}

Linear Scaled(const Linear& a, i128 k) {
  // Multiplying through would leave terms with coefficient zero, so the form becomes a plain
  // constant.
  if (k == 0) return Constant(a.dtype, 0);
  Linear out{a.dtype, a.terms, SatMul(a.constant, k)};
  for (Term& t : out.terms) t.coeff = SatMul(t.coeff, k);
  return out;
}

i128 Gcd(i128 a, i128 b) {
  a = Abs(a);
  b = Abs(b);
  while (b != 0) {
    i128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Starting from g = 0 gives the form's own divisor: for 6x + 9, g goes 0, 9, 3.
i128 ContentGcd(const Linear& l, i128 g) {
  g = Gcd(g, l.constant);
  for (const Term& t : l.terms) g = Gcd(g, t.coeff);
  return g;
}

// g must be nonzero and divide every number, since integer division truncates: 6x + 9 by 3 is 2x +
// 3.
Linear Divided(const Linear& l, i128 g) {
  Linear out{l.dtype, l.terms, l.constant / g};
  for (Term& t : out.terms) t.coeff /= g;
  return out;
}

bool Representable(const Linear& l) {
  if (Abs(l.constant) > kMaxConstant) return false;
  return std::all_of(l.terms.begin(), l.terms.end(),
                     [](const Term& t) { return Abs(t.coeff) <= kMaxCoefficient; });
}

i128 SatAdd(i128 a, i128 b) { return Clamp(Clamp(a) + Clamp(b)); }

i128 SatMul(i128 a, i128 b) {
  a = Clamp(a);
  b = Clamp(b);
  i128 r;
  // The product does not fit 128 bits, so the result is the limit with the sign of the operands:
  // 2^100 times -2^100 gives -2^120.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? -kSaturation : kSaturation;
  return Clamp(r);
}

}  // namespace testhost::analyzer
