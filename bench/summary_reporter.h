// A console reporter that also keeps each run's processor time per iteration and one
// counter (the median when runs are repeated), by function name and size,
// for the summary tables the benchmarks print after their runs.
#ifndef TALVEX_BENCH_SUMMARY_REPORTER_H_
#define TALVEX_BENCH_SUMMARY_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ms;  // processor time
    double count;  // the value of the kept counter
  };

  // Runs without the counter `counter` are not kept.
  explicit SummaryReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  const Figures* find(const std::string& name, int64_t size) const;

 private:
  std::string counter_;
  std::map<std::pair<std::string, int64_t>, Figures> figures_;
};

#endif  // TALVEX_BENCH_SUMMARY_REPORTER_H_
