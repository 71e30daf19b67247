// The analyzer-driven passes on deep nests, whose every level adds facts
// the levels inside it are simplified under, beside a rewrite of the same
// body through the pass defaults that changes nothing:
//   - StmtSimplify over `depth` nested loops `for i_k in range(k % 61 + 4)`
//     (a binding and three constraints per level) around
//     `A[i_last] = A[i_last] + 1`;
//   - RemoveNoOp over the same loops (each asks the integer set of its
//     extent over the enclosing loops), and over loops whose extents
//     `i_(k-1) + k % 61 + 4` depend on the enclosing one;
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

// `dependent`: each extent but the outermost adds the enclosing variable.
Nest Loops(int64_t depth, bool dependent) {
  TalvexTestHostInit();
  ir::Var buffer = BufferParam();
  std::vector<ir::Var> vars;
  for (int64_t k = 0; k < depth; ++k) vars.push_back(ir::Var::new_("i" + std::to_string(k), "int32"));
  ir::Expr load = ir::TensorLoad::from_buffer_with_span(buffer, {vars.back()}, std::nullopt);
  vura::Stmt body = vura::BufferStore::with_span(
      buffer, tvm::prim::Add::with_span(load, Int(1), std::nullopt), {vars.back()}, std::nullopt);
  for (int64_t k = depth; k-- > 0;) {
    ir::Expr extent = Int(k % 61 + 4);
    if (dependent && k > 0) extent = tvm::prim::Add::with_span(vars[k - 1], extent, std::nullopt);
    body = vura::For::new_(vars[k], Int(0), extent, body);
  }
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
  if (found == built.end()) {
    found = built.emplace(key, shape == 'c' ? Conditionals(depth) : Loops(depth, shape == 'd')).first;
  }
  return found->second;
}

void StmtSimplify(const Nest& nest) { benchmark::DoNotOptimize(passes::ssa::stmt_simplify(nest.func)); }
void RemoveNoOp(const Nest& nest) { benchmark::DoNotOptimize(passes::ssa::remove_no_op(nest.func)); }
void DefaultsRewrite(const Nest& nest) {
  benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(nest.body));
}

// Each benchmark: what it times on the nest of which shape ('l' loops, 'd'
// loops with dependent extents, 'c' conditionals), and the benchmark its
// time per level is printed beside (none for a baseline).
struct Measured {
  const char* name;
  char shape;
  void (*run)(const Nest&);
  const char* baseline;
};
constexpr Measured kMeasured[] = {
    {"BM_StmtSimplifyLoops", 'l', &StmtSimplify, "BM_DefaultsRewriteLoops"},
    {"BM_DefaultsRewriteLoops", 'l', &DefaultsRewrite, nullptr},
    {"BM_RemoveNoOpLoops", 'l', &RemoveNoOp, "BM_DefaultsRewriteLoops"},
    {"BM_RemoveNoOpDependentLoops", 'd', &RemoveNoOp, "BM_DefaultsRewriteDependentLoops"},
    {"BM_DefaultsRewriteDependentLoops", 'd', &DefaultsRewrite, nullptr},
    {"BM_RemoveNoOpConditionals", 'c', &RemoveNoOp, "BM_DefaultsRewriteConditionals"},
    {"BM_DefaultsRewriteConditionals", 'c', &DefaultsRewrite, nullptr},
};

void Register(const Measured& measured) {
  benchmark::RegisterBenchmark(measured.name, [measured](benchmark::State& state) {
    const Nest& nest = InputOf(measured.shape, state.range(0));
    for (auto _ : state) measured.run(nest);
    state.counters["levels"] = static_cast<double>(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
  })->Apply([](benchmark::internal::Benchmark* b) {
    for (int64_t depth : {300, 1000, 3000, 10000, 30000, 100000}) b->Arg(depth);
    b->Unit(benchmark::kMillisecond);
  });
}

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
  for (const Measured& measured : kMeasured) Register(measured);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  for (const Measured& measured : kMeasured) {
    if (measured.baseline != nullptr) PrintPerLevel(ms, measured.name, measured.baseline);
  }
  benchmark::Shutdown();
  return 0;
}
