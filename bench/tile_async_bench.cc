// Emission of asynchronous tile copies does not grow with the tile: a
// copy_async of 8 and of 4096 elements per side (a TMA load into shared
// memory, whose views are lazy closures, and a cp.async whose destination
// start is read from memory, whose views are tables filled by a loop) is
// compiled through the loaded library as a host calls the compile export.
// The 8-element copy of each form is the baseline of its 4096-element one,
// measured in the same run; the counter "source_bytes" is the size of the
// generated module. The summary prints the time and size ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kExtents[] = {8, 4096};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t v) { return build::IntImm("int32", v); }

Any Buffer(std::string_view name, std::string_view scope, int64_t extent, std::string_view dtype = "float32") {
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType(dtype)},
                                             {"scope", Any::Str(scope)},
                                             {"shape", build::Array({I32(extent)})},
                                             {"strides", build::Array({})},
                                             {"elem_offset", I32(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", Any()},
                                             {"allocated_addr", build::Array({})}});
  return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}

Any Region(const Any& buffer, int64_t extent, Any min) {
  return build::Node("ir.TensorRegion",
                     {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                      {"buffer", buffer},
                      {"region", build::Array({build::Node("ir.Range", {{"min", min}, {"extent", I32(extent)}})})}});
}

Any Call(std::vector<Any> args, int64_t scope, std::vector<std::pair<Any, Any>> config, Any dispatch) {
  return build::Node("vura.TilePrimitiveCall",
                     {{"op", ffi_host::CallGlobal("ir.GetOp", {Any::Str("vura.tile.copy_async")})},
                      {"args", build::Array(std::move(args))},
                      {"workspace", build::Array({})},
                      {"config", build::Map(std::move(config))},
                      {"dispatch", dispatch},
                      {"exec_scope", build::Node("vura.ExecScope", {{"kind", Any::Int(scope)}})}});
}

Any Alloc(const Any& buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

// A TMA load of `extent` float32 elements (lazy views).
Any TmaKernel(int64_t extent) {
  Any g = Buffer("G", "global", extent);
  Any s = Buffer("S", "shared", extent);
  Any bar = Buffer("BAR", "shared", 1, "uint64");
  Any mbar = build::Call("vura.address_of", {build::TensorLoad(bar, {I32(0)})}, build::PrimType("handle"));
  Any call = Call({Region(s, extent, I32(0)), Region(g, extent, I32(0))}, 6, {{Any::Str("mbar"), mbar}}, Any::Str("tma"));
  return build::PrimFunc({g}, build::Seq({Alloc(s), Alloc(bar), call}));
}

// A cp.async whose source start is read from memory (table views).
Any TableKernel(int64_t extent) {
  Any g = Buffer("G", "global", 2 * extent);
  Any n = Buffer("N", "global", 1, "int32");
  Any s = Buffer("S", "shared", extent);
  Any call = Call({Region(s, extent, I32(0)), Region(g, extent, build::TensorLoad(n, {I32(0)}))}, 5, {}, Any());
  return build::PrimFunc({g, n}, build::Seq({Alloc(s), call}));
}

void Compile(benchmark::State& state, Any (*kernel)(int64_t)) {
  const int64_t extent = state.range(0);
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                          {Any::Str("analysis_capable"), Any::Bool(false)}});
  Any k = kernel(extent);
  size_t bytes = 0;
  for (auto _ : state) {
    e2e::Outcome out = Frontend().Call("talvex_compile_module", {build::Array({k}), e2e::EmptySchema(), flags});
    if (out.rc != 0) {
      state.SkipWithError((out.kind() + ": " + out.message()).c_str());
      return;
    }
    Any source = e2e::Item(e2e::Entry(out.result, "value"), 3);
    if (source.is_none()) {
      state.SkipWithError("no module source");
      return;
    }
    bytes = source.as_str().size();
  }
  state.counters["source_bytes"] = static_cast<double>(bytes);
}

void BM_TmaLazyViews(benchmark::State& state) { Compile(state, TmaKernel); }
void BM_CpAsyncTableViews(benchmark::State& state) { Compile(state, TableKernel); }

void Extents(benchmark::internal::Benchmark* b) {
  for (int64_t extent : kExtents) b->Arg(extent);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TmaLazyViews)->Apply(Extents);
BENCHMARK(BM_CpAsyncTableViews)->Apply(Extents);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("source_bytes");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-24s %12s %12s\n", "4096 against 8", "time", "source");
  for (const char* name : {"BM_TmaLazyViews", "BM_CpAsyncTableViews"}) {
    const SummaryReporter::Figures* small = reporter.find(name, kExtents[0]);
    const SummaryReporter::Figures* large = reporter.find(name, kExtents[1]);
    if (small == nullptr || large == nullptr) continue;
    std::printf("%-24s %11.2fx %11.2fx\n", name, large->ms / small->ms, large->count / small->count);
  }
  benchmark::Shutdown();
  return 0;
}
