#include "frontend/analyze/kernel/sharing.h"

#include <algorithm>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/node_text.h"
#include "support/checked_int.h"
#include "tvm/ir/node.h"

namespace frontend::analyze {
namespace {

using support::checked::kMaxCount;
using support::checked::saturating_add;

// What holds nothing the text writes per occurrence: variables (buffers
// among them), literals, types, spans and operators.
bool leaf(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  return is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
         is_kind(index, Kind::StringImm) || is_kind(index, Kind::Type) || is_kind(index, Kind::Span) ||
         is_kind(index, Kind::Op);
}

// Expressions and statements but leaves: what the text writes once per
// occurrence.
bool counted(int32_t index) {
  return tvm::ir::is_kind(index, tvm::ir::Kind::Stmt) || tvm::ir::is_kind(index, tvm::ir::Kind::Expr);
}

}  // namespace

SharingCount::SharingCount() : walk_(&counted, &leaf) {
  walk_.whole = &printed_whole;
  walk_.whole_free = kPrintedFree;
}

void SharingCount::add(const tvm::vura::stmt::PrimFunc& func) {
  passes::defaults::count_occurrences(walk_, tvm_ffi::AnyView(func));
}

std::optional<std::string> SharingCount::refusal() const {
  const uint64_t occurrences = walk_.occurrences, distinct = walk_.distinct;
  const uint64_t repeated = occurrences - std::min(occurrences, distinct);
  const uint64_t allowance =
      saturating_add(kFloor, distinct > kMaxCount / kPerDistinct ? kMaxCount : distinct * kPerDistinct);
  if (repeated <= allowance) return std::nullopt;
  const std::string capacity = "the call's allowance for them (" + std::to_string(kFloor) + " and " +
                               std::to_string(kPerDistinct) + " for each of its " + std::to_string(distinct) +
                               " distinct nodes)";
  const limits::Limit limit{static_cast<int64_t>(allowance), "repeated occurrences", capacity};
  std::optional<int64_t> count;
  if (occurrences < kMaxCount) count = static_cast<int64_t>(repeated);
  return limits::over_limit("shared expressions and statements, written once per occurrence", count, limit);
}

std::optional<std::string> SharingCount::print_refusal() const {
  const uint64_t beyond = walk_.whole_beyond;
  if (beyond <= kPrintedBeyond) return std::nullopt;
  const std::string unit = "occurrences past the first " + std::to_string(kPrintedFree) + " of each text";
  const limits::Limit limit{static_cast<int64_t>(kPrintedBeyond), unit, "the call's allowance for them"};
  std::optional<int64_t> count;
  if (beyond < kMaxCount) count = static_cast<int64_t>(beyond);
  return limits::over_limit("node texts, each the host's print of the node with all under it", count, limit);
}

}  // namespace frontend::analyze
