// d = lhs - rhs; for integers d < 0 is d + 1 <= 0.
#include "analyzer/compare.h"

namespace testhost::analyzer {
namespace {

const std::vector<CompareRow>& Rows() {
  // With 3 < 5, d is -2 and 1 * -2 + 1 = -1 <= 0, so the kLT row's when_true holds. For kEQ,
  // either when_false condition is enough, as d may lie on either side of zero.
  static const std::vector<CompareRow> rows = {
      {Kind::kLT, Kind::kGE, true, {{1, 1}}, true, {{-1, 0}}},
      {Kind::kLE, Kind::kGT, true, {{1, 0}}, true, {{-1, 1}}},
      {Kind::kGT, Kind::kLE, true, {{-1, 1}}, true, {{1, 0}}},
      {Kind::kGE, Kind::kLT, true, {{-1, 0}}, true, {{1, 1}}},
      {Kind::kEQ, Kind::kNE, true, {{1, 0}, {-1, 0}}, false, {{1, 1}, {-1, 1}}},
      {Kind::kNE, Kind::kEQ, false, {{1, 1}, {-1, 1}}, true, {{1, 0}, {-1, 0}}},
  };
  return rows;
}

}  // namespace

// The rows are static, so the returned pointer stays valid.
const CompareRow* CompareRowOf(Kind kind) {
  for (const CompareRow& row : Rows()) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace testhost::analyzer
