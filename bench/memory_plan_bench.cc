// The cost of the memory plan with the Bind definitions per statement,
// against the plain walks that list the same body's statements and nodes.
// Steady nanoseconds per statement across kernel sizes mean the analysis
// grows linearly with the kernel.
//
// The kernel, built through the test host: a shared pool, then blocks of
// loops nested eight deep; every level binds a variable, stores it into a
// one-element register buffer and declares a view of the pool, so stores
// sit at every depth of the nest (what telling guarded stores apart walks)
// and every view is inspected and bounds-checked against the pool.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host_node.h"
#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/ir_queries.h"
#include "frontend/schema.h"
#include "tvm/vura/prim_func.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using bench::Arr;
using bench::Buffer;
using bench::Int;
using bench::Node;
using bench::Type;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
namespace analyze = frontend::analyze;

constexpr int kDepth = 8;

Any Var(const std::string& name) { return Node("ir.Var", {{"ty", Type("int32")}, {"name", Any(name)}}); }


Any DataOf(const Any& buffer) {
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  return Node("ir.Call", {{"ty", Node("ir.PointerType", {{"element_type", Type("float32")}, {"storage_scope", Any("")}})},
                          {"op", get_op(Any("vura.buffer_data"))},
                          {"args", Arr({buffer})},
                          {"type_list", Arr({})}});
}

struct Kernel {
  tvm::vura::stmt::PrimFunc func;
  tvm_ffi::Array statements;
  tvm_ffi::Array nodes;
};

Kernel Build(int64_t blocks) {
  TalvexTestHostInit();
  Any pool = Buffer("pool", "uint8", 0, "shared.dyn");
  std::vector<Any> top{Node("vura.AllocBuffer", {{"buffer", pool}, {"annotations", Any(tvm_ffi::Map())}})};
  int64_t id = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    Any body = Node("vura.Evaluate", {{"value", Int(0)}});
    for (int d = 0; d < kDepth; ++d, ++id) {
      const std::string n = std::to_string(id);
      Any v = Var("v" + n), i = Var("i" + n);
      Any reg = Buffer("r" + n, "int32", 1, "local");
      Any view = Buffer("s" + n, "float32", 4 + id % 8, "shared.dyn");
      Any level = Node("vura.SeqStmt", {{"stmts", Arr({Node("vura.Bind", {{"var", v}, {"value", Int(id)}}),
                                                       Node("vura.BufferStore", {{"buffer", reg}, {"value", v}, {"indices", Arr({Int(0)})}}),
                                                       Node("vura.DeclBuffer", {{"buffer", view}, {"data", DataOf(pool)}}),
                                                       body})}});
      body = Node("vura.For", {{"loop_var", i}, {"min", Int(0)}, {"extent", Int(4)}, {"kind", Any(int64_t{0})},
                               {"body", level}, {"annotations", Any(tvm_ffi::Map())}, {"thread_binding", Any()}});
    }
    top.push_back(body);
  }
  static tvm_ffi::GlobalFunction missing_type("ir.TypeMissing");
  Any func = Node("vura.PrimFunc", {{"ty", missing_type()},
                                    {"return_type", Node("ir.TupleType", {{"fields", Arr({})}})},
                                    {"attrs", Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
                                    {"params", Arr({})},
                                    {"body", Node("vura.SeqStmt", {{"stmts", Arr(std::move(top))}})}});
  auto f = func.as<tvm::vura::stmt::PrimFunc>();
  const tvm::vura::Stmt root = *f->body.value();
  return Kernel{f, frontend::walk_statements(root), frontend::post_order_nodes(root)};
}


void Report(benchmark::State& state, const Kernel& k) {
  state.counters["per_statement"] = benchmark::Counter(
      static_cast<double>(k.statements.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["statements"] = static_cast<double>(k.statements.size());
}

// The baseline: listing the body's statements and nodes.
void BM_PlainWalks(benchmark::State& state) {
  Kernel k = Build(state.range(0));
  const tvm::vura::Stmt root = *k.func->body.value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frontend::walk_statements(root));
    benchmark::DoNotOptimize(frontend::post_order_nodes(root));
  }
  Report(state, k);
}

// A fresh context each time, so every view is inspected again.
void BM_MemoryPlanAndBindings(benchmark::State& state) {
  Kernel k = Build(state.range(0));
  for (auto _ : state) {
    analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
    analyze::BufferBindings bindings = analyze::BufferBindings::build(k.statements);
    analyze::Result<analyze::MemoryPlan> plan =
        analyze::build_memory_plan(ctx, k.func, k.statements, k.nodes, bindings);
    if (!plan.ok()) state.SkipWithError("the kernel has no memory plan");
    benchmark::DoNotOptimize(analyze::ExpressionBindings::build(ctx.analyzer, k.statements, bindings));
  }
  Report(state, k);
}

BENCHMARK(BM_PlainWalks)->Arg(25)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPlanAndBindings)->Arg(25)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
