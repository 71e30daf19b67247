// How every export of the pass library grows with sharing and with depth,
// called as a host calls it (the library loaded with dlopen, the `*_pass`
// forms run by the host's pipeline runner), each in the kernel it has work
// to do in (tests/e2e/shared_inputs.h), on:
//   - medium: one ordinary kernel body of 64 distinct stores, no sharing;
//   - shared_expression, shared_statement: a node shared by its two
//     children's parents 8, 16 and 32 levels deep (9 to 33 distinct nodes
//     in the part, 2^levels paths);
//   - expression_chain: a plain chain 500, 1000 and 2000 deep;
//     statement_chain: one 500, 1000, 2000 and 4000 deep;
//   - mixed_nest: loops, while loops and branches on a thread 100 to 1,600
//     levels deep around one body met again at every level (each level
//     opens four scopes whose facts the analyzer's passes enter);
//   - where the host walks a shared expression once per path, each for the
//     exports it stands for (shared_inputs.h): a chain of floor divisions
//     whose operands are one object (lower_intrin, 14 to 31 levels), lets
//     sharing their body (the simplifying passes, 20 to 24 levels), two
//     stores sharing one index of 10,000 additions under 4 to 16 levels of
//     two loops (flatten_buffer, common_subexpr_elim), one statement under
//     12 levels of two thread extents or two loops whose extent is one
//     expression 400 to 6,000 deep (flatten_buffer, lower_warp_memory);
//     a plain nest of 500 to 8,000 loops whose extents are one expression
//     of 100 additions, handed to the host at every loop (stmt_simplify,
//     remove_no_op, remove_assume).
// Each figure stands beside its baseline, measured in the same process on
// the same input: a walk that visits each distinct node once. "x base" is
// the call's time over the baseline's; "growth" is "x base" at this size
// over the same at the size before, which stays near 1 for a call linear
// in its distinct nodes (the sizes double, and so do the baselines of the
// chains; the shared parts' baselines grow with their levels alone).
//
// Each (export, input) runs in a process of its own (this program started
// again with --child=<row>,<input>), which measures the sizes in turn: the
// least processor time of a few runs, each call under a wall-clock cap of
// 20 s (past it the child ends and the row stops there); a row also stops
// growing when the next call, growing as the last step grew, squared, would
// pass 20 s. --export=<text> runs only the exports whose name contains
// <text>, --input=<text> only the inputs whose name does. For instruction
// counts (callgrind), --once=<row>,<input> makes the input's first size (or
// the size given by --once=<row>,<input>,<size>) and calls the export of
// that row once, in this process, with no timing loop, printing its
// outcome; --once-walk=<row>,<input> makes the same input and walks it (the
// baseline).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/shared_inputs.h"
#include "child_runs.h"

namespace {

using ffi_host::Any;
namespace inputs = e2e::shared_inputs;
using inputs::Part;

constexpr unsigned kCallCapSeconds = 20;
constexpr double kCallCapMs = kCallCapSeconds * 1e3;

struct Family {
  Part part;
  std::vector<int64_t> sizes;
  // The exports it runs (each with its `_pass` form); none: every export.
  std::vector<std::string_view> exports = {};

  bool runs(std::string_view export_name) const {
    if (exports.empty()) return true;
    for (std::string_view name : exports) {
      if (export_name == name || (export_name.starts_with(name) && export_name.substr(name.size()) == "_pass")) {
        return true;
      }
    }
    return false;
  }
};

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {Part::kMedium, {6}},
      {Part::kSharedExpression, {8, 16, 32}},
      {Part::kSharedStatement, {8, 16, 32}},
      {Part::kExpressionChain, {500, 1000, 2000}},
      {Part::kStatementChain, {500, 1000, 2000, 4000}},
      // A shared statement met under other facts at every level, and a
      // guard shared by both operands of its conjunctions.
      {Part::kBranchPerLevel, {4, 8, 12, 16, 20, 40}},
      {Part::kLoopPerLevel, {4, 8, 12, 16, 20, 40}},
      {Part::kSharedGuard, {8, 16, 24, 32, 40}},
      {Part::kMixedNest, {100, 200, 400, 800, 1600}},
      // What the host walks per path: a chain of divisions whose operands
      // are one object, lets sharing their body, one index under loops,
      // extents shared by scopes that bind fresh variables.
      {Part::kFloorDivChain, {14, 16, 24, 31}, {"lower_intrin"}},
      {Part::kLetDag, {20, 22, 24}, {"stmt_simplify", "remove_no_op", "remove_assume"}},
      {Part::kSharedIndexLoops, {4, 8, 16}, {"flatten_buffer", "common_subexpr_elim"}},
      {Part::kThreadExtents, {1600, 3200, 6000}, {"flatten_buffer"}},
      {Part::kLoopExtents, {400, 800, 1600, 3200}, {"lower_warp_memory"}},
      // Work linear in the loops, the host handed the shared extent at each.
      {Part::kExtentOfEveryLoop, {500, 1000, 2000, 4000, 8000}, {"stmt_simplify", "remove_no_op", "remove_assume"}},
  };
  return families;
}

// The least processor time of `work`: run once, and again while the runs
// so far took less than a fifth of a second (at most 10 runs).
template <class Work>
double LeastMs(Work&& work) {
  return bench::LeastMs(work, 10, 200);
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 100 ? line.substr(0, 97) + "..." : line;
}

// ---- one row and input in a process of its own --------------------------------

// Prints "size <n> <nodes> <base ms> <call ms> <outcome>" per size measured.
int MeasureInThisProcess(const inputs::PassRow& row, const Family& family) {
  e2e::FrontendWithTestHost();
  const inputs::InputMaker make = inputs::Inputs(row);
  double last_ms = -1, before_ms = -1;
  for (int64_t size : family.sizes) {
    if (last_ms > 1 && before_ms > 0) {
      const double step = last_ms / before_ms;
      if (last_ms * step * step > kCallCapMs) {
        std::printf("skip %lld the next call would pass %u s\n", static_cast<long long>(size), kCallCapSeconds);
        return 0;
      }
    }
    std::printf("start %lld\n", static_cast<long long>(size));
    std::fflush(stdout);
    const Any input = make(family.part, size);
    int64_t nodes = 0;
    const double base_ms = LeastMs([&] { nodes = bench::WalkDistinct(input); });
    std::string outcome;
    const double call_ms = LeastMs([&] {
      alarm(kCallCapSeconds);
      const inputs::Answer answer = inputs::Run(row, input);
      alarm(0);
      if (outcome.empty()) outcome = answer.ok ? "ok" : "refused: " + FirstLine(answer.error);
    });
    std::printf("size %lld %lld %.6f %.6f %s\n", static_cast<long long>(size), static_cast<long long>(nodes), base_ms,
                call_ms, outcome.c_str());
    std::fflush(stdout);
    before_ms = last_ms;
    last_ms = call_ms;
  }
  return 0;
}

// One call of the row's export (or one baseline walk) on the family's
// first size.
int CallOnce(const inputs::PassRow& row, const Family& family, int64_t size, bool walk_only) {
  e2e::FrontendWithTestHost();
  const Any input = inputs::Inputs(row)(family.part, size);
  if (walk_only) {
    std::printf("nodes %lld\n", static_cast<long long>(bench::WalkDistinct(input)));
    return 0;
  }
  const double start = bench::CpuMs();
  const inputs::Answer answer = inputs::Run(row, input);
  std::printf("%s %s %lld: %.3f ms %s\n", row.export_name, inputs::NameOf(family.part), static_cast<long long>(size),
              bench::CpuMs() - start, answer.ok ? "ok" : ("refused: " + FirstLine(answer.error)).c_str());
  return 0;
}

// ---- the parent -------------------------------------------------------------------

struct Figures {
  long long size = 0, nodes = -1;
  double base_ms = -1, call_ms = -1;
  std::string outcome;
};

// The child's figures, and why the row ends where it does ("" when it
// measured every size).
std::vector<Figures> RunChild(size_t row, size_t family, std::string& stop) {
  const std::string flag = "--child=" + std::to_string(row) + "," + std::to_string(family);
  const bench::ChildOutput child = bench::RunSelf("pass_scaling_bench_child", flag);
  if (!child.started) {
    stop = "no child";
    return {};
  }
  const std::string& text = child.text;
  const int status = child.status;
  std::vector<Figures> sizes;
  long long started = -1;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    Figures f;
    int used = 0;
    if (std::sscanf(line.c_str(), "start %lld", &started) == 1) continue;
    if (std::sscanf(line.c_str(), "size %lld %lld %lf %lf %n", &f.size, &f.nodes, &f.base_ms, &f.call_ms, &used) == 4) {
      f.outcome = line.substr(static_cast<size_t>(used));
      sizes.push_back(f);
      started = -1;
      continue;
    }
    long long skipped = 0;
    if (std::sscanf(line.c_str(), "skip %lld %n", &skipped, &used) == 1) {
      stop = "stopped before " + std::to_string(skipped) + ": " + line.substr(static_cast<size_t>(used));
    }
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    stop = "stopped at " + std::to_string(started) + ": a call passed " + std::to_string(kCallCapSeconds) + " s";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    stop = "failed at " + std::to_string(started) + " (status " + std::to_string(status) + ")";
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& rows = inputs::PassRows();
  const auto& families = Families();
  size_t row = 0, family = 0;
  if (argc == 2 && std::sscanf(argv[1], "--child=%zu,%zu", &row, &family) == 2) {
    if (row >= rows.size() || family >= families.size()) return 1;
    return MeasureInThisProcess(rows[row], families[family]);
  }
  for (const char* form : {"--once=%zu,%zu,%lld", "--once-walk=%zu,%zu,%lld"}) {
    long long size = -1;
    if (argc == 2 && std::sscanf(argv[1], form, &row, &family, &size) >= 2) {
      if (row >= rows.size() || family >= families.size()) return 1;
      return CallOnce(rows[row], families[family], size >= 0 ? size : families[family].sizes.front(), form[6] == '-');
    }
  }
  std::string only_export, only_input;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--export=", 9) == 0) {
      only_export = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--input=", 8) == 0) {
      only_input = argv[i] + 8;
    } else {
      std::fprintf(stderr, "usage: %s [--export=<text>] [--input=<text>]\n", argv[0]);
      return 1;
    }
  }
  std::printf("%-38s %-18s %6s %7s %9s %11s %9s %7s  %s\n", "export", "input", "size", "nodes", "base ms", "call ms",
              "x base", "growth", "outcome");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (std::string_view(rows[r].export_name).find(only_export) == std::string_view::npos) continue;
    for (size_t f = 0; f < families.size(); ++f) {
      const char* input = inputs::NameOf(families[f].part);
      if (std::string_view(input).find(only_input) == std::string_view::npos) continue;
      if (!families[f].runs(rows[r].export_name)) continue;
      std::string stop;
      const std::vector<Figures> sizes = RunChild(r, f, stop);
      double before = -1;
      for (const Figures& s : sizes) {
        const double times = s.base_ms > 0 ? s.call_ms / s.base_ms : -1;
        std::printf("%-38s %-18s %6lld %7lld %9.3f %11.3f %9.1f", rows[r].export_name, input, s.size, s.nodes, s.base_ms,
                    s.call_ms, times);
        if (before > 0 && times > 0) {
          std::printf(" %7.2f", times / before);
        } else {
          std::printf(" %7s", "-");
        }
        std::printf("  %s\n", s.outcome.c_str());
        before = times;
      }
      if (!stop.empty()) std::printf("%-38s %-18s %6s  %s\n", rows[r].export_name, input, "", stop.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
