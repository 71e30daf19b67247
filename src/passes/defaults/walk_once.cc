#include "passes/defaults/walk_once.h"

#include "extra/structural_visit.h"
#include "ffi/error.h"
#include "passes/defaults/identity_map.h"

namespace passes::defaults {
namespace {

using tvm_ffi::extra::WalkDecision;

struct OnceWalker {
  WalkOnceVisit visit;
  void* context;
  IdentitySet* entered;  // the shared objects met so far

  WalkDecision dispatch_walk(tvm_ffi::AnyView value, uint32_t /*kind*/) {
    if (is_shared(value) &&
        !entered->try_emplace(tvm_ffi::ObjectRef::borrow(value.object())).second) {
      return WalkDecision::skip_children();
    }
    try {
      return visit(context, value) ? WalkDecision::descend() : WalkDecision::skip_children();
    } catch (const tvm_ffi::Error& e) {
      return WalkDecision::fail(e);
    }
  }
};

}  // namespace

void walk_once(tvm_ffi::AnyView root, WalkOnceVisit visit, void* context) {
  IdentitySet entered;
  OnceWalker walker{visit, context, &entered};
  tvm_ffi::extra::into_run_result(tvm_ffi::extra::run_structural_visitor(
      root, &walker, tvm_ffi::extra::pre_order_table<OnceWalker>()));
}

}  // namespace passes::defaults
