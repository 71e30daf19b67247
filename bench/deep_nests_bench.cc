// Analysis and compilation of kernels nested 1k, 10k and 100k levels deep,
// through the loaded library as a host calls them: a nest of `for` loops
// beside a nest of `if`s of the same depth, each against a plain walk of
// the same kernel measured in the same run.
//
// Peak memory is per process, so each export is also run once per shape and
// depth in a fresh process of this program (started with --peak=...), which
// builds the kernel, calls the export and reports its peak resident set;
// the "peak_MB" counter and the summary show it beside the time. The summary
// gives per shape and depth each export's processor time, its multiple of
// the walk, the exponent of its time against the previous depth (1 is
// linear) and that peak.
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/testhost/deep_ir.h"
#include "peak_memory.h"
#include "plain_walk.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kDepths[] = {1000, 10000, 100000};
enum Shape : int64_t { kLoops, kIfs };
constexpr const char* kShapeNames[] = {"loops", "ifs"};
enum Export : int64_t { kAnalyze, kCompile };
constexpr const char* kExportNames[] = {"analyze", "compile"};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Kernel(Shape shape, int64_t depth) {
  Any x = build::Var("x", "int32");
  Any body = shape == kLoops ? deep_ir::Loops(x, depth) : deep_ir::Conditionals(x, x, depth);
  return build::Array({build::PrimFunc({x}, body)});
}

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

// The export's outcome; false (with the error printed) when it failed.
bool Call(Export which, const Any& kernels) {
  Any schema = Schema();
  e2e::Outcome out;
  if (which == kAnalyze) {
    out = Frontend().Call("talvex_analyze_module", {kernels, schema});
  } else {
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
    out = Frontend().Call("talvex_compile_module", {kernels, schema, flags});
  }
  if (out.rc != 0) std::fprintf(stderr, "%s: %s\n", out.kind().c_str(), out.message().c_str());
  return out.rc == 0;
}

// ---- one export in a process of its own --------------------------------

// The child: builds the kernel and calls the export once.
int MeasureInThisProcess(Shape shape, int64_t depth, Export which) {
  bench::WatchResidentSet();
  Frontend();
  Any kernels = Kernel(shape, depth);
  return bench::ReportPeak(Call(which, kernels));
}

// The peaks measured so far, by shape, depth and export.
std::map<std::tuple<int64_t, int64_t, int64_t>, double>& Peaks() {
  static std::map<std::tuple<int64_t, int64_t, int64_t>, double> peaks;
  return peaks;
}

// The peak in MB of a process that ran the export once (measured once per
// run), or bench::kPeakFailed or bench::kPeakPastTheCap.
double MeasureInChild(Shape shape, int64_t depth, Export which) {
  auto found = Peaks().find({shape, depth, which});
  if (found != Peaks().end()) return found->second;
  const std::string flag = "--peak=" + std::string(kShapeNames[shape]) + "," + std::to_string(depth) + "," +
                           kExportNames[which];
  return Peaks()[{shape, depth, which}] = bench::PeakOfChild(flag);
}

// ---- the benchmarks -------------------------------------------------------

struct Input {
  Any kernels;
  Any kernel;
};

const Input& InputOf(Shape shape, int64_t depth) {
  static std::map<std::pair<int64_t, int64_t>, Input> inputs;
  auto found = inputs.find({shape, depth});
  if (found != inputs.end()) return found->second;
  Frontend();
  Input& in = inputs[{shape, depth}];
  in.kernels = Kernel(shape, depth);
  in.kernel = Any::FromView(ffi_host::ArrayAt(in.kernels.as_obj(), 0));
  return in;
}

// The plain walk: objects by their reflected fields (fields flagged 0x8
// left out), arrays element by element; with a stack of its own, since the
// kernels are 100k levels deep. The number of objects met.
int64_t PlainWalk(const Any& root) {
  int64_t nodes = 0;
  std::vector<Any> pending = {root};
  while (!pending.empty()) {
    const Any value = std::move(pending.back());
    pending.pop_back();
    if (value.raw().type_index < kTVMFFIStaticObjectBegin) continue;
    ++nodes;
    bench::ForEachChild(value.raw(), [&](const TVMFFIAny& child) { pending.push_back(Any::FromView(child)); });
  }
  return nodes;
}

template <Shape shape>
void BM_PlainWalk(benchmark::State& state) {
  const Input& in = InputOf(shape, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PlainWalk(in.kernel));
  state.counters["depth"] = static_cast<double>(state.range(0));
}

template <Shape shape, Export which>
void BM_Export(benchmark::State& state) {
  const int64_t depth = state.range(0);
  // Measured first: a call past the cap is not repeated in this process.
  const double peak = MeasureInChild(shape, depth, which);
  if (peak < 0) {
    state.SkipWithError(peak == bench::kPeakPastTheCap ? "past the memory cap in a process of its own" : "the export failed");
    return;
  }
  const Input& in = InputOf(shape, depth);
  for (auto _ : state) {
    if (!Call(which, in.kernels)) state.SkipWithError("the export failed");
  }
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["peak_MB"] = peak;
}

void Depths(benchmark::internal::Benchmark* b) {
  for (int64_t depth : kDepths) b->Arg(depth);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainWalk<kLoops>)->Apply(Depths);
BENCHMARK(BM_Export<kLoops, kAnalyze>)->Apply(Depths);
BENCHMARK(BM_Export<kLoops, kCompile>)->Apply(Depths);
BENCHMARK(BM_PlainWalk<kIfs>)->Apply(Depths);
BENCHMARK(BM_Export<kIfs, kAnalyze>)->Apply(Depths);
BENCHMARK(BM_Export<kIfs, kCompile>)->Apply(Depths);

// --peak=<loops|ifs>,<depth>,<analyze|compile>
bool ParsePeakFlag(const char* arg, Shape& shape, int64_t& depth, Export& which) {
  char shape_name[16] = {};
  char export_name[16] = {};
  long long parsed = 0;
  if (std::sscanf(arg, "--peak=%15[a-z],%lld,%15[a-z]", shape_name, &parsed, export_name) != 3) return false;
  shape = std::strcmp(shape_name, "ifs") == 0 ? kIfs : kLoops;
  which = std::strcmp(export_name, "compile") == 0 ? kCompile : kAnalyze;
  depth = parsed;
  return true;
}

// Per shape and depth: the walk, then each export's processor time, its
// multiple of the walk, its exponent against the previous depth (1 is
// linear) and the peak resident set of a process that ran it once.
void PrintSummary(const SummaryReporter& reporter) {
  const std::string walks[] = {"BM_PlainWalk<kLoops>", "BM_PlainWalk<kIfs>"};
  const std::string exports[2][2] = {{"BM_Export<kLoops, kAnalyze>", "BM_Export<kLoops, kCompile>"},
                                     {"BM_Export<kIfs, kAnalyze>", "BM_Export<kIfs, kCompile>"}};
  std::printf("\n%-6s %7s %9s |%10s %8s %6s %8s |%10s %8s %6s %8s\n", "shape", "depth", "walk ms", "analyze ms",
              "x walk", "exp", "peak MB", "compile ms", "x walk", "exp", "peak MB");
  for (Shape shape : {kLoops, kIfs}) {
    for (size_t d = 0; d < std::size(kDepths); ++d) {
      const int64_t depth = kDepths[d];
      const auto* walk = reporter.find(walks[shape], depth);
      std::printf("%-6s %7lld", kShapeNames[shape], static_cast<long long>(depth));
      if (walk != nullptr) {
        std::printf(" %9.1f", walk->ms);
      } else {
        std::printf(" %9s", "-");
      }
      for (Export which : {kAnalyze, kCompile}) {
        const auto* run = reporter.find(exports[shape][which], depth);
        const auto* smaller = d > 0 ? reporter.find(exports[shape][which], kDepths[d - 1]) : nullptr;
        if (run != nullptr && walk != nullptr) {
          std::printf(" |%10.1f %8.1f", run->ms, run->ms / walk->ms);
        } else {
          std::printf(" |%10s %8s", "-", "-");
        }
        if (smaller != nullptr && run != nullptr) {
          std::printf(" %6.2f", std::log(run->ms / smaller->ms) / std::log(double(depth) / double(kDepths[d - 1])));
        } else {
          std::printf(" %6s", "-");
        }
        auto peak = Peaks().find({shape, depth, which});
        if (peak == Peaks().end() || peak->second == bench::kPeakFailed) {
          std::printf(" %8s", "-");
        } else if (peak->second == bench::kPeakPastTheCap) {
          std::printf("  >%6ld", bench::kPeakCapMb);
        } else {
          std::printf(" %8.0f", peak->second);
        }
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  int64_t depth;
  Export which;
  if (argc == 2 && ParsePeakFlag(argv[1], shape, depth, which)) return MeasureInThisProcess(shape, depth, which);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("depth");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
