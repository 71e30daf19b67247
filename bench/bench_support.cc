/*
 * Runs a mutator with an empty override table, leaving the default handler to do the work, and
 * records benchmark times while still printing the usual console table.
 */
#include "bench_support.h"

#include "passes/defaults/mutate.h"

namespace bench_support {
namespace {

struct Unchanging : passes::frame::Mutator {
  Unchanging() : Mutator(kType) {}
  static const passes::frame::MutatorType kType;
};
const passes::frame::MutatorType Unchanging::kType{{}, &passes::defaults::mutate_stmt_expr_default};

}  // namespace

void RewriteNothing(const tvm::vura::Stmt& body) {
  Unchanging mutator;
  benchmark::DoNotOptimize(passes::frame::run(mutator, tvm_ffi::Any(body)));
}

void MillisecondReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Repetitions share one key and aggregates are reported after them, so the median replaces the
    // last single run's time.
    if (run.run_type == Run::RT_Iteration || median) {
      ms[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

}  // namespace bench_support
