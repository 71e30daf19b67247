/*
 * Keeps the running count as the gap between the allowance and what is left of it: higher input
 * totals recompute the allowance and carry the count over, and a write larger than the remainder
 * ends in a throw.
 */
#include "frontend/analyze/base/line_net.h"

#include <algorithm>

#include "support/checked_int.h"

namespace frontend::analyze {

LineNet::LineNet(uint64_t floor, uint64_t per_occurrence, uint64_t per_work_unit)
    : allowance_(floor), left_(floor) {
  lines_.floor = floor;
  lines_.shares[0].amount = per_occurrence;
  lines_.shares[1].amount = per_work_unit;
}

void LineNet::allow(uint64_t occurrences, uint64_t work_units) {
  occurrences_ = std::max(occurrences_, occurrences);
  work_units_ = std::max(work_units_, work_units);
  // Read before allowance_ changes, since the count exists only as allowance_ - left_.
  const uint64_t written = this->written();
  allowance_ = lines_.limit({occurrences_, work_units_});
  left_ = allowance_ - written;
}

void LineNet::over(uint64_t count) {
  const uint64_t lines = support::checked::saturating_add(written(), count);
  const uint64_t measures[] = {occurrences_, work_units_};
  throw LinesPastAllowance{lines_.refusal_text("generated code, kept or thrown away", lines, measures)};
}

}  // namespace frontend::analyze
