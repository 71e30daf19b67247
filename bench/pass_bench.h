// What the pass benchmarks share: the baseline rewrite through the pass
// defaults, and a run that prints the pass's time beside its baselines.
#ifndef TALVEX_BENCH_PASS_BENCH_H_
#define TALVEX_BENCH_PASS_BENCH_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "ffi/any.h"
#include "tvm/vura/stmt.h"

namespace pass_bench {

// `body` rewritten by a mutator without overrides: every node through the
// pass defaults, nothing changed.
tvm_ffi::Any rewrite_through_defaults(const tvm::vura::Stmt& body);

// Runs the registered benchmarks, reporting to the console, and gives each
// run's time per iteration in ms (the median when the runs are repeated),
// by "BM_name" or, for a run with arguments, "BM_name/arg0/arg1...".
std::map<std::string, double> run_benchmarks();

// Runs the registered benchmarks, then prints `headline`(the pass's time
// per iteration in ms) and the pass's time as a multiple of each
// baseline's. Times are medians when the runs are repeated.
void run_with_summary(const char* pass, std::initializer_list<const char*> baselines,
                      const std::function<void(double pass_ms)>& headline);

}  // namespace pass_bench

#endif  // TALVEX_BENCH_PASS_BENCH_H_
