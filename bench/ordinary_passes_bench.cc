// Pass exports on ordinary kernels as a host's pipeline hands them over:
// each function carries the attribute "target" (CUDA with an LLVM host), in
// a module of its own for the exports that take one, and the library is
// called as a host calls it (loaded with dlopen; TALVEX_TEST_FRONTEND_LIBRARY
// names the library). The rows (tests/e2e/ordinary_kernels.h): stores
// sharing one index, value or base; nests unrolled by unroll_loop first;
// nested lets over one large value; a statement under loops and assertions
// on one large condition; chains whose operands are one object; a chain of
// selects; and unroll_loop on a loop nest under branches whose arms are one
// statement. What it measures: whether each call answers, in how much
// processor time, and what it answers.
//
//   ordinary_passes_bench [--libs=<lib>,<lib>...] [--row=<text>] [--export=<text>] [--cap=<s>] [--runs=<n>]
//
// Each (row, export) runs once per library in a process of its own (this
// program started again) under a processor-time cap (--cap, default 60 s)
// set just before the call, so making the input is not charged. It prints
// the outcome (answered, refused with the first line of the message, or no
// answer within the cap), the call's processor seconds (the least of --runs
// processes, default 1; a run past 10 s is not repeated) and the answer's
// structural hash ("ffi.StructuralHash"), so that the answers of libraries
// compare; and the input's size as JSON, its distinct objects and its hash
// (one entry when every library was handed the same input). --libs gives
// each library a column (default: the one TALVEX_TEST_FRONTEND_LIBRARY or
// the build names); --row and --export keep the names containing the text.
// The figures are one core's: run it under taskset -c N.
//
//   ordinary_passes_bench --once=<row>/<export>
//
// makes the input and calls the export once in this process, without a cap
// (the time in seconds), for instruction counts:
//   valgrind --tool=callgrind --toggle-collect=__tvm_ffi_<export> ... --once=...
//
//   ordinary_passes_bench --save=<row>/<export>/<file>
//
// writes the input as the export is handed it to <file> (a JSON graph).
//
//   ordinary_passes_bench --beside=<row>/<export>/<row2>/<export2>/<count>
//
// calls <export> on its input `count` times on a thread of its own alone,
// then `count` times while a second thread calls <export2> on the input of
// <row2> (`same`: on the first call's input object), and prints how often
// each outcome came back in each setting: a count or refusal must not
// depend on what runs beside it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/ordinary_pass_rows.h"
#include "../tests/e2e/shared_inputs.h"
#include "child_runs.h"

namespace {

using ffi_host::Any;
namespace rows = e2e::ordinary_pass_rows;
namespace inputs = e2e::shared_inputs;

// ---- the rows: tests/e2e/ordinary_pass_rows.h ----------------------------------

using rows::FindExport;
using rows::FindRow;
using rows::HashOf;
using rows::MakeInput;
using rows::Row;
using rows::Rows;

// ---- one call ---------------------------------------------------------------------

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct Called {
  bool ok = false;
  double ms = 0;
  int64_t hash = 0;
  std::string error;
};

Called CallOnce(const inputs::PassRow& pass, const Any& input) {
  const double start = bench::CpuMs();
  const inputs::Answer answer = inputs::Run(pass, input);
  Called called{answer.ok, bench::CpuMs() - start, 0, FirstLine(answer.error)};
  if (called.ok) called.hash = HashOf(answer.value);
  return called;
}

// "answered <time> <hash>" or "refused <time> <message>", the time in ms
// (`unit` 1) or s (1000).
void PrintCalled(const Called& c, double unit = 1) {
  if (c.ok) {
    std::printf("answered %.3f %016llx\n", c.ms / unit, static_cast<unsigned long long>(c.hash));
  } else {
    std::printf("refused %.3f %s\n", c.ms / unit, c.error.c_str());
  }
  std::fflush(stdout);
}

// Prints "input <bytes> <objects> <hash>", then the call's line.
int Child(const Row& row, const inputs::PassRow& pass, rlim_t cap_seconds) {
  e2e::FrontendWithTestHost();
  Any input;
  if (std::string why = MakeInput(row, pass, input); !why.empty()) {
    std::printf("noinput %s\n", why.c_str());
    return 1;
  }
  const size_t bytes = ffi_host::CallGlobal("ffi.ToJSONGraphString", {input, Any()}).as_str().size();
  std::printf("input %zu %lld %016llx\n", bytes, static_cast<long long>(bench::WalkDistinct(input)),
              static_cast<unsigned long long>(HashOf(input)));
  std::fflush(stdout);
  if (cap_seconds > 0) {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const rlim_t now = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    const rlimit cpu{now + cap_seconds, now + cap_seconds + 2};
    setrlimit(RLIMIT_CPU, &cpu);
  }
  PrintCalled(CallOnce(pass, input));
  return 0;
}

// ---- two threads ------------------------------------------------------------------

// `other_row` null: the second call is handed the first call's input.
int Beside(const Row& row, const inputs::PassRow& pass, const Row* other_row, const inputs::PassRow& other_pass,
           int count) {
  e2e::FrontendWithTestHost();
  Any input, other;
  if (std::string why = MakeInput(row, pass, input); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (other_row == nullptr) {
    other = pass.input == inputs::Input::kFunction ? inputs::RowInput(other_pass, input) : input;
  } else if (std::string why = MakeInput(*other_row, other_pass, other); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  auto outcome = [](const inputs::Answer& a) {
    return a.ok ? "answered " + std::to_string(HashOf(a.value)) : FirstLine(a.error);
  };
  // The first call runs on a thread of its own in both settings, as on a
  // host's thread pool.
  for (bool beside : {false, true}) {
    std::map<std::string, int> seen;
    for (int run = 0; run < count; ++run) {
      std::string first;
      std::thread second;
      if (beside) second = std::thread([&] { inputs::Run(other_pass, other); });
      std::thread([&] { first = outcome(inputs::Run(pass, input)); }).join();
      if (second.joinable()) second.join();
      ++seen[first];
    }
    std::printf("%s:\n", beside ? "beside the second call" : "alone");
    for (const auto& [text, times] : seen) std::printf("  %4d x %s\n", times, text.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// ---- the parent -------------------------------------------------------------------

struct Cell {
  std::string input;  // "<bytes> <objects> <hash>"
  std::string outcome = "no child";  // "answered", "refused", else why not
  double ms = -1;
  std::string detail;  // the hash, or the message
};

Cell RunChild(const std::string& lib, const Row& row, const char* export_name, unsigned cap) {
  if (!lib.empty()) setenv("TALVEX_TEST_FRONTEND_LIBRARY", lib.c_str(), 1);
  const std::string flag = std::string("--child=") + row.name + "/" + export_name + "/" + std::to_string(cap);
  const bench::ChildOutput child = bench::RunSelf("ordinary_passes_bench_child", flag, {true, cap * 3 + 120});
  Cell cell;
  if (!child.started) return cell;
  cell.outcome = "";
  size_t at = 0;
  for (size_t end; (end = child.text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = child.text.substr(at, end - at);
    auto rest = [&](size_t skip) { return line.substr(std::min(skip, line.size())); };
    if (line.starts_with("input ")) {
      cell.input = rest(6);
    } else if (line.starts_with("noinput ")) {
      cell.outcome = "no input: " + rest(8);
    } else if (line.starts_with("answered ") || line.starts_with("refused ")) {
      const size_t space = line.find(' ');
      cell.outcome = line.substr(0, space);
      char* end_of_ms = nullptr;
      cell.ms = std::strtod(line.c_str() + space + 1, &end_of_ms);
      cell.detail = std::string(end_of_ms).substr(1);
    }
  }
  if (!cell.outcome.empty()) return cell;
  const int status = child.status;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    cell.outcome = "no answer in " + std::to_string(cap) + " s";
  } else if (WIFSIGNALED(status)) {
    cell.outcome = "ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    cell.outcome = "failed (status " + std::to_string(status) + ")";
  }
  return cell;
}

// The least time of `runs` children with the first one's outcome.
Cell Measure(const std::string& lib, const Row& row, const char* export_name, unsigned cap, int runs) {
  Cell best = RunChild(lib, row, export_name, cap);
  for (int run = 1; run < runs && best.ms >= 0 && best.ms < 10e3; ++run) {
    const Cell again = RunChild(lib, row, export_name, cap);
    if (again.outcome == best.outcome && again.ms >= 0 && again.ms < best.ms) best.ms = again.ms;
  }
  return best;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(by, at)) != std::string::npos; at = end + 1) {
    parts.push_back(text.substr(at, end - at));
  }
  parts.push_back(text.substr(at));
  return parts;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--libs=<lib>,...] [--row=<text>] [--export=<text>] [--cap=<s>] [--runs=<n>]\n"
               "       %s --once=<row>/<export>\n"
               "       %s --save=<row>/<export>/<file>\n"
               "       %s --beside=<row>/<export>/<row>/<export>/<count>\n",
               program, program, program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> libs;
  std::string only_row, only_export;
  unsigned cap = 60;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return std::string(arg.substr(flag.size())); };
    if (arg.starts_with("--child=") || arg.starts_with("--once=") || arg.starts_with("--beside=") ||
        arg.starts_with("--save=")) {
      const bool child = arg.starts_with("--child=");
      const std::vector<std::string> parts = Split(value(arg.substr(0, arg.find('=') + 1)), '/');
      const Row* row = parts.size() >= 2 ? FindRow(parts[0]) : nullptr;
      const inputs::PassRow* pass = parts.size() >= 2 ? FindExport(parts[1]) : nullptr;
      if (row == nullptr || pass == nullptr) return Usage(argv[0]);
      if (child && parts.size() == 3) return Child(*row, *pass, static_cast<rlim_t>(std::stoul(parts[2])));
      // The row's input for the export, made in this process; false (and
      // why, on standard error) when there is none.
      Any input;
      auto made = [&] {
        e2e::FrontendWithTestHost();
        const std::string why = MakeInput(*row, *pass, input);
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        return why.empty();
      };
      if (arg.starts_with("--once=") && parts.size() == 2) {
        if (!made()) return 1;
        std::printf("%s %s (s) ", row->name, pass->export_name);
        PrintCalled(CallOnce(*pass, input), 1e3);
        return 0;
      }
      if (arg.starts_with("--save=") && parts.size() == 3) {
        if (!made()) return 1;
        const std::string text(ffi_host::CallGlobal("ffi.ToJSONGraphString", {input, Any()}).as_str());
        FILE* file = std::fopen(parts[2].c_str(), "w");
        if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) return 1;
        std::fclose(file);
        return 0;
      }
      if (arg.starts_with("--beside=") && parts.size() == 5) {
        const Row* other_row = parts[2] == "same" ? nullptr : FindRow(parts[2]);
        const inputs::PassRow* other_pass = FindExport(parts[3]);
        if ((other_row == nullptr && parts[2] != "same") || other_pass == nullptr) return Usage(argv[0]);
        return Beside(*row, *pass, other_row, *other_pass, std::stoi(parts[4]));
      }
      return Usage(argv[0]);
    }
    if (arg.starts_with("--libs=")) {
      libs = Split(value("--libs="), ',');
    } else if (arg.starts_with("--row=")) {
      only_row = value("--row=");
    } else if (arg.starts_with("--export=")) {
      only_export = value("--export=");
    } else if (arg.starts_with("--cap=")) {
      cap = static_cast<unsigned>(std::stoul(value("--cap=")));
    } else if (arg.starts_with("--runs=")) {
      runs = std::stoi(value("--runs="));
    } else {
      return Usage(argv[0]);
    }
  }
  if (libs.empty()) libs.push_back("");
  for (size_t l = 0; l < libs.size(); ++l) {
    std::printf("library %zu: %s\n", l, libs[l].empty() ? "(default)" : libs[l].c_str());
  }
  std::vector<std::string> messages;
  for (const Row& row : Rows()) {
    if (std::string_view(row.name).find(only_row) == std::string_view::npos) continue;
    std::printf("\n%s: %s\n", row.name, row.shape);
    for (const char* export_name : row.exports) {
      if (std::string_view(export_name).find(only_export) == std::string_view::npos) continue;
      std::printf("  %-28s", export_name);
      std::fflush(stdout);
      std::string inputs_seen;
      for (size_t l = 0; l < libs.size(); ++l) {
        const Cell cell = Measure(libs[l], row, export_name, cap, runs);
        if (inputs_seen.find(cell.input) == std::string::npos) {
          inputs_seen += " [" + std::to_string(l) + "] " + cell.input;
        }
        if (cell.outcome == "answered") {
          std::printf(" | answered %8.3f s %s", cell.ms / 1e3, cell.detail.c_str());
        } else if (cell.outcome == "refused") {
          std::printf(" | refused  %8.3f s (m%zu)", cell.ms / 1e3, messages.size());
          messages.push_back(std::string(row.name) + " " + export_name + " [" + std::to_string(l) +
                             "]: " + cell.detail);
        } else {
          std::printf(" | %s", cell.outcome.c_str());
        }
        std::fflush(stdout);
      }
      std::printf("   input (bytes objects hash):%s\n", inputs_seen.c_str());
    }
  }
  if (!messages.empty()) std::printf("\nmessages:\n");
  for (size_t m = 0; m < messages.size(); ++m) std::printf("  m%zu %s\n", m, messages[m].c_str());
  return 0;
}
