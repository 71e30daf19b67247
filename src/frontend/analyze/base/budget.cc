/*
 * Keeps one running total of work units for a call and compares it with a limit set from the
 * call's input. A refusal from spend goes back to the caller and can also wait in refusal_ until
 * take_refusal collects it. Captured buffers have a separate byte count, which next_kernel clears
 * while the total carries on.
 */
#include "frontend/analyze/base/budget.h"

#include <algorithm>
#include <utility>

namespace frontend::analyze {

void CallBudget::next_kernel() {
  refusal_.reset();
  captured_ = IdSet();
  captured_bytes_ = 0;
}

void CallBudget::waive() {
  next_kernel();
  waived_ = true;
}

void CallBudget::allow(uint64_t objects, uint64_t occurrences) {
  objects_ = objects;
  limit_ = static_cast<int64_t>(support::bounds::kCallBudget.limit({objects}));
  occurrences_ = occurrences;
  allow_lines();
}

std::optional<std::string> CallBudget::spend(std::string_view construct, limits::Work work,
                                               std::optional<int64_t> count) {
  ++asked_;
  if (waived_) return std::nullopt;
  if (!over_) {
    std::optional<int64_t> units = limits::work_units(work, count);
    // An uncountable amount or a sum past 64 bits empties the total, which the next line treats as
    // over. With a limit of 100 and 90 spent, asking for 20 gives 110 and a refusal; later calls
    // skip this block and quote 110 again.
    if (spent_ && (!units || __builtin_add_overflow(*spent_, *units, &*spent_))) spent_.reset();
    over_ = !spent_ || *spent_ > limit_;
    allow_lines();
    if (!over_) return std::nullopt;
    passed_at_ = spent_;
  }
  std::optional<uint64_t> total;
  if (passed_at_) total = static_cast<uint64_t>(*passed_at_);
  const uint64_t measures[] = {objects_};
  std::optional<std::string> refused = support::bounds::kCallBudget.refusal_text(
      std::string(construct) + ", with the call's size-driven work before it", total, measures);
  if (!refusal_) refusal_ = refused;
  return refused;
}

std::optional<std::string> CallBudget::spend_reported(std::string_view construct, limits::Work work,
                                                        std::optional<int64_t> count) {
  const bool kept_before = refusal_.has_value();
  std::optional<std::string> refused = spend(construct, work, count);
  // spend stores a refusal only when none was waiting, so this clears just its own and leaves an
  // earlier one in place.
  if (!kept_before) refusal_.reset();
  return refused;
}

std::optional<std::string> CallBudget::capture_local_buffer(const tvm_ffi::ObjectRef& buffer,
                                                              std::string_view construct, int64_t bytes) {
  ++asked_;
  if (waived_ || captured_.contains(buffer)) return std::nullopt;
  std::optional<int64_t> together = captured_bytes_;
  if (__builtin_add_overflow(captured_bytes_, bytes, &*together)) together.reset();
  if (std::optional<std::string> refused = limits::over_limit(
          std::string(construct) + ", with the kernel's other captured local buffers", together,
          limits::kThreadLocalMemory)) {
    // A refused buffer is neither recorded nor counted, so a smaller one can still fit afterwards.
    return refused;
  }
  captured_.add(buffer);
  captured_bytes_ = *together;
  return std::nullopt;
}

std::optional<std::string> CallBudget::take_refusal() { return std::exchange(refusal_, std::nullopt); }

void CallBudget::give_back(Spent spent) {
  spent_ = spent.spent;
  over_ = spent.over;
  passed_at_ = spent.passed_at;
  refusal_ = std::move(spent.refusal);
}

// Past the budget the units spent stop counting: the constructs after it
// are refused, so only the one that passed it did its work.
void CallBudget::allow_lines() {
  const auto bound = static_cast<uint64_t>(limit_);
  // Capped at twice the limit, which also stands in for an empty total: with a limit of 100, 500
  // units count as 200.
  const uint64_t units = spent_ ? std::min(static_cast<uint64_t>(*spent_), 2 * bound) : 2 * bound;
  lines_.allow(occurrences_, units);
}

}  // namespace frontend::analyze
