#include "summary_reporter.h"

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    auto counter = run.counters.find(counter_);
    if (counter == run.counters.end() || run.error_occurred) continue;
    bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type != Run::RT_Iteration && !median) continue;
    // Processor time: on a shared, loaded machine wall time mostly measures
    // the wait for a core (every benchmark here runs on one thread).
    figures_[{run.run_name.function_name, std::stoll(run.run_name.args)}] = {run.GetAdjustedCPUTime(),
                                                                             counter->second.value};
  }
  ConsoleReporter::ReportRuns(runs);
}

const SummaryReporter::Figures* SummaryReporter::find(const std::string& name, int64_t size) const {
  auto it = figures_.find({name, size});
  return it == figures_.end() ? nullptr : &it->second;
}
