// The cost of common-subexpression elimination on a body of 1,000
// statements, against what any such pass pays over the same body:
//   - a rewrite through the pass defaults that changes nothing (the walk and
//     the copy-on-write checks of a mutation run);
//   - one host "ffi.StructuralHash" call per operator occurrence (the
//     lookups of the plan), with a plain walk to reach them.
//
// The body: 1,000 stores `A[k] = ((x + y) * z) + (v_k * (k % 7))`, with a
// fresh variable v_k per statement, so (x + y) * z repeats in every
// statement and the rest does not.
//
// And how the pass grows with the depth of a repeated expression: 8 stores
// of one chain `((x + 1) + 2) + ... + N`, built 8 times as separate trees,
// N = 1,000, 2,000 and 4,000, beside a plain walk of the same body. The
// table's "growth" is the pass's time over the walk's at this depth over the
// same at the depth before: near 1 for a pass linear in depth.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "extra/structural_visit.h"
#include "ffi/function.h"
#include "pass_bench.h"
#include "passes/ssa/common_subexpr_elim.h"
#include "passes/ssa/cse_plan.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::AnyView;

constexpr int64_t kStatements = 1000;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

const vura::stmt::PrimFunc& Function() {
  static const vura::stmt::PrimFunc func = [] {
    TalvexTestHostInit();
    ir::Var x = ir::Var::new_("x", "int32"), y = ir::Var::new_("y", "int32"),
            z = ir::Var::new_("z", "int32");
    ir::Var buffer_var = ir::Var::with_optional_type_and_span(
        "A", vura::BufferType::new_("global", "int32", {Int(kStatements)}), std::nullopt);
    std::vector<vura::Stmt> stores;
    for (int64_t k = 0; k < kStatements; ++k) {
      ir::Expr common = tvm::prim::Mul::with_span(tvm::prim::Add::with_span(x, y, std::nullopt), z,
                                                  std::nullopt);
      ir::Expr own = tvm::prim::Mul::with_span(ir::Var::new_("v", "int32"), Int(k % 7), std::nullopt);
      ir::Expr value = tvm::prim::Add::with_span(common, own, std::nullopt);
      stores.push_back(vura::BufferStore::with_span(buffer_var, value, {Int(k)}, std::nullopt));
    }
    return vura::stmt::PrimFunc::with_metadata(
        {x, y, z, buffer_var}, vura::SeqStmt::with_span(std::move(stores), std::nullopt),
        ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(), std::nullopt);
  }();
  return func;
}

vura::Stmt Body() { return *Function()->body.value(); }

void BM_CommonSubexprElim(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(passes::ssa::common_subexpr_elim_prim_func(Function()));
  }
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = Body();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

// A walker hashing every operator node it reaches.
struct Hasher {
  uint64_t* sum;
  tvm_ffi::extra::WalkDecision dispatch_walk(AnyView value, uint32_t) {
    if (passes::ssa::cse::is_bindable_kind(value.type_index())) {
      *sum += passes::ssa::cse::structural_hash(value.as<ir::Expr>());
    }
    return tvm_ffi::extra::WalkDecision::descend();
  }
};

void BM_HashEveryOccurrence(benchmark::State& state) {
  const vura::Stmt body = Body();
  for (auto _ : state) {
    uint64_t sum = 0;
    tvm_ffi::extra::structural_walk(body, Hasher{&sum}, false);
    benchmark::DoNotOptimize(sum);
  }
}

constexpr int64_t kChainCopies = 8;
constexpr int64_t kChainDepths[] = {1000, 2000, 4000};

// The body of `kChainCopies` stores of one chain `depth` deep, each copy
// built on its own.
const vura::stmt::PrimFunc& ChainFunction(int64_t depth) {
  static std::map<int64_t, vura::stmt::PrimFunc> funcs;
  auto found = funcs.find(depth);
  if (found != funcs.end()) return found->second;
  TalvexTestHostInit();
  ir::Var x = ir::Var::new_("x", "int32");
  ir::Var buffer_var = ir::Var::with_optional_type_and_span(
      "A", vura::BufferType::new_("global", "int32", {Int(kChainCopies)}), std::nullopt);
  std::vector<vura::Stmt> stores;
  for (int64_t c = 0; c < kChainCopies; ++c) {
    ir::Expr chain = x;
    for (int64_t k = 1; k <= depth; ++k) chain = tvm::prim::Add::with_span(chain, Int(k), std::nullopt);
    stores.push_back(vura::BufferStore::with_span(buffer_var, chain, {Int(c)}, std::nullopt));
  }
  return funcs
      .emplace(depth, vura::stmt::PrimFunc::with_metadata(
                          {x, buffer_var}, vura::SeqStmt::with_span(std::move(stores), std::nullopt),
                          ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(), std::nullopt))
      .first->second;
}

void BM_CommonSubexprElimRepeatedChain(benchmark::State& state) {
  const vura::stmt::PrimFunc& func = ChainFunction(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::common_subexpr_elim_prim_func(func));
}

// A walker counting the nodes it reaches.
struct Counter {
  uint64_t* count;
  tvm_ffi::extra::WalkDecision dispatch_walk(AnyView, uint32_t) {
    ++*count;
    return tvm_ffi::extra::WalkDecision::descend();
  }
};

void BM_WalkRepeatedChain(benchmark::State& state) {
  const vura::Stmt body = *ChainFunction(state.range(0))->body.value();
  for (auto _ : state) {
    uint64_t count = 0;
    tvm_ffi::extra::structural_walk(body, Counter{&count}, false);
    benchmark::DoNotOptimize(count);
  }
}

void ChainDepths(benchmark::internal::Benchmark* bench) {
  for (int64_t depth : kChainDepths) bench->Arg(depth);
}

BENCHMARK(BM_CommonSubexprElim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashEveryOccurrence)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommonSubexprElimRepeatedChain)->Apply(ChainDepths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkRepeatedChain)->Apply(ChainDepths)->Unit(benchmark::kMillisecond);

// The repeated chains' table: the pass beside the walk, by depth.
void PrintChainGrowth(const std::map<std::string, double>& ms) {
  std::printf("\n%lld copies of one chain: %6s %10s %10s %8s %7s\n", static_cast<long long>(kChainCopies), "depth",
              "cse ms", "walk ms", "x walk", "growth");
  double before = -1;
  for (int64_t depth : kChainDepths) {
    const std::string arg = "/" + std::to_string(depth);
    auto pass = ms.find("BM_CommonSubexprElimRepeatedChain" + arg);
    auto walk = ms.find("BM_WalkRepeatedChain" + arg);
    if (pass == ms.end() || walk == ms.end() || walk->second <= 0) continue;
    const double times = pass->second / walk->second;
    std::printf("%27lld %10.2f %10.3f %8.1f", static_cast<long long>(depth), pass->second, walk->second, times);
    if (before > 0) {
      std::printf(" %7.2f\n", times / before);
    } else {
      std::printf(" %7s\n", "-");
    }
    before = times;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Function();
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  if (auto pass = ms.find("BM_CommonSubexprElim"); pass != ms.end()) {
    std::printf("\n%lld statements: common_subexpr_elim %.2f ms\n", static_cast<long long>(kStatements),
                pass->second);
    for (const char* baseline : {"BM_DefaultsRewriteNothing", "BM_HashEveryOccurrence"}) {
      auto base = ms.find(baseline);
      if (base == ms.end()) continue;
      std::printf("  %.2fx %s (%.2f ms)\n", pass->second / base->second, baseline + 3, base->second);
    }
  }
  PrintChainGrowth(ms);
  benchmark::Shutdown();
  return 0;
}
