#include "talvexc_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace e2e {
namespace fs = std::filesystem;

std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() /
         ("talvex_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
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

}  // namespace

TalvexcRun RunTalvexc(const std::string& arguments) {
  ScratchDir dir;
  std::string command = Quote(TALVEXC_PATH) + " " + arguments + " >" + Quote(dir / "out") + " 2>" +
                        Quote(dir / "err") + " </dev/null";
  TalvexcRun run;
  run.status = ExitStatus(std::system(command.c_str()));
  run.out = ReadFile(dir / "out");
  run.err = ReadFile(dir / "err");
  return run;
}

bool IsJson(const std::string& text) { return nlohmann::json::accept(text); }

bool PythonJsonToolAccepts(const std::vector<std::string>& documents) {
  ScratchDir dir;
  std::string lines;
  for (const std::string& document : documents) {
    lines += document;
    if (!document.ends_with('\n')) lines += '\n';
  }
  fs::path file = dir.Write("documents.jsonl", lines);
  std::string command = "python3 -m json.tool --json-lines " + Quote(file) + " >/dev/null";
  return ExitStatus(std::system(command.c_str())) == 0;
}

}  // namespace e2e
