// The cost of the pointer-target analysis per statement, against the plain
// post-order walk of the same body. Steady nanoseconds per statement across
// kernel sizes mean the analysis grows linearly with the kernel.
//
// The kernel, built through the test host: a chain of Bind definitions, each
// pointer the one before moved by 8 bytes, starting at a buffer parameter's
// data, and every pointer of the chain stored into one shared slot. Each
// definition refers to the one before, so an analysis that evaluated every
// stored pointer from scratch would take time quadratic in the chain.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host_node.h"
#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/pointer_targets.h"
#include "frontend/ir_queries.h"
#include "frontend/schema.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using bench::Arr;
using bench::Buffer;
using bench::Int;
using bench::Node;
using bench::Type;
using tvm_ffi::Any;
namespace analyze = frontend::analyze;



struct Kernel {
  tvm::vura::stmt::PrimFunc func;
  int64_t statements;
};

Kernel Build(int64_t links) {
  TalvexTestHostInit();
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  Any a = Buffer("A", "float32", 64, "global");
  Any slot = Buffer("S", "uint64", 1, "shared");
  Any pointer = Node("ir.Call", {{"ty", Type("uint64")},
                                 {"op", get_op(Any("vura.buffer_data"))},
                                 {"args", Arr({a})},
                                 {"type_list", Arr({})}});
  std::vector<Any> stmts{Node("vura.AllocBuffer", {{"buffer", slot}, {"annotations", Any(tvm_ffi::Map())}})};
  for (int64_t i = 0; i < links; ++i) {
    Any p = Node("ir.Var", {{"ty", Type("uint64")}, {"name", Any("p" + std::to_string(i))}});
    stmts.push_back(Node("vura.Bind", {{"var", p}, {"value", pointer}}));
    stmts.push_back(Node("vura.BufferStore", {{"buffer", slot}, {"value", p}, {"indices", Arr({Int(0)})}}));
    pointer = Node("prim.Add", {{"ty", Type("uint64")}, {"lhs", p}, {"rhs", Int(8, "uint64")}});
  }
  static tvm_ffi::GlobalFunction missing_type("ir.TypeMissing");
  Any func = Node("vura.PrimFunc", {{"ty", missing_type()},
                                    {"return_type", Node("ir.TupleType", {{"fields", Arr({})}})},
                                    {"attrs", Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
                                    {"params", Arr({a})},
                                    {"body", Node("vura.SeqStmt", {{"stmts", Arr(std::move(stmts))}})}});
  return Kernel{func.as<tvm::vura::stmt::PrimFunc>(), 2 * links + 1};
}


void Report(benchmark::State& state, const Kernel& k) {
  state.counters["per_statement"] = benchmark::Counter(
      static_cast<double>(k.statements), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The baseline: numbering the body's nodes.
void BM_PlainPostOrderWalk(benchmark::State& state) {
  Kernel k = Build(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(frontend::post_order_nodes(*k.func->body.value()));
  Report(state, k);
}

void BM_PointerTargets(benchmark::State& state) {
  Kernel k = Build(state.range(0));
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  analyze::KernelPlan plan = analyze::value_or_raise(analyze::analyze_primfunc(ctx, k.func));
  if (!plan.memory) state.SkipWithError("the kernel has no memory plan");
  for (auto _ : state) {
    analyze::PointerTargets targets = analyze::value_or_raise(analyze::PointerTargets::new_(ctx, plan));
    benchmark::DoNotOptimize(targets);
  }
  Report(state, k);
}

BENCHMARK(BM_PlainPostOrderWalk)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerTargets)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (TalvexTestHostInit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
