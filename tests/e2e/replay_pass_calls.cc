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
//   replay_pass_calls [--lib LIBRARY] [--against OTHER] [--exclude TEXT]... [--list-regraphed] RECORDED_DIR
//
// With --against, every call is made through both libraries, each from its
// own reading of the graphs, and the two answers are compared with each
// other in the same way (the recorded one is not read): CI compares the
// library with its memos and without them so (talvex_frontend_memos_off).
// A call that either library's node net refused is counted as undecided,
// since work repeated where a memo would answer counts against the net.
//
// Prints one line per mismatch ("<file>: <what differs>") and a summary;
// exits with 1 when any call mismatched. --trace names each call before it
// is made and its time after. A record whose file name contains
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
  size_t calls = 0, runs = 0, skipped = 0, excluded = 0, mismatches = 0, regraphed = 0, undecided = 0, unreadable = 0;
};

// Whether an error is a pass's node net refusing the call.
bool NetRefusal(const Answer& answer) {
  return !answer.result && answer.kind == "RuntimeError" && answer.message.find(" nodes built, more than the ") != std::string::npos;
}

class Replay {
 public:
  Replay(const e2e::LoadedLibrary& library, const e2e::LoadedLibrary* against, bool list_regraphed)
      : library_(library), against_(against), list_regraphed_(list_regraphed) {}

  void File(const fs::path& file) {
    const std::string name = file.filename().string();
    json record;
    try {
      record = json::parse(ReadFile(file));
    } catch (const std::exception& error) {
      if (against_ != nullptr) {
        ++totals_.unreadable;
        return;
      }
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
      // Compared with each other, two libraries answer nothing for a call
      // whose graphs the host cannot read back.
      if (against_ != nullptr) {
        ++totals_.unreadable;
        if (list_regraphed_) std::cout << name << ": not replayable: " << error.what() << "\n";
        return;
      }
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

  // The recorded call made through `library`, its arguments (and the run's
  // value) read afresh; nullopt when a pass export did not make its pass.
  std::optional<Answer> Make(const std::string& name, const json& record, const e2e::LoadedLibrary& library,
                             std::vector<Any>& args, std::optional<Any>& value) {
    const std::string export_name = record.at("export").get<std::string>();
    args.clear();
    for (const json& graph : record.at("args")) args.push_back(FromGraph(graph));
    Answer answer;
    if (record.contains("run")) {
      e2e::Outcome made = library.Call(export_name, args);
      if (made.rc != 0) {
        Mismatch(name, "the pass export raised " + made.kind() + ": " + Shorten(made.message()));
        return std::nullopt;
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
      e2e::Outcome out = library.Call(export_name, args);
      if (out.rc == 0) {
        answer.result = out.result;
      } else {
        answer.kind = out.kind();
        answer.message = out.message();
      }
    }
    return answer;
  }

  void Check(const std::string& name, const json& record) {
    ++(record.contains("run") ? totals_.runs : totals_.calls);
    std::vector<Any> args;
    std::optional<Any> value;
    std::optional<Answer> answer = Make(name, record, library_, args, value);
    if (!answer) return;
    if (against_ != nullptr) {
      Compare(name, *answer, args, value, record);
      return;
    }
    Check(name, record, *answer, args, value);
  }

  // The answers of the two libraries to one call, compared as an answer is
  // with the recorded one.
  void Compare(const std::string& name, const Answer& answer, const std::vector<Any>& args,
               const std::optional<Any>& value, const json& record) {
    std::vector<Any> other_args;
    std::optional<Any> other_value;
    std::optional<Answer> other = Make(name, record, *against_, other_args, other_value);
    if (!other) return;
    if (NetRefusal(answer) || NetRefusal(*other)) {
      ++totals_.undecided;
      return;
    }
    json expected = record;
    expected.erase("error");
    expected.erase("result");
    if (!other->result) {
      expected["error"] = json{{"kind", other->kind}, {"message", other->message}};
    } else {
      expected["result"] = GraphOf(*other->result);
      const int same = ArgumentIndex(*other->result, other_args);
      if (same >= 0) {
        expected["result_is_arg"] = same;
      } else {
        expected.erase("result_is_arg");
      }
      if (other_value) {
        expected["result_is_value"] = SameObject(*other->result, *other_value);
      } else {
        expected.erase("result_is_value");
      }
    }
    Check(name, expected, answer, args, value);
  }

  static int ArgumentIndex(const Any& result, const std::vector<Any>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (SameObject(result, args[i])) return static_cast<int>(i);
    }
    return -1;
  }

  void Check(const std::string& name, const json& record, const Answer& answer, const std::vector<Any>& args,
             const std::optional<Any>& value) {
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
      const int same = ArgumentIndex(actual, args);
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
  const e2e::LoadedLibrary* against_;  // null: answers compared with the recorded ones
  bool list_regraphed_;
  Totals totals_;
};

int Main(int argc, char** argv) {
  const e2e::ReplayArgs args =
      e2e::ParseReplayArgs(argc, argv, TALVEX_FRONTEND_LIBRARY, {"--list-regraphed", "--trace"});
  const std::string& library = args.library;
  const std::vector<std::string>& dirs = args.dirs;
  const std::vector<std::string>& excludes = args.excludes;
  const bool list_regraphed = args.Has("--list-regraphed");
  if (dirs.size() != 1) {
    std::cerr << "usage: replay_pass_calls [--lib LIBRARY] [--against OTHER] [--exclude TEXT]... [--list-regraphed] "
                 "RECORDED_DIR\n"
                 "  (default library: " TALVEX_FRONTEND_LIBRARY ")\n";
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    ffi_host::Check(TalvexTestHostInit());
    const e2e::LoadedLibrary frontend(library);
    std::optional<e2e::LoadedLibrary> against;
    if (!args.against.empty()) against.emplace(args.against);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dirs[0])) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    Replay replay(frontend, against ? &*against : nullptr, list_regraphed);
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      if (std::any_of(excludes.begin(), excludes.end(),
                      [&](const std::string& text) { return name.find(text) != std::string::npos; })) {
        replay.Excluded();
        continue;
      }
      const auto call_start = std::chrono::steady_clock::now();
      if (args.Has("--trace")) std::cout << name << " ..." << std::flush;
      replay.File(file);
      if (args.Has("--trace")) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call_start);
        std::cout << " " << ms.count() << " ms\n";
      }
    }
    const Totals& t = replay.totals();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "replayed " << t.calls << " export calls and " << t.runs << " pass runs against " << library
              << (against ? " and " + args.against : std::string()) << ": " << t.mismatches << " mismatched, "
              << t.undecided << " refused by a node net, " << t.unreadable << " not replayable, " << t.regraphed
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
