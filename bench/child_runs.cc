/*
 * Starts the running executable again with its output on a pipe, and supplies the clock and the
 * object walk that timings are set against. RunSelf blocks until the pipe reaches its end and the
 * child exits. The functions share no state, so no call order is needed.
 */
#include "child_runs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plain_walk.h"

namespace bench {

ChildOutput RunSelf(const char* name, const std::string& flag, ChildAlarm alarm_of_child) {
  ChildOutput output;
  int out[2];
  if (pipe(out) != 0) return output;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (alarm_of_child.ends_child) {
      // The alarm outlives exec; the signal must end the child whatever
      // this process did with it.
      sigset_t alarm_signal;
      sigemptyset(&alarm_signal);
      sigaddset(&alarm_signal, SIGALRM);
      sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
      signal(SIGALRM, SIG_DFL);
    }
    if (alarm_of_child.seconds > 0) alarm(alarm_of_child.seconds);
    execl("/proc/self/exe", name, flag.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit leaves the stdio buffers copied from the parent
    // unflushed, and 127 reaches the caller in `status`.
    _exit(127);
  }
  // While the parent holds this write end, read below never sees end of file and the loop would
  // hang.
  close(out[1]);
  output.started = true;
  char chunk[512];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) output.text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, &output.status, 0);
  return output;
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

int64_t WalkDistinct(const ffi_host::Any& root) {
  using ffi_host::Any;
  std::unordered_set<const void*> seen;
  std::vector<Any> stack{root};
  while (!stack.empty()) {
    Any value = std::move(stack.back());
    stack.pop_back();
    // Objects are marked when popped, so one pushed by two parents is expanded and counted once,
    // and cycles end.
    if (!value.is_object() || !seen.insert(value.as_obj()).second) continue;
    auto push = [&](const TVMFFIAny& child) {
      if (child.type_index >= kTVMFFIStaticObjectBegin) stack.push_back(Any::FromView(child));
    };
    if (value.type_index() == kTVMFFIMap) {
      ffi_host::ForEachMapEntry(value.as_obj(), [&](const TVMFFIAny& key, const TVMFFIAny& entry) {
        push(key);
        push(entry);
        return true;
      });
      continue;
    }
    ForEachChild(value.raw(), push);
  }
  return static_cast<int64_t>(seen.size());
}

}  // namespace bench
