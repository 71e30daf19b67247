/*
 * Counts accepted objects under a root, adding a shared node's known count instead of walking it
 * again. count_occurrences moves the caller's state into a visitor, whose catch-all callback
 * count_value raises the running total and descends through visit_children. The rise across a
 * node's descent is what later meetings of it add.
 */
#include "passes/defaults/occurrences.h"

#include <utility>

#include "extra/visit_chain.h"
#include "support/checked_int.h"
#include "tvm/ir/node.h"

namespace passes::defaults {
namespace {

using support::checked::saturating_add;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

// Expressions and statements are kept when shared; a container is walked
// at each of its parents, which are as many as the graph's references to it.
bool kept(int32_t index) {
  return tvm::ir::is_kind(index, tvm::ir::Kind::Expr) || tvm::ir::is_kind(index, tvm::ir::Kind::Stmt);
}

VisitOutcome count_value(VisitContext<OccurrenceCount>& ctx, AnyView value) {
  if (value.is_none()) return VisitOutcome::proceed();
  if (!value.is_object()) {
    if (!tvm_ffi::extra::has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  const int32_t index = value.type_index();
  OccurrenceCount& count = ctx.state_mut();
  // Tested before `counted`, so an object both predicates accept adds nothing.
  if (count.skipped != nullptr && count.skipped(index)) return VisitOutcome::proceed();
  const bool shared = kept(index) && is_shared(value);
  if (shared) {
    if (const uint64_t* known = count.counts.find(value.object())) {
      count.occurrences = saturating_add(count.occurrences, *known);
      return VisitOutcome::proceed();
    }
  }
  // With e1 = e0 + e0, e2 = e1 + e1 and e0 counted but without counted children, e0 gives 1, e1
  // gives 1 + 1 + 1 = 3 and e2 gives 1 + 3 + 3 = 7, while `distinct` rises by 3.
  const uint64_t before = count.occurrences;
  if (count.counted(index)) {
    count.occurrences = saturating_add(before, 1);
    ++count.distinct;
  }
  VisitOutcome outcome = ctx.visit_children();
  // A descent that ended early saw only part of the node, so its partial count is not kept for
  // reuse.
  if (shared && outcome.is_continue()) {
    OccurrenceCount& after = ctx.state_mut();
    after.counts.set(tvm_ffi::ObjectRef::borrow(value.object()), after.occurrences - before);
  }
  return outcome;
}

}  // namespace

bool counted_occurrence_kind(int32_t index) { return kept(index); }

bool leaf_occurrence_kind(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  return is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
         is_kind(index, Kind::StringImm) || is_kind(index, Kind::Type) || is_kind(index, Kind::Span) ||
         is_kind(index, Kind::Op);
}

void count_occurrences(OccurrenceCount& count, AnyView root) {
  // The state is moved, not copied: `count` has its totals and kept counts back only after the
  // last assignment.
  tvm_ffi::extra::VisitCallbacks counter(std::move(count), tvm_ffi::extra::catch_all(&count_value));
  tvm_ffi::extra::visit_root(counter, root);
  count = std::move(counter).into_state();
}

}  // namespace passes::defaults
