// The cost of index narrowing against a rewrite of the same body through
// the pass defaults that changes nothing (the walk every pass pays), each
// at several body sizes, so that the time per statement shows whether a
// pass stays linear:
//   - ForceNarrowIndexToInt32 on N stores `A[i + k] = 0` in one int64 loop
//     (every index narrows: the body is rebuilt, twice run);
//   - NarrowDataType on an index that sums K int64 loop variables' uses
//     (`A[i + i + ... + i]`), and on D nested int64 loops whose innermost
//     store sums all D loop variables.
// After the timings it prints the analyzer's bound queries of the planning
// walk beside the expression nodes: one query per signed integer
// expression met. Each query covers the whole subexpression below it, so
// the planning walk's time grows with the sum of the subexpression sizes
// that the host's analyzer examines (quadratic or worse for a long sum in
// the test host), although the number of queries stays linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "pass_bench.h"
#include "passes/legalize/index_narrowing.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using vura::stmt::PrimFunc;

ir::Expr I64(int64_t v) { return ir::IntImm::new_("int64", v); }
ir::Expr F32(double v) { return ir::FloatImm::new_("float32", v); }
ir::Expr Add(const ir::Expr& a, const ir::Expr& b) {
  return tvm::prim::Add::with_span(a, b, std::nullopt);
}

Any Host(const char* name, std::vector<Any> args) {
  std::vector<tvm_ffi::AnyView> views(args.begin(), args.end());
  return tvm_ffi::Function::get_global_required(name).call(views);
}

ir::Var Buffer() {
  return ir::Var::with_optional_type_and_span(
      "A", vura::BufferType::new_("global", "float32", {ir::IntImm::new_("int32", 1 << 20)}),
      std::nullopt);
}

PrimFunc FuncOf(const ir::Var& buffer, vura::Stmt body) {
  return PrimFunc::with_metadata({buffer}, std::move(body), ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::empty(), std::nullopt);
}

vura::Stmt Store(const ir::Var& buffer, const ir::Expr& index) {
  return vura::BufferStore::with_span(buffer, F32(0), {index}, std::nullopt);
}

// N stores A[i + k] in one loop over an int64 i.
PrimFunc Stores(int64_t n) {
  TalvexTestHostInit();
  ir::Var a = Buffer(), i = ir::Var::new_("i", "int64");
  std::vector<vura::Stmt> stores;
  for (int64_t k = 0; k < n; ++k) stores.push_back(Store(a, Add(i, I64(k))));
  return FuncOf(a, vura::For::new_(i, I64(0), I64(1024),
                                   vura::SeqStmt::with_span(std::move(stores), std::nullopt)));
}

// A[i + i + ... + i] (k uses) in a loop over an int64 i.
PrimFunc LongSum(int64_t k) {
  TalvexTestHostInit();
  ir::Var a = Buffer(), i = ir::Var::new_("i", "int64");
  ir::Expr sum = i;
  for (int64_t t = 1; t < k; ++t) sum = Add(sum, i);
  return FuncOf(a, vura::For::new_(i, I64(0), I64(16), Store(a, sum)));
}

// D nested loops over int64 variables of extent 4; the innermost store's
// index sums them all.
PrimFunc DeepNest(int64_t depth) {
  TalvexTestHostInit();
  ir::Var a = Buffer();
  std::vector<ir::Var> vars;
  for (int64_t d = 0; d < depth; ++d) vars.push_back(ir::Var::new_("i", "int64"));
  ir::Expr sum = vars[0];
  for (int64_t d = 1; d < depth; ++d) sum = Add(sum, vars[static_cast<size_t>(d)]);
  vura::Stmt body = Store(a, sum);
  for (int64_t d = depth - 1; d >= 0; --d) body = vura::For::new_(vars[static_cast<size_t>(d)], I64(0), I64(4), body);
  return FuncOf(a, body);
}

template <PrimFunc (*kBuild)(int64_t)>
void BM_ForceNarrow(benchmark::State& state) {
  const PrimFunc func = kBuild(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::force_narrow_index_to_int32_prim_func(func));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <PrimFunc (*kBuild)(int64_t)>
void BM_NarrowDataType(benchmark::State& state) {
  const PrimFunc func = kBuild(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::narrow_data_type_prim_func(func, 32));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <PrimFunc (*kBuild)(int64_t)>
void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *kBuild(state.range(0))->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ForceNarrow<Stores>)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing<Stores>)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowDataType<LongSum>)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing<LongSum>)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowDataType<DeepNest>)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing<DeepNest>)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// The planning walk's bound queries for one function, per expression node.
void PrintBoundQueries(const char* label, const PrimFunc& func, int64_t expression_nodes) {
  Host("testhost.StartRecording", {Any(tvm_ffi::Array::from({Any("sym.AnalyzerConstIntBound")}))});
  passes::legalize::narrow_data_type_prim_func(func, 32);
  const int64_t queries = Host("testhost.RecordedCalls", {}).as<tvm_ffi::Array>().size();
  Host("testhost.StopRecording", {});
  std::printf("  %s: %lld bound queries for %lld expression nodes\n", label,
              static_cast<long long>(queries), static_cast<long long>(expression_nodes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nNarrowDataType bound queries:\n");
  for (int64_t k : {64, 128, 256}) {
    // k uses of i, k - 1 sums, the loop's two literals and the stored float.
    PrintBoundQueries(("sum of " + std::to_string(k)).c_str(), LongSum(k), 2 * k - 1 + 3);
  }
  for (int64_t d : {32, 64, 128}) {
    PrintBoundQueries(("nest of " + std::to_string(d)).c_str(), DeepNest(d), 2 * d - 1 + 2 * d + 1);
  }
  benchmark::Shutdown();
  return 0;
}
