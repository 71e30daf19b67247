// Peak memory of one piece of work, measured in a process of its own: the
// benchmark program starts itself again with a flag of its choosing, the
// child does the work once and prints its peak resident set, and the parent
// reads it. A child past a cap stops, so that a blow-up cannot take the
// memory of the whole machine.
#ifndef TALVEX_BENCH_PEAK_MEMORY_H_
#define TALVEX_BENCH_PEAK_MEMORY_H_

#include <string>

namespace bench {

// What `PeakOfChild` gives besides a peak in MB.
constexpr double kPeakFailed = -1;
constexpr double kPeakPastTheCap = -2;
constexpr double kPeakPastTheTimeCap = -3;

// The resident set past which a child stops (with status 2).
constexpr long kPeakCapMb = 4096;

// In the child, first: ends the process with status 2 once its resident set
// passes `cap_mb`.
void WatchResidentSet(long cap_mb = kPeakCapMb);

// The peak resident set of this process image in kB ("VmHWM": unlike
// getrusage's figure, it leaves out the image this one was exec'ed from);
// -1 when it cannot be read.
long PeakResidentKb();

// In the child, last: prints the peak resident set of this process image
// for the parent when the work succeeded; the child's exit status.
int ReportPeak(bool succeeded);

// Runs this program again with the one argument `flag` and returns the
// child's peak in MB, or kPeakFailed or kPeakPastTheCap; with a time cap,
// kPeakPastTheTimeCap when the child ran longer than that many seconds of
// wall-clock time (it is ended by SIGALRM).
double PeakOfChild(const std::string& flag, unsigned time_cap_seconds = 0);

}  // namespace bench

#endif  // TALVEX_BENCH_PEAK_MEMORY_H_
