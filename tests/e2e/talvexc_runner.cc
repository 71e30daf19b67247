/*
 * Runs the talvexc executable and collects its exit status, stdout and stderr through files in a
 * scratch directory. One path hands a single command line to the shell; the other spawns a process
 * per argument list, keeps a bounded number running and matches each finished process id to the
 * index of its list. Both read the files back before they return, because the scratch directory is
 * deleted at that point. The remaining helpers judge whether the printed text is JSON.
 */
#include "talvexc_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes the text, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir() {
  // The counter separates directories within one process, the process id those of processes
  // running side by side.
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() /
         ("talvex_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports a failure without throwing, and an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path ScratchDir::Write(const std::string& name, const std::string& text) const {
  fs::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

namespace {

int ExitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// The test's environment with `entries` set over it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = std::any_of(entries.begin(), entries.end(), [&](const std::string& mine) {
      // The name is compared together with its '=', so an entry for PATH does not replace one
      // whose name merely begins with PATH.
      return text.substr(0, text.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    });
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// The pointers lead into `texts`, which has to outlive them and stay unchanged. The null at the
// end is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts talvexc with `arguments` in `dir`, its output in `dir`.out and
// `dir`.err; the process id, or -1.
pid_t SpawnTalvexc(std::vector<std::string> arguments, const fs::path& dir, char** envp) {
  fs::create_directories(dir);
  // The program path is argv[0] and has to be inserted before the pointers are taken, since
  // inserting moves the strings.
  arguments.insert(arguments.begin(), TALVEXC_PATH);
  std::vector<char*> argv = Pointers(arguments);
  // The output files lie beside `dir` and not in it, so the directory lists only what talvexc
  // itself wrote.
  const std::string out = dir.string() + ".out", err = dir.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure, hence the reset
  // to -1.
  if (posix_spawn(&pid, TALVEXC_PATH, &actions, nullptr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::vector<TalvexcRun> RunTalvexcEach(const std::vector<std::vector<std::string>>& argument_lists,
                                       const std::vector<std::string>& environment) {
  ScratchDir scratch;
  std::vector<std::string> env = EnvironmentWith(environment);
  std::vector<char*> envp = Pointers(env);
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 2 keeps the
  // loop below able to start something.
  const size_t parallel = std::max(2u, std::thread::hardware_concurrency());
  std::map<pid_t, size_t> running;
  std::vector<TalvexcRun> runs(argument_lists.size());
  // Free places are filled before anything is waited for. With 3 lists and 2 places, 0 and 1
  // start, one of them ends, 2 starts, and the loop goes on until none is left running.
  for (size_t next = 0; next < argument_lists.size() || !running.empty();) {
    if (next < argument_lists.size() && running.size() < parallel) {
      pid_t pid = SpawnTalvexc(argument_lists[next], scratch / std::to_string(next), envp.data());
      // A list whose process did not start is not waited for and keeps the default status -1.
      if (pid > 0) running.emplace(pid, next);
      ++next;
      continue;
    }
    int raw = 0;
    // Waits for any child of this process; one that is not in `running` is reaped and ignored.
    pid_t pid = ::waitpid(-1, &raw, 0);
    if (pid < 0) break;
    if (auto it = running.find(pid); it != running.end()) {
      runs[it->second].status = ExitStatus(raw);
      running.erase(it);
    }
  }
  // Results are stored by index, so they follow the order of the lists and not the order in which
  // the processes ended.
  for (size_t i = 0; i < runs.size(); ++i) {
    fs::path dir = scratch / std::to_string(i);
    runs[i].out = ReadFile(dir.string() + ".out");
    runs[i].err = ReadFile(dir.string() + ".err");
    for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
      runs[i].files[file.path().filename().string()] = ReadFile(file.path());
    }
  }
  return runs;
}

TalvexcRun RunTalvexc(const std::string& arguments) {
  ScratchDir dir;
  // The redirections follow the caller's words, and stdin is /dev/null so that talvexc cannot wait
  // for a terminal.
  std::string command = Quote(TALVEXC_PATH) + " " + arguments + " >" + Quote(dir / "out") + " 2>" +
                        Quote(dir / "err") + " </dev/null";
  TalvexcRun run;
  run.status = ExitStatus(std::system(command.c_str()));
  run.out = ReadFile(dir / "out");
  run.err = ReadFile(dir / "err");
  return run;
}

// accept() answers false on bad input where parse() would throw.
bool IsJson(const std::string& text) { return nlohmann::json::accept(text); }

bool PythonJsonToolAccepts(const std::vector<std::string>& documents) {
  ScratchDir dir;
  std::string lines;
  for (const std::string& document : documents) {
    lines += document;
    // A second line feed would make a blank line, which json.tool would reject as a document.
    if (!document.ends_with('\n')) lines += '\n';
  }
  fs::path file = dir.Write("documents.jsonl", lines);
  std::string command = "python3 -m json.tool --json-lines " + Quote(file) + " >/dev/null";
  // A python3 that cannot be run also gives a nonzero status, and so false.
  return ExitStatus(std::system(command.c_str())) == 0;
}

}  // namespace e2e
