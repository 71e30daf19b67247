// Measuring in a process of its own: the benchmark program starts itself
// again with a flag of its choosing and reads what the child prints; the
// child takes the least processor time of a few runs of a call and of its
// baseline, a plain walk of each distinct object of the input once.
#ifndef TALVEX_BENCH_CHILD_RUNS_H_
#define TALVEX_BENCH_CHILD_RUNS_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "tvm_ffi_rt/host.h"

namespace bench {

// What the child's SIGALRM does: whether it ends the child whatever this
// process did with the signal, and the alarm set in the child before it
// starts (0: none).
struct ChildAlarm {
  bool ends_child = true;
  unsigned seconds = 0;
};

// What a child printed and its wait status; `started` false when no child
// could be started.
struct ChildOutput {
  bool started = false;
  std::string text;
  int status = 0;
};

// Runs this program again, named `name`, with the one argument `flag`, and
// collects its standard output until it ends.
ChildOutput RunSelf(const char* name, const std::string& flag, ChildAlarm alarm = {});

// The processor time of this process in ms.
double CpuMs();

// The least processor time of `work`: run once, and again while the runs so
// far took less than `total_ms` (at most `runs` runs).
template <class Work>
double LeastMs(Work&& work, int runs, double total_ms) {
  double least = 0, total = 0;
  for (int run = 0; run < runs && (run == 0 || total < total_ms); ++run) {
    const double start = CpuMs();
    work();
    const double ms = CpuMs() - start;
    least = run == 0 ? ms : std::min(least, ms);
    total += ms;
  }
  return least;
}

// Each distinct object of `root` once, without recursion (the baseline);
// how many there are.
int64_t WalkDistinct(const ffi_host::Any& root);

}  // namespace bench

#endif  // TALVEX_BENCH_CHILD_RUNS_H_
