/*
 * Totals the expression and statement occurrences of a call's kernels and words the reason once a
 * total passes its allowance. The constructor sets up a single walk state, add runs each kernel
 * through it, and the two refusal methods only read it, so they judge the kernels added so far and
 * can be asked after each one.
 */
#include "frontend/analyze/kernel/sharing.h"

#include <algorithm>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/node_text.h"
#include "support/checked_int.h"
#include "tvm/ir/node.h"

namespace frontend::analyze {

using support::checked::kMaxCount;
using support::checked::saturating_add;

// Expressions and statements are counted; variables (buffers among them),
// literals, types, spans and operators, which the text only names, are not
// entered.
SharingCount::SharingCount()
    : walk_(&tvm_ffi::extra::counted_occurrence_kind, &tvm_ffi::extra::leaf_occurrence_kind) {
  walk_.whole = &printed_whole;
  walk_.whole_free = kPrintedFree;
}

void SharingCount::add(const tvm::vura::stmt::PrimFunc& func) {
  tvm_ffi::extra::count_occurrences(walk_, tvm_ffi::AnyView(func));
}

std::optional<std::string> SharingCount::refusal() const {
  const uint64_t occurrences = walk_.occurrences, distinct = walk_.distinct;
  // The minimum keeps the unsigned subtraction from wrapping, so the result is at least 0.
  const uint64_t repeated = occurrences - std::min(occurrences, distinct);
  // With 1000 distinct nodes the allowance is 100000 + 8000 = 108000; that many repeats pass and
  // one more is refused. Dividing before multiplying keeps the product from wrapping.
  const uint64_t allowance =
      saturating_add(kFloor, distinct > kMaxCount / kPerDistinct ? kMaxCount : distinct * kPerDistinct);
  if (repeated <= allowance) return std::nullopt;
  const std::string capacity = "the call's allowance for them (" + std::to_string(kFloor) + " and " +
                               std::to_string(kPerDistinct) + " for each of its " + std::to_string(distinct) +
                               " distinct nodes)";
  const limits::Limit limit{static_cast<int64_t>(allowance), "repeated occurrences", capacity};
  std::optional<int64_t> count;
  // A total that has reached kMaxCount may have saturated, so no exact count is handed on.
  if (occurrences < kMaxCount) count = static_cast<int64_t>(repeated);
  return limits::over_limit("shared expressions and statements, written once per occurrence", count, limit);
}

std::optional<std::string> SharingCount::print_refusal() const {
  const uint64_t beyond = walk_.whole_beyond;
  // Exactly kPrintedBeyond, 16777216 occurrences, is still accepted.
  if (beyond <= kPrintedBeyond) return std::nullopt;
  const std::string unit = "occurrences past the first " + std::to_string(kPrintedFree) + " of each text";
  const limits::Limit limit{static_cast<int64_t>(kPrintedBeyond), unit, "the call's allowance for them"};
  std::optional<int64_t> count;
  if (beyond < kMaxCount) count = static_cast<int64_t>(beyond);
  return limits::over_limit("node texts, each the host's print of the node with all under it", count, limit);
}

}  // namespace frontend::analyze
