/*
 * Forks, runs the call in the child under resource limits and an alarm, and carries its answer
 * back through a pipe. The parent reads to end of file, then reaps the child and turns its exit
 * status or fatal signal into the returned text.
 */
#include "capped_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

namespace e2e {
namespace {

// The address space the process has mapped (the first field of
// /proc/self/statm, in pages).
rlim_t MappedBytes() {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string InACappedChild(const ChildCaps& caps, const std::function<std::string()>& call) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    close(out[0]);
    // At the soft limit the kernel sends SIGXCPU; at the hard one, a second later, SIGKILL.
    const rlimit no_core{0, 0}, cpu{caps.cpu_seconds, caps.cpu_seconds + 1};
    setrlimit(RLIMIT_CORE, &no_core);
    setrlimit(RLIMIT_CPU, &cpu);
    rlim_t space_cap = caps.address_space_bytes;
    if (caps.address_space_growth_bytes != 0) {
      space_cap = MappedBytes() + caps.address_space_growth_bytes;
    }
    if (space_cap != 0) {
      const rlimit space{space_cap, space_cap};
      setrlimit(RLIMIT_AS, &space);
    }
    // A blocked mask or ignored signal is inherited through fork and would keep the caps from
    // ending the child.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGXCPU);
    sigaddset(&signals, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    signal(SIGXCPU, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    alarm(caps.wall_seconds);
    std::string why;
    try {
      why = call();
    } catch (const std::exception& e) {
      why = std::string("threw: ") + e.what();
    }
    for (size_t at = 0; at < why.size();) {
      const ssize_t n = write(out[1], why.data() + at, why.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and stdio flushing inherited from the test process.
    _exit(why.empty() ? 0 : 1);
  }
  // While the parent held this write end open, its read loop would never see end of file.
  close(out[1]);
  std::string why;
  char chunk[512];
  // Reading comes before waitpid, since a child with more text than the pipe holds blocks until
  // someone reads it.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) why.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : why;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    return "still working after " + std::to_string(caps.cpu_seconds) + " s of processor time";
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return "still working after " + std::to_string(caps.wall_seconds) + " s";
  }
  return "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : status);
}

}  // namespace e2e
