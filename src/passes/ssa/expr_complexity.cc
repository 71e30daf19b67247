// The expression-count query (`__tvm_ffi_expr_complexity`): one structural
// walk of a function that counts the occurrences of expression nodes and
// walks through everything else (statements, types, arrays, maps). A plain
// value is entered only when the host registered a visit hook for its kind.
//
// The count is by occurrence, so a graph that shares subexpressions counts
// a shared object once per path; the count of a shared object is taken once
// and added at every further path, so such a graph costs one visit per
// object, not one per path.
#include "passes/ssa/expr_complexity.h"


#include "extra/visit_chain.h"
#include "support/checked_int.h"
#include "passes/defaults/identity_map.h"
#include "tvm/ir/node.h"

namespace passes::ssa {
namespace {

using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

using support::checked::kMaxCount;
using support::checked::saturating_add;

struct Counter {
  uint64_t count = 0;
  defaults::IdentityMap<uint64_t> shared_counts;  // occurrences inside one path of a shared object
};

VisitOutcome count_value(VisitContext<Counter>& ctx, AnyView value) {
  if (value.is_none()) return VisitOutcome::proceed();
  if (!value.is_object()) {
    if (!tvm_ffi::extra::has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  const bool shared = defaults::is_shared(value);
  tvm_ffi::ObjectRef key;
  if (shared) {
    key = tvm_ffi::ObjectRef::borrow(value.object());
    if (const uint64_t* known = ctx.state().shared_counts.find(key)) {
      ctx.state_mut().count = saturating_add(ctx.state().count, *known);
      return VisitOutcome::proceed();
    }
  }
  const uint64_t before = ctx.state().count;
  if (tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr)) {
    ctx.state_mut().count = saturating_add(before, 1);
  }
  VisitOutcome outcome = ctx.visit_children();
  if (shared && outcome.is_continue()) {
    ctx.state_mut().shared_counts.set(key, ctx.state().count - before);
  }
  return outcome;
}

}  // namespace

int64_t expr_complexity(tvm::vura::stmt::PrimFunc func) {
  tvm_ffi::extra::VisitCallbacks counter(Counter{}, tvm_ffi::extra::catch_all(&count_value));
  tvm_ffi::extra::visit_root(counter, AnyView(func));
  return static_cast<int64_t>(std::move(counter).into_state().count);
}

}  // namespace passes::ssa
