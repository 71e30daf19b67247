// Pieces the pass benchmarks share: the baseline rewrite every pass pays
// (the pass defaults over a body, changing nothing) and a reporter keeping
// each benchmark's time for the ratios printed after the table.
#ifndef TALVEX_BENCH_BENCH_SUPPORT_H_
#define TALVEX_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "passes/frame/mutator.h"
#include "tvm/vura/stmt.h"

namespace bench_support {

// A mutation run of `body` with a mutator that has no overrides: every node
// through the pass defaults, nothing changed.
void RewriteNothing(const tvm::vura::Stmt& body);

// Keeps each benchmark's time per iteration in milliseconds (the median
// when repeated).
class MillisecondReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override;
};

}  // namespace bench_support

#endif  // TALVEX_BENCH_BENCH_SUPPORT_H_
