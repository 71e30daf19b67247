// Linear forms: a constant plus constant multiples of atoms (variables,
// floor divisions by constants, products and any other expression), the
// canonical form of integer sums. Coefficients are exact integers.
#ifndef TALVEX_TESTHOST_ANALYZER_LINEAR_H_
#define TALVEX_TESTHOST_ANALYZER_LINEAR_H_

#include <vector>

#include "analyzer/expr.h"

namespace testhost::analyzer {

struct Term {
  Expr atom;
  i128 coeff;
};

struct Linear {
  DLDataType dtype;
  std::vector<Term> terms;  // ordered by atom id, atoms distinct, no zero coefficient
  i128 constant = 0;

  bool IsConstant() const { return terms.empty(); }
  i128 CoeffOf(Expr atom) const;
  bool operator==(const Linear& o) const;
};

struct LinearHash {
  size_t operator()(const Linear& l) const;
};

Linear Constant(DLDataType t, i128 c);
Linear OfAtom(Expr atom, i128 coeff = 1);
Linear Sum(const Linear& a, const Linear& b, i128 b_scale = 1);
Linear Scaled(const Linear& a, i128 k);
// The greatest common divisor of the coefficients, the constant and `g`.
i128 ContentGcd(const Linear& l, i128 g);
// Exact division of every coefficient and the constant by `g`.
Linear Divided(const Linear& l, i128 g);
// True when every coefficient and the constant stay within what bounds and
// literals can carry.
bool Representable(const Linear& l);

i128 Gcd(i128 a, i128 b);

// Saturating arithmetic for bounds: results are clamped to +-2^120.
i128 SatAdd(i128 a, i128 b);
i128 SatMul(i128 a, i128 b);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_LINEAR_H_
