// The analyzer-driven passes on deep nests, whose every level adds facts
// the levels inside it are simplified under, beside a rewrite of the same
// body through the pass defaults that changes nothing:
//   - StmtSimplify over `depth` nested loops `for i_k in range(k % 61 + 4)`
//     (a binding and three constraints per level) around
//     `A[i_last] = A[i_last] + 1`;
//   - RemoveNoOp over `depth` nested conditionals `if x_k < k % 7 + 1`, each
//     on its own variable (a constraint per level), around `A[0] = 1`.
// The time per level should stay flat as the depth grows, as the
// baseline's does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pass_bench.h"
#include "passes/ssa/remove_no_op.h"
#include "passes/ssa/stmt_simplify.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using vura::stmt::PrimFunc;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

struct Nest {
  PrimFunc func;
  vura::Stmt body;
};

ir::Var BufferParam() {
  return ir::Var::with_optional_type_and_span("A", vura::BufferType::new_("global", "int32", {Int(64)}),
                                              std::nullopt);
}

Nest Make(ir::Var buffer, vura::Stmt body) {
  auto func = PrimFunc::with_metadata({buffer}, body, ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(),
                                      std::nullopt);
  return {func, body};
}

Nest Loops(int64_t depth) {
  TalvexTestHostInit();
  ir::Var buffer = BufferParam();
  std::vector<ir::Var> vars;
  for (int64_t k = 0; k < depth; ++k) vars.push_back(ir::Var::new_("i" + std::to_string(k), "int32"));
  ir::Expr load = ir::TensorLoad::from_buffer_with_span(buffer, {vars.back()}, std::nullopt);
  vura::Stmt body = vura::BufferStore::with_span(
      buffer, tvm::prim::Add::with_span(load, Int(1), std::nullopt), {vars.back()}, std::nullopt);
  for (int64_t k = depth; k-- > 0;) body = vura::For::new_(vars[k], Int(0), Int(k % 61 + 4), body);
  return Make(buffer, body);
}

Nest Conditionals(int64_t depth) {
  TalvexTestHostInit();
  ir::Var buffer = BufferParam();
  vura::Stmt body = vura::BufferStore::with_span(buffer, Int(1), {Int(0)}, std::nullopt);
  for (int64_t k = depth; k-- > 0;) {
    ir::Var x = ir::Var::new_("x" + std::to_string(k), "int32");
    ir::Expr condition = tvm::prim::LT::with_span(x, Int(k % 7 + 1), std::nullopt);
    body = vura::IfThenElse::with_span(condition, body, std::nullopt, std::nullopt);
  }
  return Make(buffer, body);
}

// The inputs measured, built once per shape and depth.
const Nest& InputOf(char shape, int64_t depth) {
  static std::map<std::pair<char, int64_t>, Nest> built;
  auto key = std::make_pair(shape, depth);
  auto found = built.find(key);
  if (found == built.end()) found = built.emplace(key, shape == 'l' ? Loops(depth) : Conditionals(depth)).first;
  return found->second;
}

void SetLevels(benchmark::State& state) {
  state.counters["levels"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StmtSimplifyLoops(benchmark::State& state) {
  const Nest& nest = InputOf('l', state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::stmt_simplify(nest.func));
  SetLevels(state);
}

void BM_DefaultsRewriteLoops(benchmark::State& state) {
  const Nest& nest = InputOf('l', state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(nest.body));
  SetLevels(state);
}

void BM_RemoveNoOpConditionals(benchmark::State& state) {
  const Nest& nest = InputOf('c', state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::remove_no_op(nest.func));
  SetLevels(state);
}

void BM_DefaultsRewriteConditionals(benchmark::State& state) {
  const Nest& nest = InputOf('c', state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(nest.body));
  SetLevels(state);
}

void Depths(benchmark::internal::Benchmark* b) {
  for (int64_t depth : {300, 1000, 3000, 10000, 30000, 100000}) b->Arg(depth);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StmtSimplifyLoops)->Apply(Depths);
BENCHMARK(BM_DefaultsRewriteLoops)->Apply(Depths);
BENCHMARK(BM_RemoveNoOpConditionals)->Apply(Depths);
BENCHMARK(BM_DefaultsRewriteConditionals)->Apply(Depths);

void PrintPerLevel(const std::map<std::string, double>& ms, const std::string& pass, const std::string& baseline) {
  std::map<int64_t, double> by_depth;
  for (const auto& [name, pass_ms] : ms) {
    if (name.rfind(pass + "/", 0) == 0) by_depth[std::stoll(name.substr(pass.size() + 1))] = pass_ms;
  }
  std::printf("\n%s: depth, ms, us per level, times %s\n", pass.c_str() + 3, baseline.c_str() + 3);
  for (const auto& [depth, pass_ms] : by_depth) {
    std::printf("  %-7lld %10.2f ms %8.2f us", static_cast<long long>(depth), pass_ms, 1000.0 * pass_ms / depth);
    auto base = ms.find(baseline + "/" + std::to_string(depth));
    if (base != ms.end()) std::printf("  %7.2fx", pass_ms / base->second);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  PrintPerLevel(ms, "BM_StmtSimplifyLoops", "BM_DefaultsRewriteLoops");
  PrintPerLevel(ms, "BM_RemoveNoOpConditionals", "BM_DefaultsRewriteConditionals");
  benchmark::Shutdown();
  return 0;
}
