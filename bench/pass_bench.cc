/*
 * Runs the registered benchmarks through a console reporter that also keeps one time per name,
 * then sets the pass's time against each baseline that ran.
 */
#include "pass_bench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "passes/defaults/mutate.h"
#include "passes/frame/mutator.h"

namespace pass_bench {
namespace {

struct Unchanging : passes::frame::Mutator {
  Unchanging() : Mutator(kType) {}
  static const passes::frame::MutatorType kType;
};
const passes::frame::MutatorType Unchanging::kType{{}, &passes::defaults::mutate_stmt_expr_default};

// Keeps each benchmark's time per iteration (the median when repeated).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        const std::string& args = run.run_name.args;
        // Repetitions share this key and overwrite one another; the median, reported after them,
        // stays. The figure is in the run's own time unit, so benchmarks must be registered in
        // milliseconds.
        ms[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

tvm_ffi::Any rewrite_through_defaults(const tvm::vura::Stmt& body) {
  Unchanging mutator;
  return passes::frame::run(mutator, tvm_ffi::Any(body));
}

std::map<std::string, double> run_benchmarks() {
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A local's member is not moved implicitly; without this the map would be copied.
  return std::move(reporter.ms);
}

void run_with_summary(const char* pass, std::initializer_list<const char*> baselines,
                      const std::function<void(double pass_ms)>& headline) {
  std::map<std::string, double> ms = run_benchmarks();
  // A benchmark filter can leave the pass out, and then no headline is printed.
  if (ms.count(pass) == 0) return;
  headline(ms[pass]);
  for (const char* baseline : baselines) {
    if (ms.count(baseline) == 0) continue;
    // A pass at 6 ms over a baseline at 2 ms prints 3.00x; the offset drops the leading "BM_",
    // which each baseline name must have.
    std::printf("  %.2fx %s (%.2f ms)\n", ms[pass] / ms[baseline], baseline + 3, ms[baseline]);
  }
}

}  // namespace pass_bench
