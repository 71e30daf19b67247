#include "frontend/analyze/kernel/sharing.h"

#include <algorithm>
#include <utility>

#include "extra/visit_chain.h"
#include "support/checked_int.h"
#include "frontend/analyze/base/limits.h"
#include "tvm/ir/node.h"

namespace frontend::analyze {
namespace {

using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

using support::checked::kMaxCount;
using support::checked::saturating_add;

// Expressions but variables and literals, and statements: what the text
// writes once per occurrence.
bool counted(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  if (is_kind(index, Kind::Stmt)) return true;
  return is_kind(index, Kind::Expr) && !is_kind(index, Kind::Var) && !is_kind(index, Kind::IntImm) &&
         !is_kind(index, Kind::FloatImm) && !is_kind(index, Kind::StringImm);
}

// What holds nothing the text writes per occurrence: variables (buffers
// among them), literals, types, spans and operators.
bool leaf(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  return is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
         is_kind(index, Kind::StringImm) || is_kind(index, Kind::Type) || is_kind(index, Kind::Span) ||
         is_kind(index, Kind::Op);
}

VisitOutcome count_value(VisitContext<SharingCount::Walk>& ctx, AnyView value) {
  if (value.is_none()) return VisitOutcome::proceed();
  if (!value.is_object()) {
    if (!tvm_ffi::extra::has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  if (leaf(value.type_index())) return VisitOutcome::proceed();
  // Only counted nodes are kept: a container is walked at each of its
  // parents, which are as many as the graph's references to it.
  const bool shared = counted(value.type_index()) && passes::defaults::is_shared(value);
  if (shared) {
    if (const uint64_t* known = ctx.state().counts.find(value.object())) {
      ctx.state_mut().occurrences = saturating_add(ctx.state().occurrences, *known);
      return VisitOutcome::proceed();
    }
  }
  const uint64_t before = ctx.state().occurrences;
  if (counted(value.type_index())) {
    ctx.state_mut().occurrences = saturating_add(before, 1);
    ++ctx.state_mut().distinct;
  }
  VisitOutcome outcome = ctx.visit_children();
  if (shared && outcome.is_continue()) {
    ctx.state_mut().counts.set(tvm_ffi::ObjectRef::borrow(value.object()), ctx.state().occurrences - before);
  }
  return outcome;
}

}  // namespace

void SharingCount::add(const tvm::vura::stmt::PrimFunc& func) {
  walk_.occurrences = 0;
  tvm_ffi::extra::VisitCallbacks counter(std::move(walk_), tvm_ffi::extra::catch_all(&count_value));
  tvm_ffi::extra::visit_root(counter, AnyView(func));
  walk_ = std::move(counter).into_state();
  occurrences_ = saturating_add(occurrences_, walk_.occurrences);
  distinct_ = walk_.distinct;
}

std::optional<std::string> SharingCount::refusal() const {
  const uint64_t repeated = occurrences_ - std::min(occurrences_, distinct_);
  const uint64_t allowance = saturating_add(kFloor, distinct_ > kMaxCount / kPerDistinct ? kMaxCount
                                                                                         : distinct_ * kPerDistinct);
  if (repeated <= allowance) return std::nullopt;
  const std::string capacity = "the call's allowance for them (" + std::to_string(kFloor) + " and " +
                               std::to_string(kPerDistinct) + " for each of its " + std::to_string(distinct_) +
                               " distinct nodes)";
  const limits::Limit limit{static_cast<int64_t>(allowance), "repeated occurrences", capacity};
  std::optional<int64_t> count;
  if (occurrences_ < kMaxCount) count = static_cast<int64_t>(repeated);
  return limits::over_limit("shared expressions and statements, written once per occurrence", count, limit);
}

}  // namespace frontend::analyze
