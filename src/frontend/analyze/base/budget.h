// The budget of one kernel's size-driven work: every place that works
// element by element on a number the kernel declares spends it before it
// starts, so that constructs each inside their own bound cannot add up past
// what one kernel may cost. Once the kernel's total passes the budget, that
// construct and every later one are refused, each naming the kernel's total
// so far, and none of them does its work.
//
// A refusal is returned to the place that asked, as a construct's reason,
// and also kept until the analysis collects it: some callers try a cheaper
// form when a proof is refused, and the kernel must be refused all the same.
//
// The local buffers wait predicates capture live in the same per-thread
// local memory, so their bytes are counted together, each buffer once.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_BUDGET_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_BUDGET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/limits.h"

namespace frontend::analyze {

class KernelBudget {
 public:
  // Starts the analysis of the next kernel: nothing spent or captured, no
  // refusal kept.
  void restart();
  // Starts the lowering of a kernel the analysis admitted: its work was
  // counted there (the weights include what writing the module costs), so
  // nothing is spent or refused.
  void waive();

  // Spends `count` units of `work` (none: beyond 64 bits) on `construct`.
  // The refusal when the kernel's total passes the budget (or passed it
  // before): "<construct>, with the kernel's size-driven work before it:
  // <total> work units, more than the <budget> work units of a kernel's
  // compile budget".
  std::optional<std::string> spend(std::string_view construct, limits::Work work, std::optional<int64_t> count);

  // Counts `bytes` of the local buffer `buffer` that a wait predicate
  // captures, once per buffer; the refusal when the kernel's captured
  // buffers together pass the per-thread local memory.
  std::optional<std::string> capture_local_buffer(const tvm_ffi::ObjectRef& buffer, std::string_view construct,
                                                  int64_t bytes);

  // The first refusal since the last call, taken.
  std::optional<std::string> take_refusal();

 private:
  std::optional<int64_t> spent_ = 0;  // none: beyond 64 bits
  bool over_ = false;
  bool waived_ = false;
  std::optional<std::string> refusal_;
  IdSet captured_;
  int64_t captured_bytes_ = 0;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_BUDGET_H_
