// The exports as a host calls them (the library loaded with dlopen, each
// export called through its safe-call entry) on generated kernels of 1k, 10k
// and 100k statements, beside baselines measured in the same run:
//   - a plain recursive walk over the same kernel (reflected fields read
//     through their getters, arrays element by element);
//   - nlohmann writing a JSON document of the same size (the text of
//     `semantic_ir_json` parsed once, then dumped).
// The summary gives nodes per second per export and size, the scaling
// exponent fitted from 1k to 100k statements (1 is linear), and each export
// against its baseline at 100k statements. Then, per size whose walk or
// export ran, the peak resident set of a process of its own (this program
// started again with --peak=<statements>,<walk|analyze|compile>) that builds
// the kernel and walks it, analyses it or compiles it once, and each
// export's peak against that of building and walking.
//
// The kernel: e2e::DistinctStoresKernel, `A[i*8+s] = A[i*8+s] * c + A[n]` in
// loops of eight stores, one fresh literal per statement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/store_kernel.h"
#include "peak_memory.h"
#include "plain_walk.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kSizes[] = {1000, 10000, 100000};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Result(const e2e::Outcome& out, benchmark::State* state = nullptr) {
  if (out.rc != 0) {
    std::string message = out.kind() + ": " + out.message();
    if (state != nullptr) state->SkipWithError(message.c_str());
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  return out.result;
}

struct Input {
  Any kernel;
  Any body;
  Any kernels;  // the kernel alone in an array
  int64_t nodes = 0;  // the post-order nodes of the kernel
};

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Result(Frontend().Call("talvex_split_thresholds", {}))}});
}

const Input& InputOf(int64_t statements) {
  static std::map<int64_t, Input> inputs;
  auto found = inputs.find(statements);
  if (found != inputs.end()) return found->second;
  Frontend();
  Input& in = inputs[statements];
  in.kernel = e2e::DistinctStoresKernel(statements);
  in.body = build::Field(in.kernel, "body");
  in.kernels = build::Array({in.kernel});
  Any numbered = Result(Frontend().Call("talvex_post_order_nodes", {in.kernel}));
  in.nodes = ffi_host::ArraySize(numbered.as_obj());
  return in;
}

// ---- the plain recursive walk: objects by their reflected fields (fields
// flagged 0x8 left out), arrays element by element.
void PlainWalk(const TVMFFIAny& value, int64_t& nodes) {
  if (value.type_index < kTVMFFIStaticObjectBegin) return;
  ++nodes;
  bench::ForEachChild(value, [&](const TVMFFIAny& child) { PlainWalk(child, nodes); });
}

void Count(benchmark::State& state, const Input& in) {
  state.counters["nodes"] = static_cast<double>(in.nodes);
}

void BM_PlainWalk(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) {
    int64_t nodes = 0;
    PlainWalk(in.kernel.raw(), nodes);
    benchmark::DoNotOptimize(nodes);
  }
  Count(state, in);
}

void BM_NlohmannDump(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  Any text = Result(Frontend().Call("talvex_semantic_ir_json", {in.kernel, Any::Str("0.21")}));
  const nlohmann::json document = nlohmann::json::parse(text.as_str());
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
  Count(state, in);
}

void BM_PostOrderNodes(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) Result(Frontend().Call("talvex_post_order_nodes", {in.kernel}), &state);
  Count(state, in);
}

void BM_SemanticIrJson(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) Result(Frontend().Call("talvex_semantic_ir_json", {in.kernel, Any::Str("0.21")}), &state);
  Count(state, in);
}

void BM_AnalyzeModule(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  Any schema = Schema();
  for (auto _ : state) Result(Frontend().Call("talvex_analyze_module", {in.kernels, schema}), &state);
  Count(state, in);
}

void BM_CompileModule(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  Any schema = Schema();
  Any flags = Flags();
  for (auto _ : state) Result(Frontend().Call("talvex_compile_module", {in.kernels, schema, flags}), &state);
  Count(state, in);
}

// The host's JSON graph functions on their own (the stand-in's writer and
// reader, which `semantic_ir_json` and talvexc rest on).
void BM_HostToJsonGraph(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) ffi_host::CallGlobal("ffi.ToJSONGraph", {in.kernel, Any()});
  Count(state, in);
}

void BM_HostToJsonGraphString(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) ffi_host::CallGlobal("ffi.ToJSONGraphString", {in.kernel, Any()});
  Count(state, in);
}

void BM_HostFromJsonGraph(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  Any graph = ffi_host::CallGlobal("ffi.ToJSONGraph", {in.kernel, Any()});
  for (auto _ : state) ffi_host::CallGlobal("ffi.FromJSONGraph", {graph});
  Count(state, in);
}

// ---- peak memory, each in a process of its own

enum Work : int { kWalk, kAnalyze, kCompile };
constexpr const char* kWorkNames[] = {"walk", "analyze", "compile"};

// The child: builds the kernel and does the work once.
int MeasureInThisProcess(int64_t statements, Work work) {
  bench::WatchResidentSet();
  Frontend();
  Any kernel = e2e::DistinctStoresKernel(statements);
  bool ok = true;
  if (work == kWalk) {
    int64_t nodes = 0;
    PlainWalk(kernel.raw(), nodes);
    ok = nodes > 0;
  } else if (work == kAnalyze) {
    ok = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), Schema()}).rc == 0;
  } else {
    ok = Frontend().Call("talvex_compile_module", {build::Array({kernel}), Schema(), Flags()}).rc == 0;
  }
  return bench::ReportPeak(ok);
}

// --peak=<statements>,<walk|analyze|compile>
bool ParsePeakFlag(const char* arg, int64_t& statements, Work& work) {
  char name[16] = {};
  long long parsed = 0;
  if (std::sscanf(arg, "--peak=%lld,%15[a-z]", &parsed, name) != 2) return false;
  statements = parsed;
  const std::string_view given(name);
  work = given == "walk" ? kWalk : given == "analyze" ? kAnalyze : kCompile;
  return true;
}

void PrintPeak(double mb) {
  if (mb == bench::kPeakPastTheCap) {
    std::printf("  >%8ld", bench::kPeakCapMb);
  } else if (mb < 0) {
    std::printf(" %10s", "-");
  } else {
    std::printf(" %10.0f", mb);
  }
}

// Per size whose walk or export ran in this run: the peaks in MB and each
// export's against the walk's.
void PrintPeaks(const SummaryReporter& reporter) {
  const char* benchmarks[] = {"BM_PlainWalk", "BM_AnalyzeModule", "BM_CompileModule"};
  std::printf("\n%-10s %10s %10s %10s %10s %10s\n", "peak MB", "build+walk", "analyze", "compile", "analyze/w",
              "compile/w");
  for (int64_t size : kSizes) {
    bool any = false;
    for (const char* name : benchmarks) any = any || reporter.find(name, size) != nullptr;
    if (!any) continue;
    double peaks[3];
    for (Work work : {kWalk, kAnalyze, kCompile}) {
      peaks[work] = bench::PeakOfChild("--peak=" + std::to_string(size) + "," + kWorkNames[work]);
    }
    std::printf("%-10lld", static_cast<long long>(size));
    for (double peak : peaks) PrintPeak(peak);
    for (Work work : {kAnalyze, kCompile}) {
      if (peaks[work] > 0 && peaks[kWalk] > 0) {
        std::printf(" %9.2fx", peaks[work] / peaks[kWalk]);
      } else {
        std::printf(" %10s", "-");
      }
    }
    std::printf("\n");
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainWalk)->Apply(Sizes);
BENCHMARK(BM_NlohmannDump)->Apply(Sizes);
BENCHMARK(BM_PostOrderNodes)->Apply(Sizes);
BENCHMARK(BM_SemanticIrJson)->Apply(Sizes);
BENCHMARK(BM_AnalyzeModule)->Apply(Sizes);
BENCHMARK(BM_CompileModule)->Apply(Sizes);
BENCHMARK(BM_HostToJsonGraph)->Apply(Sizes);
BENCHMARK(BM_HostToJsonGraphString)->Apply(Sizes);
BENCHMARK(BM_HostFromJsonGraph)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  int64_t statements = 0;
  Work work = kWalk;
  if (argc == 2 && ParsePeakFlag(argv[1], statements, work)) return MeasureInThisProcess(statements, work);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("nodes");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Line {
    const char* label;
    const char* name;
    const char* baseline;
  };
  const Line lines[] = {
      {"plain walk", "BM_PlainWalk", nullptr},
      {"nlohmann dump", "BM_NlohmannDump", nullptr},
      {"post_order_nodes", "BM_PostOrderNodes", "BM_PlainWalk"},
      {"semantic_ir_json", "BM_SemanticIrJson", "BM_NlohmannDump"},
      {"analyze_module", "BM_AnalyzeModule", "BM_PlainWalk"},
      {"compile_module", "BM_CompileModule", "BM_PlainWalk"},
      {"host ToJSONGraph", "BM_HostToJsonGraph", "BM_NlohmannDump"},
      {"host ToJSONGraphStr", "BM_HostToJsonGraphString", "BM_NlohmannDump"},
      {"host FromJSONGraph", "BM_HostFromJsonGraph", "BM_NlohmannDump"},
  };
  const int64_t smallest = kSizes[0];
  const int64_t largest = kSizes[std::size(kSizes) - 1];
  std::printf("\n%-20s", "nodes/s (M)");
  for (int64_t size : kSizes) std::printf(" %10lld", static_cast<long long>(size));
  std::printf("   exponent   x baseline at %lld\n", static_cast<long long>(largest));
  for (const Line& line : lines) {
    std::printf("%-20s", line.label);
    for (int64_t size : kSizes) {
      const auto* f = reporter.find(line.name, size);
      if (f != nullptr) {
        std::printf(" %10.3f", f->count / (f->ms * 1e-3) / 1e6);
      } else {
        std::printf(" %10s", "-");
      }
    }
    const auto* small = reporter.find(line.name, smallest);
    const auto* large = reporter.find(line.name, largest);
    if (small != nullptr && large != nullptr) {
      // Time against node count, on a log-log scale.
      std::printf("   %8.2f", std::log(large->ms / small->ms) / std::log(large->count / small->count));
    } else {
      std::printf("   %8s", "-");
    }
    const auto* base = line.baseline != nullptr ? reporter.find(line.baseline, largest) : nullptr;
    if (large != nullptr && base != nullptr) std::printf("   %8.2fx", large->ms / base->ms);
    std::printf("\n");
  }
  PrintPeaks(reporter);
  benchmark::Shutdown();
  return 0;
}
