// Integer comparisons as conditions on the difference d = lhs - rhs: each
// condition is `sign * d + offset <= 0`.
#ifndef TALVEX_TESTHOST_ANALYZER_COMPARE_H_
#define TALVEX_TESTHOST_ANALYZER_COMPARE_H_

#include <vector>

#include "analyzer/expr.h"

namespace testhost::analyzer {

struct Condition {
  int sign;
  int offset;
};

struct CompareRow {
  Kind kind;
  Kind negated;
  bool true_needs_all;  // all conditions (else any one) make it true
  std::vector<Condition> when_true;
  bool false_needs_all;
  std::vector<Condition> when_false;
};

// The row of a comparison kind; nullptr for other kinds.
const CompareRow* CompareRowOf(Kind kind);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_COMPARE_H_
