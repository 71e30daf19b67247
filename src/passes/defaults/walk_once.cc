#include "passes/defaults/walk_once.h"

#include "extra/structural_visit.h"
#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "tvm/ir/node_net.h"

namespace passes::defaults {
namespace {

using tvm_ffi::extra::WalkDecision;

struct OnceWalker {
  WalkOnceVisit visit;
  void* context;
  IdentitySet* entered;  // the shared objects met so far
  uint64_t met = 0;

  WalkDecision dispatch_walk(tvm_ffi::AnyView value, uint32_t /*kind*/) {
    ++met;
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
  auto result = tvm_ffi::extra::run_structural_visitor(root, &walker, tvm_ffi::extra::pre_order_table<OnceWalker>());
  // A pass that walks a subgraph again and again (once per path to it)
  // does work its node net counts, as if it built what it walked.
  tvm::ir::NodeNet::count_nodes(walker.met);
  tvm_ffi::extra::into_run_result(std::move(result));
}

}  // namespace passes::defaults
