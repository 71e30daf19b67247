// Makes every pass-export call the tests recorded (tests/e2e/
// pass_call_recorder.cc) again through a build of the library, and checks
// that each answers what was recorded: a result structurally equal to the
// recorded one ("ffi.StructuralEqual", free variables mapped, as the tests
// compare), the same object as the same argument where the recorded result
// was, or an error of the same kind and message. Every argument, run value
// and recorded result is read afresh from its JSON graph for each call, so a
// pass that changes an input it holds the only reference to changes nothing
// another call reads.
//
//   replay_pass_calls [--lib LIBRARY] [--exclude TEXT]... [--list-regraphed] RECORDED_DIR
//
// Prints one line per mismatch ("<file>: <what differs>") and a summary;
// exits with 1 when any call mismatched. A record whose file name contains
// an --exclude text is left out. --list-regraphed also names the calls whose
// result is structurally equal but has another JSON graph than the recorded
// one (its sharing or its graph's order differs). The library is loaded
// after the test host this tool is linked with, as the tests load it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_loader.h"
#include "replay_args.h"
#include "talvex_testhost/testhost.h"

namespace replay_pass_calls {
namespace {

namespace fs = std::filesystem;
using ffi_host::Any;
using nlohmann::json;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Any FromGraph(const json& graph) { return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(graph.get<std::string>())}); }

std::string GraphOf(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ToJSONGraphString", {value, Any()}).as_str());
}

bool SameObject(const Any& a, const Any& b) { return a.is_object() && b.is_object() && a.as_obj() == b.as_obj(); }

std::string Shorten(std::string text) {
  constexpr size_t kMax = 300;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

struct Answer {
  std::optional<Any> result;
  std::string kind, message;  // of the error, when there is no result
};

struct Totals {
  size_t calls = 0, runs = 0, skipped = 0, excluded = 0, mismatches = 0, regraphed = 0;
};

class Replay {
 public:
  Replay(const e2e::LoadedLibrary& library, bool list_regraphed) : library_(library), list_regraphed_(list_regraphed) {}

  void File(const fs::path& file) {
    const std::string name = file.filename().string();
    json record;
    try {
      record = json::parse(ReadFile(file));
    } catch (const std::exception& error) {
      Mismatch(name, std::string("unreadable record: ") + error.what());
      return;
    }
    if (record.contains("skipped")) {
      ++totals_.skipped;
      return;
    }
    try {
      Check(name, record);
    } catch (const std::exception& error) {
      Mismatch(name, std::string("the replay failed: ") + error.what());
    }
  }

  void Excluded() { ++totals_.excluded; }
  const Totals& totals() const { return totals_; }

 private:
  void Mismatch(const std::string& name, const std::string& what) {
    ++totals_.mismatches;
    std::cout << name << ": " << what << "\n";
  }

  void Check(const std::string& name, const json& record) {
    const std::string export_name = record.at("export").get<std::string>();
    std::vector<Any> args;
    for (const json& graph : record.at("args")) args.push_back(FromGraph(graph));
    Answer answer;
    std::optional<Any> value;
    if (record.contains("run")) {
      ++totals_.runs;
      e2e::Outcome made = library_.Call(export_name, args);
      if (made.rc != 0) {
        Mismatch(name, "the pass export raised " + made.kind() + ": " + Shorten(made.message()));
        return;
      }
      const json& run = record.at("run");
      value = FromGraph(run.at("value"));
      const Any config = FromGraph(run.at("config"));
      try {
        answer.result = ffi_host::CallGlobal("testhost.RunPass",
                                             {made.result, *value, config, Any::Bool(run.at("rvalue").get<bool>())});
      } catch (const ffi_host::Error& error) {
        answer.kind = error.kind();
        answer.message = error.message();
      }
    } else {
      ++totals_.calls;
      e2e::Outcome out = library_.Call(export_name, args);
      if (out.rc == 0) {
        answer.result = out.result;
      } else {
        answer.kind = out.kind();
        answer.message = out.message();
      }
    }
    if (record.contains("error")) {
      const json& error = record.at("error");
      const std::string kind = error.at("kind").get<std::string>();
      const std::string message = error.at("message").get<std::string>();
      if (answer.result) {
        Mismatch(name, "answered a result where " + kind + ": " + Shorten(message) + " was raised");
      } else if (answer.kind != kind || answer.message != message) {
        Mismatch(name, "raised " + answer.kind + ": " + Shorten(answer.message) + " where " + kind + ": " +
                           Shorten(message) + " was raised");
      }
      return;
    }
    if (!answer.result) {
      Mismatch(name, "raised " + answer.kind + ": " + Shorten(answer.message) + " where a result was answered");
      return;
    }
    const Any expected = FromGraph(record.at("result"));
    const Any& actual = *answer.result;
    if (!ffi_host::CallGlobal("ffi.StructuralEqual", {actual, expected, Any::Bool(true), Any::Bool(false)})
             .as_bool()) {
      std::string where;
      try {
        Any path = ffi_host::CallGlobal("ffi.GetFirstStructuralMismatch",
                                        {actual, expected, Any::Bool(true), Any::Bool(false)});
        where = " (first at " + Shorten(std::string(ffi_host::CallGlobal("ffi.ReprPrint", {path}).as_str())) + ")";
      } catch (const std::exception&) {
      }
      Mismatch(name, "the result is not structurally equal to the recorded one" + where);
      return;
    }
    if (record.contains("result_is_arg")) {
      const int recorded = record.at("result_is_arg").get<int>();
      int same = -1;
      for (size_t i = 0; i < args.size() && same < 0; ++i) {
        if (SameObject(actual, args[i])) same = static_cast<int>(i);
      }
      if (same != recorded) {
        Mismatch(name, "the result is " + Identity(same) + " where it was " + Identity(recorded));
        return;
      }
    }
    if (record.contains("result_is_value") && value &&
        SameObject(actual, *value) != record.at("result_is_value").get<bool>()) {
      Mismatch(name, SameObject(actual, *value) ? "the run answered its value where it answered a new object"
                                                 : "the run answered a new object where it answered its value");
      return;
    }
    if (GraphOf(actual) != record.at("result").get<std::string>()) {
      ++totals_.regraphed;
      if (list_regraphed_) std::cout << name << ": structurally equal, another JSON graph\n";
    }
  }

  static std::string Identity(int arg) {
    return arg < 0 ? "a new object" : "argument " + std::to_string(arg) + " itself";
  }

  const e2e::LoadedLibrary& library_;
  bool list_regraphed_;
  Totals totals_;
};

int Main(int argc, char** argv) {
  const e2e::ReplayArgs args = e2e::ParseReplayArgs(argc, argv, TALVEX_FRONTEND_LIBRARY, {"--list-regraphed"});
  const std::string& library = args.library;
  const std::vector<std::string>& dirs = args.dirs;
  const std::vector<std::string>& excludes = args.excludes;
  const bool list_regraphed = args.Has("--list-regraphed");
  if (dirs.size() != 1) {
    std::cerr << "usage: replay_pass_calls [--lib LIBRARY] [--exclude TEXT]... [--list-regraphed] RECORDED_DIR\n"
                 "  (default library: " TALVEX_FRONTEND_LIBRARY ")\n";
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    ffi_host::Check(TalvexTestHostInit());
    const e2e::LoadedLibrary frontend(library);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dirs[0])) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    Replay replay(frontend, list_regraphed);
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      if (std::any_of(excludes.begin(), excludes.end(),
                      [&](const std::string& text) { return name.find(text) != std::string::npos; })) {
        replay.Excluded();
        continue;
      }
      replay.File(file);
    }
    const Totals& t = replay.totals();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "replayed " << t.calls << " export calls and " << t.runs << " pass runs against " << library << ": "
              << t.mismatches << " mismatched, " << t.regraphed
              << " structurally equal with another JSON graph; " << t.skipped << " skipped when recorded, "
              << t.excluded << " excluded (" << static_cast<int64_t>(seconds * 1000) << " ms)\n";
    return t.mismatches == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "replay_pass_calls: " << error.what() << "\n";
    return 3;
  }
}

}  // namespace
}  // namespace replay_pass_calls

int main(int argc, char** argv) { return replay_pass_calls::Main(argc, argv); }
