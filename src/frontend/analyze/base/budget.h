// The budget of one export call's size-driven work, over every kernel it
// analyses: every place that works element by element on a number a kernel
// declares spends it before it starts, so that constructs each inside their
// own bound, in one kernel or in many, cannot add up past what one call may
// cost. The budget grows with the call's input (support::bounds::kCallBudget:
// a floor and a fixed amount for each distinct object of the input), so that a
// call of many ordinary kernels is admitted as each of them alone is. Once
// the call's total passes the budget, that construct and every later one,
// in this kernel and every later one, are refused, each naming the total
// when the budget was passed (the refused construct's own units included),
// and none of them does its work.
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
#include "frontend/analyze/base/line_net.h"
#include "support/bounds.h"

namespace frontend::analyze {

class CallBudget {
 public:
  // The call's input, measured before its first kernel (its distinct
  // objects and its expression and statement occurrences): the budget and
  // the net's allowance it gives.
  void allow(uint64_t objects, uint64_t occurrences);
  // Starts the analysis of the call's next kernel: no local buffer captured
  // and no refusal kept; what the call spent stays spent.
  void next_kernel();
  // Starts the lowering of the kernels the analysis admitted: their work
  // was counted there (the weights include what writing the module costs),
  // so nothing is spent or refused.
  void waive();

  // Spends `count` units of `work` (none: beyond 64 bits) on `construct`.
  // The refusal when the call's total passes the budget (or passed it
  // before): "<construct>, with the call's size-driven work before it:
  // <total> work units, more than the <budget> work units of a call's
  // compile budget (<floor> and <amount> for each of its <n> distinct
  // nodes)", where <total> is the total that passed it.
  std::optional<std::string> spend(std::string_view construct, limits::Work work, std::optional<int64_t> count);
  // As `spend`, for a construct that reports its own refusal where it
  // stands: the refusal is not also kept for the analysis to file.
  std::optional<std::string> spend_reported(std::string_view construct, limits::Work work,
                                            std::optional<int64_t> count);

  // Counts `bytes` of the local buffer `buffer` that a wait predicate
  // captures, once per buffer; the refusal when the kernel's captured
  // buffers together pass the per-thread local memory.
  std::optional<std::string> capture_local_buffer(const tvm_ffi::ObjectRef& buffer, std::string_view construct,
                                                  int64_t bytes);

  // The first refusal since the last call, taken.
  std::optional<std::string> take_refusal();
  // What the call has spent and refused so far, and the same given back:
  // a lowering thrown away to be done again returns what it spent, so that
  // a rendering that stands in for diagnostic collection spends each
  // construct once, where its lowering is kept, as the collection does.
  struct Spent {
    std::optional<int64_t> spent;
    bool over;
    std::optional<int64_t> passed_at;
    std::optional<std::string> refusal;
  };
  Spent spent() const { return Spent{spent_, over_, passed_at_, refusal_}; }
  void give_back(Spent spent);
  // How many spends and captures the call has asked for so far: an
  // analysis that asked none did no size-driven work, and another of the
  // same nodes needs none either.
  uint64_t asked() const { return asked_; }

  // The net under the call's lowering, whose allowance follows the
  // occurrences counted and the work units spent.
  LineNet& lines() { return lines_; }

 private:
  std::optional<int64_t> spent_ = 0;  // none: beyond 64 bits
  bool over_ = false;
  std::optional<int64_t> passed_at_;  // the total that passed the budget
  bool waived_ = false;
  std::optional<std::string> refusal_;
  IdSet captured_;
  int64_t captured_bytes_ = 0;
  uint64_t asked_ = 0;
  uint64_t objects_ = 0;
  int64_t limit_ = static_cast<int64_t>(support::bounds::kCallBudget.floor);
  uint64_t occurrences_ = 0;
  LineNet lines_;

  // Gives the net the call's input as it stands.
  void allow_lines();
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_BUDGET_H_
