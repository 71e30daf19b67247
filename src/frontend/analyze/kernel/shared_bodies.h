// Kernels of one call that share their body object, as an array of kernels
// made from one template does: each differs from the others in its name
// alone, so a kernel whose body, parameters and attributes but its name are
// those of an earlier kernel has that kernel's plan, with its own name and
// hash. The earlier analysis stands for the later one only where nothing
// but the nodes decides it: it was supported (a reason may name the
// kernel), was not refused for sharing, and asked the budget for nothing;
// the lines its lowering wrote are counted again, and where they would
// pass the call's allowance the kernel is analysed in full, so that the
// net stops where it stopped before.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_SHARED_BODIES_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_SHARED_BODIES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/kernel/frontend.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

class SharedBodies {
 public:
  // Notes the bodies that more than one of `kernels` holds.
  explicit SharedBodies(const tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>& kernels);

  // The plan of `func`, the next kernel of the call, whose earlier kernels'
  // plans are `plans`: analyze_primfunc's, or analyze_primfunc_as's of an
  // earlier plan that stands for it.
  Result<KernelPlan> analyze(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                             std::optional<std::string> refused, const std::vector<KernelPlan>& plans);

 private:
  // A plan that may stand for later kernels of its body, and the lines
  // its analysis wrote.
  struct Planned {
    size_t plan;
    uint64_t lines;
  };
  IdSet shared_;                           // bodies more than one kernel holds
  IdMap<std::vector<Planned>> planned_;    // by body
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_SHARED_BODIES_H_
