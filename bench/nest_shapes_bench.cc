// How compile time and peak memory grow with nesting depth: each shape of
// nest_kernels.h around each leaf, nested 8 to 1,000 levels deep, compiled
// through the loaded library as a host calls it (numeric build, default
// split thresholds), beside the same levels one after another (a sequence
// of the same depth), measured in the same run. A nest should cost a fixed
// multiple of its sequence whatever the depth: the summary's last table
// divides the nest/sequence ratio at depth 1,000 by the ratio at depth 8
// (the target is at most 2).
//
// Every kernel is compiled first in a process of its own (this program
// started again with --peak=...), which reports its peak resident set and
// is ended when it runs past the wall-clock cap (--cap_seconds=N, default
// 60) or the memory cap; such a kernel is not timed here, nor are deeper
// kernels of the same shape, leaf and arrangement. Benchmarks are named
// <nest|sequence>/<shape>/<leaf>/<depth> for --benchmark_filter.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "../tests/e2e/nest_kernels.h"
#include "peak_memory.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using e2e::nest_kernels::Arrangement;
using e2e::nest_kernels::Leaf;
using e2e::nest_kernels::NameOf;
using e2e::nest_kernels::Shape;
using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kDepths[] = {8, 16, 32, 64, 1000};
constexpr Shape kShapes[] = {Shape::kFor,       Shape::kWhileBreak,     Shape::kUniformIf,
                             Shape::kVaryingIf, Shape::kSeqAroundNext, Shape::kMix};
constexpr Leaf kLeaves[] = {Leaf::kWait, Leaf::kStoreInSuspendingKernel, Leaf::kStoreNeverSuspends};
constexpr Arrangement kArrangements[] = {Arrangement::kSequence, Arrangement::kNested};

unsigned time_cap_seconds = 60;

// Besides bench::kPeakFailed and the caps: not run, since a shallower
// kernel of the same kind went over a cap.
constexpr double kPeakNotRun = -10;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Flags() {
  static const Any flags =
      build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                  {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                  {Any::Str("analysis_capable"), Any::Bool(false)}});
  return flags;
}

// Empty when the export rendered a module; else why not. `read_manifest`
// also refuses a module whose manifest lists unsupported constructs, which
// would make the figures meaningless.
std::string Compile(const Any& kernels, bool read_manifest) {
  static const Any schema = e2e::EmptySchema();
  e2e::Outcome out = Frontend().Call("talvex_compile_module", {kernels, schema, Flags()});
  if (out.rc != 0) return out.kind() + ": " + out.message();
  Any error = e2e::Entry(out.result, "error");
  if (!error.is_none()) return "error: " + std::string(e2e::Entry(error, "message").as_str());
  Any value = e2e::Entry(out.result, "value");
  Any failure = e2e::Item(value, 4);
  if (!failure.is_none()) return "failure: " + std::string(e2e::Entry(failure, "message").as_str());
  if (e2e::Item(value, 3).is_none()) return "no source";
  if (read_manifest) {
    const nlohmann::json manifest = nlohmann::json::parse(e2e::Item(value, 0).as_str());
    const auto& unsupported = manifest["kernels"][0]["unsupported"];
    if (!unsupported.empty()) return "unsupported: " + unsupported.dump();
  }
  return "";
}

struct Config {
  Arrangement arrangement;
  Shape shape;
  Leaf leaf;
  int64_t depth;

  std::string Family() const {
    return std::string(NameOf(arrangement)) + "/" + std::string(NameOf(shape)) + "/" + std::string(NameOf(leaf));
  }
  Any Kernels() const { return build::Array({e2e::nest_kernels::NestKernel(shape, leaf, arrangement, depth)}); }
  auto Key() const { return std::make_tuple(arrangement, shape, leaf, depth); }
};

// ---- one compilation in a process of its own -----------------------------

int MeasureInThisProcess(const Config& config) {
  bench::WatchResidentSet();
  Frontend();
  const std::string why = Compile(config.Kernels(), true);
  if (!why.empty()) std::fprintf(stderr, "%s/%lld: %.2000s\n", config.Family().c_str(),
                                 static_cast<long long>(config.depth), why.c_str());
  return bench::ReportPeak(why.empty());
}

template <typename T, size_t N>
bool Named(const T (&all)[N], std::string_view name, T& value) {
  for (T candidate : all) {
    if (NameOf(candidate) == name) {
      value = candidate;
      return true;
    }
  }
  return false;
}

// --peak=<nest|sequence>,<shape>,<leaf>,<depth>
bool ParsePeakFlag(const char* arg, Config& config) {
  char arrangement[16] = {}, shape[32] = {}, leaf[32] = {};
  long long depth = 0;
  if (std::sscanf(arg, "--peak=%15[a-z],%31[a-z_],%31[a-z_],%lld", arrangement, shape, leaf, &depth) != 4) {
    return false;
  }
  config.depth = depth;
  return Named(e2e::nest_kernels::kArrangements, arrangement, config.arrangement) &&
         Named(e2e::nest_kernels::kShapes, shape, config.shape) &&
         Named(e2e::nest_kernels::kLeaves, leaf, config.leaf) && depth > 0;
}

std::map<std::tuple<Arrangement, Shape, Leaf, int64_t>, double>& Peaks() {
  static std::map<std::tuple<Arrangement, Shape, Leaf, int64_t>, double> peaks;
  return peaks;
}

bool OverACap(double peak) { return peak == bench::kPeakPastTheCap || peak == bench::kPeakPastTheTimeCap; }

// The child's peak in MB (measured once per run), or why there is none.
double MeasureInChild(const Config& config) {
  auto found = Peaks().find(config.Key());
  if (found != Peaks().end()) return found->second;
  for (int64_t shallower : kDepths) {
    if (shallower >= config.depth) break;
    auto smaller = Peaks().find(std::make_tuple(config.arrangement, config.shape, config.leaf, shallower));
    if (smaller != Peaks().end() && (OverACap(smaller->second) || smaller->second == kPeakNotRun)) {
      return Peaks()[config.Key()] = kPeakNotRun;
    }
  }
  const std::string flag = "--peak=" + std::string(NameOf(config.arrangement)) + "," +
                           std::string(NameOf(config.shape)) + "," + std::string(NameOf(config.leaf)) + "," +
                           std::to_string(config.depth);
  return Peaks()[config.Key()] = bench::PeakOfChild(flag, time_cap_seconds);
}

std::string WhyNoFigure(double peak) {
  if (peak == bench::kPeakPastTheTimeCap) return "over the cap of " + std::to_string(time_cap_seconds) + " s";
  if (peak == bench::kPeakPastTheCap) return "over the cap of " + std::to_string(bench::kPeakCapMb) + " MB";
  if (peak == kPeakNotRun) return "not run: a shallower depth went over a cap";
  return "the compilation failed (see its process's error above)";
}

// ---- the benchmarks ---------------------------------------------------------

void BM_Compile(benchmark::State& state, Arrangement arrangement, Shape shape, Leaf leaf) {
  const Config config{arrangement, shape, leaf, state.range(0)};
  // First, in a process of its own: a kernel past a cap is never compiled here.
  const double peak = MeasureInChild(config);
  if (peak < 0) {
    state.SkipWithError(WhyNoFigure(peak).c_str());
    return;
  }
  const Any kernels = config.Kernels();
  for (auto _ : state) {
    const std::string why = Compile(kernels, false);
    if (!why.empty()) {
      state.SkipWithError(why.substr(0, 200).c_str());
      break;
    }
  }
  state.counters["depth"] = static_cast<double>(config.depth);
  state.counters["peak_MB"] = peak;
}

// ---- the summary ------------------------------------------------------------

struct Figure {
  double value = 0;
  std::string mark;  // why there is no value ("-": not run in this run)
};

Figure TimeOf(const SummaryReporter& reporter, const Config& config) {
  if (const auto* run = reporter.find(config.Family(), config.depth)) return {run->ms, ""};
  auto peak = Peaks().find(config.Key());
  if (peak == Peaks().end()) return {0, "-"};
  if (peak->second == bench::kPeakPastTheTimeCap) return {0, ">" + std::to_string(time_cap_seconds) + "s"};
  if (peak->second == bench::kPeakPastTheCap) return {0, ">mem"};
  if (peak->second == kPeakNotRun) return {0, "skip"};
  return {0, "fail"};
}

Figure PeakOf(const Config& config) {
  auto peak = Peaks().find(config.Key());
  if (peak == Peaks().end()) return {0, "-"};
  if (peak->second >= 0) return {peak->second, ""};
  if (peak->second == bench::kPeakPastTheTimeCap) return {0, ">" + std::to_string(time_cap_seconds) + "s"};
  if (peak->second == bench::kPeakPastTheCap) return {0, ">" + std::to_string(bench::kPeakCapMb)};
  if (peak->second == kPeakNotRun) return {0, "skip"};
  return {0, "fail"};
}

Figure Ratio(const Figure& nest, const Figure& sequence) {
  if (!nest.mark.empty()) return {0, nest.mark};
  if (!sequence.mark.empty()) return {0, sequence.mark};
  return {nest.value / sequence.value, ""};
}

void Print(const Figure& figure, int width, const char* format) {
  if (figure.mark.empty()) {
    std::printf(format, width, figure.value);
  } else {
    std::printf(" %*s", width, figure.mark.c_str());
  }
}

// Per shape, leaf and depth: processor times and peaks of the sequence and
// the nest and their ratios; then per shape and leaf how the ratios grew
// from the shallowest to the deepest depth (to the deepest the nest reached
// under the caps, named, when that is not the last).
void PrintSummary(const SummaryReporter& reporter) {
  std::printf("\n%-16s %-17s %5s |%10s %10s %9s |%8s %8s %9s\n", "shape", "leaf", "depth", "seq ms", "nest ms",
              "nest/seq", "seq MB", "nest MB", "nest/seq");
  struct Growth {
    Figure time, memory;
    int64_t to = 0;
    bool capped = false;  // a deeper nest went over a cap
  };
  std::vector<std::tuple<Shape, Leaf, Growth>> growths;
  for (Shape shape : kShapes) {
    for (Leaf leaf : kLeaves) {
      Figure first_time{0, "-"}, first_memory{0, "-"};
      Growth growth{{0, "-"}, {0, "-"}};
      bool any = false;
      for (int64_t depth : kDepths) {
        const Config sequence{Arrangement::kSequence, shape, leaf, depth};
        const Config nest{Arrangement::kNested, shape, leaf, depth};
        const Figure sequence_ms = TimeOf(reporter, sequence), nest_ms = TimeOf(reporter, nest);
        const Figure sequence_mb = PeakOf(sequence), nest_mb = PeakOf(nest);
        if (sequence_ms.mark == "-" && nest_ms.mark == "-") continue;
        any = true;
        growth.capped |= !nest_ms.mark.empty() && nest_ms.mark != "-" && nest_ms.mark != "fail";
        const Figure time = Ratio(nest_ms, sequence_ms), memory = Ratio(nest_mb, sequence_mb);
        std::printf("%-16s %-17s %5lld |", std::string(NameOf(shape)).c_str(), std::string(NameOf(leaf)).c_str(),
                    static_cast<long long>(depth));
        Print(sequence_ms, 10, " %*.1f");
        Print(nest_ms, 10, " %*.1f");
        Print(time, 9, " %*.2f");
        std::printf(" |");
        Print(sequence_mb, 8, " %*.1f");
        Print(nest_mb, 8, " %*.1f");
        Print(memory, 9, " %*.2f");
        std::printf("\n");
        if (depth == kDepths[0]) {
          first_time = time;
          first_memory = memory;
        } else if (time.mark.empty() && first_time.mark.empty()) {
          growth.time = {time.value / first_time.value, ""};
          growth.memory = memory.mark.empty() && first_memory.mark.empty()
                              ? Figure{memory.value / first_memory.value, ""}
                              : Figure{0, memory.mark.empty() ? first_memory.mark : memory.mark};
          growth.to = depth;
        }
      }
      if (any) growths.emplace_back(shape, leaf, growth);
    }
  }
  const int64_t deepest = kDepths[std::size(kDepths) - 1];
  std::printf("\nnest/seq at depth %lld over nest/seq at depth %lld (target: at most 2)\n",
              static_cast<long long>(deepest), static_cast<long long>(kDepths[0]));
  std::printf("%-16s %-17s %8s %8s  %s\n", "shape", "leaf", "time", "memory", "");
  for (const auto& [shape, leaf, growth] : growths) {
    std::printf("%-16s %-17s", std::string(NameOf(shape)).c_str(), std::string(NameOf(leaf)).c_str());
    Print(growth.time, 8, " %*.2f");
    Print(growth.memory, 8, " %*.2f");
    if (growth.to != 0 && growth.to != deepest) {
      std::printf("  only to depth %lld%s", static_cast<long long>(growth.to),
                  growth.capped ? ": deeper nests went over a cap" : "");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config{};
  if (argc == 2 && ParsePeakFlag(argv[1], config)) return MeasureInThisProcess(config);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    unsigned seconds = 0;
    if (std::sscanf(argv[i], "--cap_seconds=%u", &seconds) == 1 && seconds > 0) {
      time_cap_seconds = seconds;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (Shape shape : kShapes) {
    for (Leaf leaf : kLeaves) {
      for (Arrangement arrangement : kArrangements) {
        const std::string name = Config{arrangement, shape, leaf, 0}.Family();
        auto* family = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State& state) { BM_Compile(state, arrangement, shape, leaf); });
        for (int64_t depth : kDepths) family->Arg(depth);
        family->Unit(benchmark::kMillisecond);
      }
    }
  }
  SummaryReporter reporter("depth");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
