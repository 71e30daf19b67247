// talvexc run as a user runs it: its exit status, stdout and stderr apart,
// and whether what it printed is JSON.
#ifndef TALVEX_TESTS_E2E_TALVEXC_RUNNER_H_
#define TALVEX_TESTS_E2E_TALVEXC_RUNNER_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct TalvexcRun {
  int status = -1;  // -1: ended by a signal, or never started
  std::string out;
  std::string err;
  // The files written in the working directory, by name (RunTalvexcEach).
  std::map<std::string, std::string> files;

  bool operator==(const TalvexcRun&) const = default;
};

// Runs TALVEXC_PATH with `arguments`, shell words (quote paths with Quote).
TalvexcRun RunTalvexc(const std::string& arguments);
// Runs TALVEXC_PATH once per argument list, each in a process of its own
// that starts in an empty directory of its own, one per core at a time,
// with the test's environment and `environment` ("NAME=value" entries that
// replace those of the same name).
std::vector<TalvexcRun> RunTalvexcEach(const std::vector<std::vector<std::string>>& argument_lists,
                                       const std::vector<std::string>& environment);
std::string Quote(const std::filesystem::path& path);
// True when the text is one strict JSON document (RFC 8259).
bool IsJson(const std::string& text);
// True when `python3 -m json.tool` accepts each of the documents, one line
// each as --json prints them (one python run for all of them).
bool PythonJsonToolAccepts(const std::vector<std::string>& documents);

// A fresh directory for one test's files, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // Writes `text` to the file `name` in the directory; returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

std::string ReadFile(const std::filesystem::path& path);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_TALVEXC_RUNNER_H_
