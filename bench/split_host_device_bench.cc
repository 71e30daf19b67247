// The cost of the host/device split as the body grows and as it is cut into
// more regions, against two baselines over the same module in the same run:
//   - a rewrite through the pass defaults that changes nothing (the walk and
//     copy-on-write checks that any mutation run pays);
//   - ConvertSSA of the whole module, a rebuild of every statement that the
//     split runs once itself.
//
// The body of main(A, n): R sibling regions, each a blockIdx.x / threadIdx.x
// nest around S stores `A[k] = A[k] + (n * k)`. The split time per stored
// statement should stay flat along both axes, as the baselines' do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "pass_bench.h"
#include "passes/host_device/split_host_device.h"
#include "passes/ssa/convert_ssa.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/module.h"
#include "tvm/prim/binary.h"
#include "tvm/target/target.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

vura::Stmt ThreadExtent(std::string_view tag, int64_t extent, const vura::Stmt& body) {
  ir::Var var = ir::Var::new_(tag, "int32");
  ir::Range dom = ir::Range::from_min_extent_with_span(Int(0), Int(extent), std::nullopt);
  Any iter = Any(vura::IterVar::with_metadata(dom, var, vura::IterVarType{1}, tag, std::nullopt));
  return vura::AttrStmt::with_span(iter, "thread_extent", Int(extent), body, std::nullopt);
}

struct Input {
  ir::IRModule module;
  vura::Stmt body;
};

Input Build(int64_t statements, int64_t regions) {
  TalvexTestHostInit();
  ir::Var n = ir::Var::new_("n", "int32");
  ir::Var a_var = ir::Var::with_optional_type_and_span(
      "A", vura::BufferType::new_("global", "int32", {Int(statements)}), std::nullopt);
  vura::BufferVar a = tvm_ffi::AnyView(a_var).as<vura::BufferVar>();
  std::vector<vura::Stmt> nests;
  for (int64_t r = 0; r < regions; ++r) {
    std::vector<vura::Stmt> stores;
    for (int64_t k = 0; k < statements; ++k) {
      ir::Expr load = ir::TensorLoad::from_buffer_with_span(a, {Int(k)}, std::nullopt);
      ir::Expr value = tvm::prim::Add::with_span(
          load, tvm::prim::Mul::with_span(n, Int(k), std::nullopt), std::nullopt);
      stores.push_back(vura::BufferStore::with_span(a, value, {Int(k)}, std::nullopt));
    }
    vura::Stmt body = stores.size() == 1 ? stores[0] : vura::SeqStmt::with_span(std::move(stores), std::nullopt);
    nests.push_back(ThreadExtent("blockIdx.x", 4, ThreadExtent("threadIdx.x", 32, body)));
  }
  vura::Stmt body = nests.size() == 1 ? nests[0] : vura::SeqStmt::with_span(std::move(nests), std::nullopt);
  auto func = vura::stmt::PrimFunc::with_metadata({a_var, n}, body, ir::Type(ir::TupleType::empty()),
                                                  ir::DictAttrs::empty(), std::nullopt);
  tvm::target::Target target = tvm::target::Target::new_("cuda").with_host(tvm::target::Target::new_("llvm"));
  func = tvm::transform::utils::with_prim_func_attr(func, "target", Any(target));
  func = tvm::transform::utils::with_prim_func_attr(func, "global_symbol", Any("main"));
  ir::GlobalVar main = ir::GlobalVar::with_span("main", std::nullopt);
  tvm_ffi::Map functions{{Any(main), Any(func)}};
  return {tvm_ffi::Function::get_global_required("testhost.IRModule")(functions).as<ir::IRModule>(), body};
}

// The inputs measured, built once: (statements per region, regions).
const Input& InputOf(const benchmark::State& state) {
  static std::map<std::pair<int64_t, int64_t>, Input> built;
  auto key = std::make_pair(state.range(0), state.range(1));
  auto found = built.find(key);
  if (found == built.end()) found = built.emplace(key, Build(key.first, key.second)).first;
  return found->second;
}

void SetStatements(benchmark::State& state) {
  state.counters["statements"] = static_cast<double>(state.range(0) * state.range(1));
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_SplitHostDevice(benchmark::State& state) {
  const ir::IRModule& module = InputOf(state).module;
  for (auto _ : state) benchmark::DoNotOptimize(passes::host_device::split_host_device_module(module));
  SetStatements(state);
}

void BM_ConvertSsa(benchmark::State& state) {
  const ir::IRModule& module = InputOf(state).module;
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::convert_ssa_module(module));
  SetStatements(state);
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt& body = InputOf(state).body;
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
  SetStatements(state);
}

// Body size grows with one region; then one size cut into more regions.
void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t s : {1000, 4000, 16000}) b->Args({s, 1});
  for (int64_t r : {16, 256}) b->Args({16000 / r, r});
}

BENCHMARK(BM_SplitHostDevice)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertSsa)->Apply(Shapes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  std::printf("\nstatements/regions: split ms, us per statement; times the baselines\n");
  for (const auto& [name, split_ms] : ms) {
    const std::string prefix = "BM_SplitHostDevice/";
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string args = name.substr(prefix.size());
    const size_t slash = args.find('/');
    const double statements = std::stod(args.substr(0, slash)) * std::stod(args.substr(slash + 1));
    std::printf("  %-9s %8.2f ms %7.2f us", args.c_str(), split_ms, 1000.0 * split_ms / statements);
    for (const char* baseline : {"BM_DefaultsRewriteNothing/", "BM_ConvertSsa/"}) {
      auto base = ms.find(baseline + args);
      if (base != ms.end()) std::printf("  %6.2fx %s", split_ms / base->second, baseline + 3);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
