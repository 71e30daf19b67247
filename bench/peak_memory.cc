/*
 * The child half reads Linux's /proc to limit and print its own resident memory, and the parent
 * half decodes how that child ended. Both halves must agree on the exit statuses and on the single
 * number printed.
 */
#include "peak_memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "child_runs.h"

namespace bench {

long PeakResidentKb() {
  long kb = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      // The literal prefix must match before a number is stored, so `kb` stays -1 if no line has
      // it.
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
  }
  return kb;
}

void WatchResidentSet(long cap_mb) {
  std::thread([cap_mb] {
    const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    for (;;) {
      long pages = 0;
      long resident = 0;
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // A failed read counts as 0 pages, so that round cannot end the process.
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
      }
      // statm counts pages: with 4 kB pages, a 4096 MB cap is passed above 1048576 pages. `_exit`
      // skips exit handlers and static destructors, which the still running main thread may depend
      // on.
      if (resident * page_kb > cap_mb * 1024) _exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

int ReportPeak(bool succeeded) {
  // Must differ from 2, which `PeakOfChild` reads as the memory cap.
  if (!succeeded) return 1;
  std::printf("%ld\n", PeakResidentKb());
  return 0;
}

double PeakOfChild(const std::string& flag, unsigned time_cap_seconds) {
  const ChildOutput child = RunSelf("bench_child", flag, ChildAlarm{time_cap_seconds > 0, time_cap_seconds});
  if (!child.started) return kPeakFailed;
  const std::string& text = child.text;
  const int status = child.status;
  long kb = 0;
  // Status 0 without a leading number in the output falls through to kPeakFailed; "2048" gives
  // 2.0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(text.c_str(), "%ld", &kb) == 1) {
    return static_cast<double>(kb) / 1024.0;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return kPeakPastTheCap;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kPeakPastTheTimeCap;
  return kPeakFailed;
}

}  // namespace bench
