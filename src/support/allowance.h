// What a call may do or write where that grows faster than its input (a
// node written once per path to it, the print of a node with all under it,
// work per element of a declared shape, the copies of an unrolled body):
// a floor, and a fixed amount more for each unit of the call's input that
// the allowance is proportioned to (the references the input holds or its
// distinct objects, see extra/occurrences.h), saturating at a cap. Linear work is thus never
// refused, however large, and a host author computes each allowance from
// the input. Every allowance is one of these (support/bounds.h lists them
// all), and every refusal of a count past a bound or allowance reads alike
// (a bound of one construct without the terms), but for the four below:
//
//   <what>: <count> <unit>, more than the <limit> <unit> of <owner>
//   (<floor> and <amount> for each of its <n> <per>)
//
// Those four read otherwise, in words hosts and recorded answers already
// hold: a pass's node net names the nodes built and adds what its own
// bounds admitted ("<pass>: <count> nodes built, more than the <limit>
// nodes of the call's allowance for them (<terms>) and of what its own
// bounds admitted (...)"); a tensor-memory view outside 1..128 lanes or
// with no column is refused by the layout ("buffer:T:TMEM TLane span 129
// is outside 1..128"); a CTA's shared memory past the descriptor's address space fails
// the rendering ("shared-memory virtual address span 262160 exceeds the
// 18-bit descriptor address space"); and rule replacements nested past
// kMaxRuleNesting read "intrinsic lowering rules did not converge for OP".
#ifndef TALVEX_SUPPORT_ALLOWANCE_H_
#define TALVEX_SUPPORT_ALLOWANCE_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/checked_int.h"

namespace support {

// "<what>: <count> <unit>, more than the <bound> <unit> of <owner>", the
// count none when it is beyond 64 bits ("more than 9223372036854775807").
std::string over_text(std::string_view what, std::optional<uint64_t> count, std::string_view unit, uint64_t bound,
                      std::string_view owner);

// The part of an allowance that grows with one measure of the input:
// `amount` for each of its units, named `per` in refusals.
struct Share {
  uint64_t amount = 0;
  std::string_view per;
};

struct Allowance {
  static constexpr size_t kMaxShares = 2;

  std::string_view unit;   // what is counted, plural ("repeated occurrences")
  std::string_view owner;  // whose allowance the refusal names ("the call's allowance for them")
  uint64_t floor = 0;
  std::array<Share, kMaxShares> shares{};  // the first `share_count` are used
  size_t share_count = 0;
  uint64_t cap = checked::kMaxCount;

  // floor + the amount of each share times its count in `measures` (one
  // count per share, in order), saturating, at most the cap.
  uint64_t limit(std::span<const uint64_t> measures) const;
  uint64_t limit(std::initializer_list<uint64_t> measures) const {
    return limit(std::span<const uint64_t>(measures.begin(), measures.size()));
  }
  // "(<floor> and <amount> for each of its <n> <per>)", or with two shares
  // "(<floor>, <a> for each of its <n> <per> and <b> for each of its <m>
  // <per>)".
  std::string terms(std::span<const uint64_t> measures) const;
  // The refusal of `count` (none: beyond 64 bits) when it passes the
  // limit; none otherwise.
  std::optional<std::string> refusal(std::string_view what, std::optional<uint64_t> count,
                                     std::span<const uint64_t> measures) const;
  std::optional<std::string> refusal(std::string_view what, std::optional<uint64_t> count,
                                     std::initializer_list<uint64_t> measures) const {
    return refusal(what, count, std::span<const uint64_t>(measures.begin(), measures.size()));
  }
  // The refusal text whatever the count (for a count already known to pass).
  std::string refusal_text(std::string_view what, std::optional<uint64_t> count,
                           std::span<const uint64_t> measures) const;
};

// Allowances of one share: `amount` for each reference the input holds, or
// for each of its distinct nodes (objects).
constexpr Allowance per_reference(std::string_view unit, std::string_view owner, uint64_t floor, uint64_t amount) {
  return Allowance{unit, owner, floor, {Share{amount, "input references"}, Share{}}, 1};
}
constexpr Allowance per_node(std::string_view unit, std::string_view owner, uint64_t floor, uint64_t amount) {
  return Allowance{unit, owner, floor, {Share{amount, "distinct nodes"}, Share{}}, 1};
}

}  // namespace support

#endif  // TALVEX_SUPPORT_ALLOWANCE_H_
