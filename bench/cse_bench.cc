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
#include <benchmark/benchmark.h>

#include <cstdio>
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

BENCHMARK(BM_CommonSubexprElim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashEveryOccurrence)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Function();
  pass_bench::run_with_summary(
      "BM_CommonSubexprElim", {"BM_DefaultsRewriteNothing", "BM_HashEveryOccurrence"}, [](double ms) {
        std::printf("\n%lld statements: common_subexpr_elim %.2f ms\n",
                    static_cast<long long>(kStatements), ms);
      });
  benchmark::Shutdown();
  return 0;
}
