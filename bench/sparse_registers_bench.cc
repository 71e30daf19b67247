// The sparse decompression at its largest lane count (64 data, 16 metadata
// and 32 compressed registers, 112 in all) compiled through the loaded
// library as a host calls the compile export, beside a baseline in the same
// run: a kernel that moves the same 112 registers one by one, which writes
// a comparable module without the pairwise proof that the registers do not
// share storage. The difference is the cost of placing each register once
// and comparing its 6216 pairs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int64_t kData = 64, kMetadata = 16, kCompressed = 32;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Void(std::string_view callee, std::vector<Any> args) {
  return build::Evaluate(build::Call(callee, std::move(args), build::PrimType("void")));
}

// Registers r[0..112) of one global buffer.
struct Kernels {
  Any sparse, moves, schema, flags;
  Kernels() {
    Frontend();
    Any r = build::BufferVar("r", "uint32", {build::IntImm("int32", kData + kMetadata + kCompressed)}, "global");
    std::vector<Any> lanes, moves_body;
    for (int64_t i = 0; i < kData + kMetadata + kCompressed; ++i) {
      Any element = build::TensorLoad(r, {build::IntImm("int32", i)});
      lanes.push_back(element);
      moves_body.push_back(Void("vura.ptx.mov", {element, element, build::StringImm("b32")}));
    }
    for (std::string_view slot : {"b16", "b2", "sp::2:4", "x1"}) lanes.push_back(build::StringImm(slot));
    sparse = build::Array({e2e::Kernel({r}, build::Seq({Void("vura.ptx.spdecompress_x64", lanes)}))});
    moves = build::Array({e2e::Kernel({r}, build::Seq(moves_body))});
    schema = e2e::EmptySchema();
    flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                        {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  }
};

const Kernels& Inputs() {
  static const Kernels kernels;
  return kernels;
}

void Compile(benchmark::State& state, const Any& kernels) {
  for (auto _ : state) {
    e2e::Outcome out = Frontend().Call("talvex_compile_module", {kernels, Inputs().schema, Inputs().flags});
    if (out.rc != 0 || !e2e::Entry(out.result, "error").is_none()) {
      state.SkipWithError("compile failed");
      return;
    }
    benchmark::DoNotOptimize(out.result);
  }
}

void BM_BaselineRegisterMoves(benchmark::State& state) { Compile(state, Inputs().moves); }
void BM_SparseDecompression(benchmark::State& state) { Compile(state, Inputs().sparse); }

BENCHMARK(BM_BaselineRegisterMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseDecompression)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
