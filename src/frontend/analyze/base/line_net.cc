#include "frontend/analyze/base/line_net.h"

#include <algorithm>

#include "support/checked_int.h"

namespace frontend::analyze {

namespace checked = support::checked;

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) || product > checked::kMaxCount ? checked::kMaxCount : product;
}

}  // namespace

void LineNet::allow(uint64_t occurrences, uint64_t work_units) {
  occurrences_ = std::max(occurrences_, occurrences);
  work_units_ = std::max(work_units_, work_units);
  const uint64_t written = this->written();
  allowance_ = checked::saturating_add(
      floor_, checked::saturating_add(saturating_mul(per_occurrence_, occurrences_),
                                      saturating_mul(per_work_unit_, work_units_)));
  left_ = allowance_ - written;
}

void LineNet::over(uint64_t count) {
  const uint64_t lines = checked::saturating_add(written(), count);
  throw LinesPastAllowance{
      "generated code, kept or thrown away: " + std::to_string(lines) + " lines, more than the " +
      std::to_string(allowance_) + " lines of the call's allowance for them (" + std::to_string(floor_) + ", " +
      std::to_string(per_occurrence_) + " for each of its " + std::to_string(occurrences_) +
      " expression and statement occurrences and " + std::to_string(per_work_unit_) + " for each of its " +
      std::to_string(work_units_) + " work units)"};
}

}  // namespace frontend::analyze
