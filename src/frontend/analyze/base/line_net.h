// The net under the lowering. The bounds and budgets before it say what a
// call may cost before its work starts; this counts what the work does:
// every line of generated code the call's lowering writes, the lines of
// captures thrown away included, each once, as it is written (lines moved
// afterwards, as kept captures and closure bodies are, are not counted
// again where they land), against an allowance linear in the call's
// input: a floor, some lines for each expression and statement occurrence
// the call's kernels hold, and some for each unit of size-driven work the
// budget let through (support::bounds::kGeneratedLines). The count is of the call, outside any checkpoint, and
// uses no clock, so the same input always stops at the same line. Past the
// allowance the lowering stops with `LinesPastAllowance`, and the call ends
// with an "unsupported" failure that names the count and the allowance. No
// input the tests, examples or benchmarks run comes near it: it stands for
// what the bounds before it miss.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_LINE_NET_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_LINE_NET_H_

#include <cstdint>
#include <string>

#include "support/allowance.h"
#include "support/bounds.h"

namespace frontend::analyze {

// Raised by the lowering past the allowance; the export turns it into the
// call's failure.
struct LinesPastAllowance {
  std::string message;
};

class LineNet {
 public:
  LineNet() = default;
  // A net of another allowance, for tests.
  LineNet(uint64_t floor, uint64_t per_occurrence, uint64_t per_work_unit);

  // The call's input so far: its counted occurrences and the work units it
  // spent; the allowance only grows.
  void allow(uint64_t occurrences, uint64_t work_units);
  // Counts `count` lines written; past the allowance raises
  // LinesPastAllowance.
  void write(uint64_t count) {
    if (count > left_) over(count);
    left_ -= count;
  }
  uint64_t written() const { return allowance_ - left_; }
  // The lines that may still be written.
  uint64_t left() const { return left_; }

 private:
  [[noreturn]] void over(uint64_t count);

  support::Allowance lines_ = support::bounds::kGeneratedLines;
  uint64_t occurrences_ = 0;
  uint64_t work_units_ = 0;
  uint64_t allowance_ = support::bounds::kGeneratedLines.floor;
  uint64_t left_ = support::bounds::kGeneratedLines.floor;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_LINE_NET_H_
