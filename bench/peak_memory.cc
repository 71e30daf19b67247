#include "peak_memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace bench {

long PeakResidentKb() {
  long kb = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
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
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
      }
      if (resident * page_kb > cap_mb * 1024) _exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

int ReportPeak(bool succeeded) {
  if (!succeeded) return 1;
  std::printf("%ld\n", PeakResidentKb());
  return 0;
}

double PeakOfChild(const std::string& flag, unsigned time_cap_seconds) {
  int out[2];
  if (pipe(out) != 0) return kPeakFailed;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (time_cap_seconds > 0) {
      // The alarm outlives exec; the signal must end the child whatever
      // this process did with it.
      sigset_t alarm_signal;
      sigemptyset(&alarm_signal);
      sigaddset(&alarm_signal, SIGALRM);
      sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
      signal(SIGALRM, SIG_DFL);
      alarm(time_cap_seconds);
    }
    execl("/proc/self/exe", "bench_child", flag.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  long kb = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(text.c_str(), "%ld", &kb) == 1) {
    return static_cast<double>(kb) / 1024.0;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return kPeakPastTheCap;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kPeakPastTheTimeCap;
  return kPeakFailed;
}

}  // namespace bench
