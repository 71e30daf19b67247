// The cost of the test host's analyzer queries as an analyzer learns more:
// the analyzer learns each binding once and a query reads only the facts
// about what it mentions, so the cost should stay level as the bindings
// grow. Half of the loop variables have symbolic extents, which add linear
// facts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

Any Lit(int64_t v) { return b::IntImm("int32", v); }
Any Bin(const char* key, const Any& lhs, const Any& rhs) { return b::Binary(key, lhs, rhs); }

struct Kernel {
  Any analyzer;
  std::vector<Any> loop_vars;
  std::vector<Any> extents;
};

Kernel Bound(int64_t bindings) {
  TalvexTestHostInit();
  Kernel k{CallGlobal("sym.Analyzer", std::span<const Any>()), {}, {}};
  for (int64_t i = 0; i < bindings; ++i) {
    Any v = b::Var("i" + std::to_string(i), "int32");
    Any extent = i % 2 == 1 ? b::Var("n" + std::to_string(i), "int32") : Lit(16 + i);
    CallGlobal("sym.AnalyzerBind", {k.analyzer, v, b::Node("ir.Range", {{"min", Lit(0)}, {"extent", extent}})});
    k.loop_vars.push_back(v);
    k.extents.push_back(extent);
  }
  return k;
}

// floordiv(x*8 + y, 4)*4 + floormod(x*8 + y, 4), which is x*8 + y.
void BM_Simplify(benchmark::State& state) {
  Kernel k = Bound(state.range(0));
  size_t n = k.loop_vars.size();
  size_t q = 0;
  for (auto _ : state) {
    Any x = k.loop_vars[q % n], y = k.loop_vars[(q + 7) % n];
    Any fused = Bin("prim.Add", Bin("prim.Mul", x, Lit(8)), y);
    Any e = Bin("prim.Add", Bin("prim.Mul", Bin("prim.FloorDiv", fused, Lit(4)), Lit(4)),
                Bin("prim.FloorMod", fused, Lit(4)));
    benchmark::DoNotOptimize(CallGlobal("sym.AnalyzerSimplify", {k.analyzer, e, Any::Int(2)}));
    ++q;
  }
}
BENCHMARK(BM_Simplify)->Arg(10)->Arg(30)->Arg(120);

// i < n for a loop variable over [0, n).
void BM_CanProveFromSymbolicRange(benchmark::State& state) {
  Kernel k = Bound(state.range(0));
  size_t q = 1;
  for (auto _ : state) {
    size_t i = q % k.loop_vars.size() | 1;
    Any cond = Bin("prim.LT", k.loop_vars[i], k.extents[i]);
    benchmark::DoNotOptimize(CallGlobal("sym.AnalyzerCanProve", {k.analyzer, cond, Any::Int(0)}));
    q += 2;
  }
}
BENCHMARK(BM_CanProveFromSymbolicRange)->Arg(10)->Arg(30)->Arg(120);

}  // namespace

BENCHMARK_MAIN();
