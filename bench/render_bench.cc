// Compiling kernels that render end to end, through the loaded library as a
// host calls the compile export, at 1k, 10k and 100k statements, beside a
// baseline measured in the same run: the host writing the same kernel as a
// JSON graph text (one linear walk that writes text of about the module's
// size), and the analysis alone, so that the rest of the compile is the
// rendering. The summary gives the time per statement, the scaling exponent
// fitted from 1k to 100k statements (1 is linear) and the compile against
// the baseline at each size.
//
// The kernel: under a launch of one warp, loops of eight bindings
// `v = threadIdx.x * k + n`, one fresh literal per statement, each loop
// followed by an assertion on the scalar `ok`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kStatementsPerLoop = 8;
constexpr int64_t kSizes[] = {1000, 10000, 100000};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Kernel(int64_t statements) {
  Any n = build::Var("n", "int32"), ok = build::Var("ok", "bool");
  Any tid = build::Var("threadIdx.x", "int32");
  Any trap = build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {ok}, build::PrimType("void")));
  std::vector<Any> loops;
  for (int64_t l = 0; l < statements / (kStatementsPerLoop + 1); ++l) {
    Any i = build::Var("i", "int32");
    std::vector<Any> body;
    for (int64_t s = 0; s < kStatementsPerLoop; ++s) {
      Any scaled = build::Binary("prim.Mul", tid, build::IntImm("int32", l * kStatementsPerLoop + s));
      body.push_back(build::Bind(build::Var("v", "int32"), build::Binary("prim.Add", scaled, n)));
    }
    loops.push_back(build::For(i, build::IntImm("int32", 0), build::IntImm("int32", 1), build::Seq(body)));
    loops.push_back(trap);
  }
  Any iter = build::Node("vura.IterVar", {{"var", tid}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("threadIdx.x")}});
  Any launch = build::Node("vura.AttrStmt", {{"node", iter},
                                             {"attr_key", Any::Str("thread_extent")},
                                             {"value", build::IntImm("int32", 32)},
                                             {"body", build::Seq(loops)}});
  return build::PrimFunc({n, ok}, launch);
}

struct Input {
  Any kernel;
  Any kernels;
  Any schema;
  Any flags;
};

const Input& InputOf(int64_t statements) {
  static std::map<int64_t, Input> inputs;
  auto found = inputs.find(statements);
  if (found != inputs.end()) return found->second;
  Frontend();
  Input& in = inputs[statements];
  in.kernel = Kernel(statements);
  in.kernels = build::Array({in.kernel});
  in.schema = build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                          {Any::Str("vector_dtype_abis"), build::Map({})}});
  in.flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                         {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  return in;
}

void BM_HostJsonGraphText(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ffi_host::CallGlobal("ffi.ToJSONGraphString", {in.kernel, Any()}));
  state.counters["statements"] = static_cast<double>(state.range(0));
}

// The analysis alone (everything compile does before rendering).
void BM_AnalyzeModule(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) {
    if (Frontend().Call("talvex_analyze_module", {in.kernels, in.schema}).rc != 0) {
      state.SkipWithError("analysis failed");
      break;
    }
  }
  state.counters["statements"] = static_cast<double>(state.range(0));
}

void BM_CompileRendered(benchmark::State& state) {
  const Input& in = InputOf(state.range(0));
  for (auto _ : state) {
    e2e::Outcome out = Frontend().Call("talvex_compile_module", {in.kernels, in.schema, in.flags});
    Any value = out.rc == 0 ? e2e::Entry(out.result, "value") : Any();
    if (out.rc != 0 || ffi_host::ArrayAt(value.as_obj(), 3).type_index < kTVMFFIStaticObjectBegin) {
      state.SkipWithError("the kernel did not render");
      break;
    }
  }
  state.counters["statements"] = static_cast<double>(state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HostJsonGraphText)->Apply(Sizes);
BENCHMARK(BM_AnalyzeModule)->Apply(Sizes);
BENCHMARK(BM_CompileRendered)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("statements");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int64_t smallest = kSizes[0], largest = kSizes[std::size(kSizes) - 1];
  std::printf("\n%-22s", "us per statement");
  for (int64_t size : kSizes) std::printf(" %10lld", static_cast<long long>(size));
  std::printf("   exponent\n");
  for (const auto& [label, name] : {std::pair{"baseline (JSON text)", "BM_HostJsonGraphText"},
                                    std::pair{"analyze_module", "BM_AnalyzeModule"},
                                    std::pair{"compile_module", "BM_CompileRendered"}}) {
    std::printf("%-22s", label);
    for (int64_t size : kSizes) {
      const SummaryReporter::Figures* t = reporter.find(name, size);
      if (t != nullptr) {
        std::printf(" %10.3f", t->ms * 1e3 / static_cast<double>(size));
      } else {
        std::printf(" %10s", "-");
      }
    }
    const SummaryReporter::Figures* small = reporter.find(name, smallest);
    const SummaryReporter::Figures* large = reporter.find(name, largest);
    if (small != nullptr && large != nullptr) {
      std::printf("   %8.2f", std::log(large->ms / small->ms) / std::log(large->count / small->count));
    }
    std::printf("\n");
  }
  std::printf("%-22s", "compile / baseline");
  for (int64_t size : kSizes) {
    const SummaryReporter::Figures* c = reporter.find("BM_CompileRendered", size);
    const SummaryReporter::Figures* b = reporter.find("BM_HostJsonGraphText", size);
    if (c != nullptr && b != nullptr) {
      std::printf(" %9.1fx", c->ms / b->ms);
    } else {
      std::printf(" %10s", "-");
    }
  }
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
