// Diagnostic collection: the emitter run over a kernel only to list every
// operation it cannot lower, each tagged with the op id of the offending
// node. Kernel analysis merges the list into the kernel facts' "unsupported"
// list; a kernel is supported only when it is empty.
#ifndef TALVEX_FRONTEND_EMIT_CORE_DIAGNOSTICS_H_
#define TALVEX_FRONTEND_EMIT_CORE_DIAGNOSTICS_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/persistent_id_map.h"
#include "frontend/analyze/kernel/ctx.h"

namespace frontend::analyze {
struct KernelPlan;
}

namespace frontend::emit::diagnostics {

struct Record {
  int64_t position;  // the node's op id, -1 when it has none
  std::string message;
};

// The diagnostic record of one emitter.
struct State {
  std::vector<Record> records;  // in the order found, each (position, message) once
  // Variables whose definition failed to lower: a later use is a
  // consequence, not a finding.
  analyze::PersistentIdSet unavailable;
  analyze::IdSet attempted_calls;  // calls whose lowering has started
  analyze::IdSet visited;          // statements that entered the statement entry
  bool enabled = false;

  // Appends (position, message) unless the pair is already recorded.
  void record(int64_t position, std::string message);

 private:
  struct KeyHash {
    size_t operator()(const std::pair<int64_t, std::string>& key) const noexcept;
  };
  std::unordered_set<std::pair<int64_t, std::string>, KeyHash> seen_;
};

// The unsupported operations of one kernel as "op#<n>:<message>" texts (the
// bare message for a node without op id), ordered by op id, in the order
// found within one op id. A kernel whose emitter cannot be built for an
// unsupported reason gives that failure's messages. Other failures end the
// collection and are returned with the span of the statement or call they
// arose in.
analyze::Result<std::vector<std::string>> collect(const analyze::Ctx& ctx,
                                                  const analyze::KernelPlan& plan);

// The direct expression and statement children of a statement in field
// order: of an attribute statement its value and body, of any other the
// expressions and statements among its fields and arrays.
tvm_ffi::Array statement_children(const tvm_ffi::ObjectRef& stmt);

struct ExpressionCalls {
  std::vector<tvm_ffi::ObjectRef> calls;          // every call, inner calls first, each once
  std::vector<tvm_ffi::ObjectRef> let_variables;  // bound by the "prim.Let"s inside
};
ExpressionCalls expression_calls(const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::emit::diagnostics

#endif  // TALVEX_FRONTEND_EMIT_CORE_DIAGNOSTICS_H_
