// The cost of builtin lowering as the body grows, against a rewrite through
// the pass defaults that changes nothing, over the same body in the same
// run. The body of a CPU host function: S statements, each a packed call
// with a packed call nested in its arguments; every packed call becomes six
// slot stores and a lowered call, and the precheck walks the body once
// more. The items per second (statements) of the lowering should stay flat
// as S grows, as the baseline's do; the second series puts the same
// statements into parallel loops of 16 statements, each its own frame.
#include <benchmark/benchmark.h>

#include <map>
#include <utility>
#include <vector>

#include "pass_bench.h"
#include "passes/host_device/lower_tvm_builtin.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/target/target.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;

constexpr int64_t kLoopStatements = 16;

ir::Expr Packed(std::string_view name, std::vector<ir::Expr> args) {
  args.insert(args.begin(), ir::StringImm::new_(name));
  return ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("vura.tvm_call_packed"), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

vura::Stmt Seq(std::vector<vura::Stmt> stmts) {
  return stmts.size() == 1 ? stmts[0] : vura::SeqStmt::with_span(std::move(stmts), std::nullopt);
}

struct Input {
  vura::stmt::PrimFunc func;
  vura::Stmt body;
};

Input Build(int64_t statements, bool parallel) {
  TalvexTestHostInit();
  ir::Var x = ir::Var::new_("x", "int32");
  std::vector<vura::Stmt> stmts, group;
  for (int64_t k = 0; k < statements; ++k) {
    ir::Expr value = ir::IntImm::new_("int32", k);
    group.push_back(vura::Evaluate::new_(Packed("f", {x, Packed("g", {value, x}), value})));
    if (!parallel) {
      stmts.push_back(std::move(group.back()));
      group.clear();
    } else if (static_cast<int64_t>(group.size()) == kLoopStatements) {
      ir::Var i = ir::Var::new_("i", "int32");
      stmts.push_back(vura::For::with_metadata(i, ir::IntImm::new_("int32", 0), ir::IntImm::new_("int32", 4),
                                               vura::PARALLEL, Seq(std::move(group)), std::nullopt, {}, std::nullopt,
                                               std::nullopt));
      group.clear();
    }
  }
  vura::Stmt body = Seq(std::move(stmts));
  auto func = vura::stmt::PrimFunc::with_metadata({x}, body, ir::Type(ir::TupleType::empty()),
                                                  ir::DictAttrs::empty(), std::nullopt);
  func = tvm::transform::utils::with_prim_func_attr(func, "target", Any(tvm::target::Target::new_("llvm")));
  return {func, body};
}

const Input& InputOf(const benchmark::State& state) {
  static std::map<std::pair<int64_t, bool>, Input> built;
  auto key = std::make_pair(state.range(0), state.range(1) != 0);
  auto found = built.find(key);
  if (found == built.end()) found = built.emplace(key, Build(key.first, key.second)).first;
  return found->second;
}

void BM_LowerTVMBuiltin(benchmark::State& state) {
  const Input& input = InputOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(passes::host_device::lower_tvm_builtin_prim_func(input.func));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const Input& input = InputOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(input.body));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// (statements, in parallel loops)
void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t parallel : {0, 1}) {
    for (int64_t s : {1024, 4096, 16384}) b->Args({s, parallel});
  }
}

BENCHMARK(BM_LowerTVMBuiltin)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Apply(Shapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
