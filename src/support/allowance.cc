/*
 * Turns an allowance and the measures of a call's input into a limit, and a count past that limit
 * into refusal text. The decision, the limit and the printed terms read the same measures by
 * position, so callers pass them in the order of the shares.
 */
#include "support/allowance.h"

#include <algorithm>

namespace support {

std::string over_text(std::string_view what, std::optional<uint64_t> count, std::string_view unit, uint64_t bound,
                      std::string_view owner) {
  const std::string units(unit);
  // A count of exactly kMaxCount or above reads like a missing one.
  const std::string amount = count && *count < checked::kMaxCount
                                 ? std::to_string(*count)
                                 : "more than " + std::to_string(checked::kMaxCount);
  return std::string(what) + ": " + amount + " " + units + ", more than the " + std::to_string(bound) + " " + units +
         " of " + std::string(owner);
}

uint64_t Allowance::limit(std::span<const uint64_t> measures) const {
  uint64_t total = floor;
  // A share without a measure adds nothing; surplus measures are ignored.
  for (size_t i = 0; i < share_count && i < measures.size(); ++i) {
    // Floor 1,000,000 with amounts 400 and 20 and measures 1,000 and 50 gives 1,401,000.
    total = checked::saturating_add(total, checked::saturating_mul(shares[i].amount, measures[i]));
  }
  return std::min(total, cap);
}

std::string Allowance::terms(std::span<const uint64_t> measures) const {
  auto share = [&](size_t i) {
    // Zero here matches what limit() adds for a missing measure.
    const uint64_t n = i < measures.size() ? measures[i] : 0;
    return std::to_string(shares[i].amount) + " for each of its " + std::to_string(n) + " " +
           std::string(shares[i].per);
  };
  std::string text = "(" + std::to_string(floor);
  if (share_count == 1) text += " and " + share(0);
  if (share_count == 2) text += ", " + share(0) + " and " + share(1);
  return text + ")";
}

std::string Allowance::refusal_text(std::string_view what, std::optional<uint64_t> count,
                                    std::span<const uint64_t> measures) const {
  return over_text(what, count, unit, limit(measures), owner) + " " + terms(measures);
}

std::optional<std::string> Allowance::refusal(std::string_view what, std::optional<uint64_t> count,
                                              std::span<const uint64_t> measures) const {
  // A count equal to the limit passes; a missing count is refused whatever the limit.
  if (count && *count <= limit(measures)) return std::nullopt;
  return refusal_text(what, count, measures);
}

}  // namespace support
