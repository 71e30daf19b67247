// Where a raw pointer of a kernel may point: a may-point-to analysis over
// the kernel's memory plan, so that a store through an address in global
// or generic memory can be attributed to the storages it may write. It
// follows pointers through Bind definitions, pointer arithmetic, selects,
// pointer-producing calls, buffer-data projections, pointer-derived views
// and pointers kept in memory (buffer stores and 64-bit PTX register moves),
// whose contents it computes as a fixed point.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_TARGETS_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_TARGETS_H_

#include <optional>
#include <vector>

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/pointer_facts.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/buffer_type.h"

namespace frontend::analyze {

struct KernelPlan;

class PointerTargets {
 public:
  // The analysis of `plan`, whose memory plan must be present.
  static Result<PointerTargets> new_(const Ctx& ctx, const KernelPlan& plan);

  // The targets `pointer` may reach; none when they cannot be bounded or
  // it reaches no tracked storage.
  Result<std::optional<std::vector<Target>>> resolve(const tvm_ffi::ObjectRef& pointer) const;

 private:
  struct Evaluation;

  explicit PointerTargets(const KernelPlan& plan) : plan_(&plan) {}

  Result<Fact> expr(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const;
  Result<Fact> expr_inner(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const;
  Result<Fact> variable(const tvm::ir::Var& var, Evaluation& evaluation) const;
  Result<Fact> call(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const;
  // The fact of the buffer's data pointer.
  Result<Fact> buffer(const tvm::vura::BufferVar& buffer, Evaluation& evaluation) const;
  // The contents of the storage a loaded pointer comes from.
  Result<Fact> loaded(const tvm_ffi::ObjectRef& load) const;

  const KernelPlan* plan_;
  IdMap<tvm::ir::Expr> bind_values_;       // the last Bind of each variable
  IdMap<size_t> parameters_;               // parameter -> position
  IdMap<Fact> storage_facts_;              // storage key -> contents
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_TARGETS_H_
