// The two passes that build more than they read, at their bounds, each
// beside a baseline over the same input in the same run: a rewrite through
// the pass defaults that changes nothing (one walk of what the pass reads).
//
//   unroll   a loop marked unrolled of N trips around one store of a
//            400-deep addition chain (401 nodes): 2,048 trips expand
//            (821,248 nodes, inside the bound of 2^20), 65,536 trips
//            (26 million) stay a loop
//   inline   private functions f_k calling f_(k-1) twice, K levels: 15 are
//            inlined (they add 131,070 statements and bindings, inside the
//            call's allowance), 19 are refused (2,097,150)
//   chain    private functions f_k(m) calling f_(k-1)(m + 1) once, K levels
//            (2,000 and 4,000): inlined into main alone, every link dropped
//   fan      a private helper(x) of seven stores O[x + s] = x + s, called by
//            one call statement that main's sequence holds N times: each
//            copy adds 16 (seven stores, their sequence, seven indices and
//            a binding) for the one reference a further entry holds, so
//            32,000 copies add 512,000, inside the call's allowance of
//            2^18 and 8 for each reference, and past about 2^15 copies the
//            module is refused
//
// Peaks: run one case alone under /usr/bin/time, e.g.
//   /usr/bin/time -f %MkB build/bench/unroll_bounds_bench --benchmark_filter=BM_Unroll/2048
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "pass_bench.h"
#include "passes/ssa/unroll_loop.h"
#include "passes/tile/inline_private_functions.h"
#include "tvm/ir/call.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/module.h"
#include "tvm/ir/var.h"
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

PrimFunc Func(std::vector<ir::Var> params, vura::Stmt body) {
  return PrimFunc::with_metadata(std::move(params), std::move(body), ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::empty(), std::nullopt);
}

PrimFunc UnrolledStore(int64_t trips) {
  TalvexTestHostInit();
  ir::Var buffer = ir::Var::with_optional_type_and_span(
      "A", vura::BufferType::new_("global", "int32", {Int(8)}), std::nullopt);
  ir::Var i = ir::Var::new_("i", "int32");
  ir::Expr chain = i;
  for (int k = 0; k < 400; ++k) chain = tvm::prim::Add::with_span(chain, Int(1), std::nullopt);
  vura::Stmt store = vura::BufferStore::with_span(buffer, chain, {Int(0)}, std::nullopt);
  vura::Stmt loop = vura::For::with_metadata(i, Int(0), Int(trips), int32_t{vura::UNROLLED}, store, std::nullopt,
                                             tvm_ffi::Map(), std::nullopt, std::nullopt);
  return Func({buffer}, loop);
}

ir::IRModule InlineChain(int levels) {
  TalvexTestHostInit();
  static const tvm_ffi::GlobalFunction make_module("testhost.IRModule");
  auto call = [](const ir::GlobalVar& callee, const ir::Var& arg) {
    return vura::Evaluate::new_(ir::Call::with_metadata(ir::PrimType::new_("int32"), callee, {arg},
                                                        tvm_ffi::ObjectRef(), {}, std::nullopt));
  };
  std::vector<tvm_ffi::Map::Entry> entries;
  ir::GlobalVar callee = ir::GlobalVar::with_span("f0", std::nullopt);
  ir::Var x = ir::Var::new_("x", "int32");
  entries.emplace_back(tvm_ffi::Any(callee), tvm_ffi::Any(Func({x}, vura::Evaluate::new_(x))));
  for (int k = 1; k <= levels; ++k) {
    ir::Var param = ir::Var::new_("x", "int32");
    ir::GlobalVar gvar = ir::GlobalVar::with_span("f" + std::to_string(k), std::nullopt);
    vura::Stmt twice = vura::SeqStmt::with_span({call(callee, param), call(callee, param)}, std::nullopt);
    entries.emplace_back(tvm_ffi::Any(gvar), tvm_ffi::Any(Func({param}, twice)));
    callee = gvar;
  }
  ir::Var n = ir::Var::new_("n", "int32");
  PrimFunc main = tvm::transform::utils::with_prim_func_attr(Func({n}, call(callee, n)), "global_symbol",
                                                              tvm_ffi::Any(tvm_ffi::String("main")));
  entries.emplace_back(tvm_ffi::Any(ir::GlobalVar::with_span("main", std::nullopt)), tvm_ffi::Any(main));
  return ir::call_host<ir::IRModule>(make_module, tvm_ffi::Map::from(entries));
}

ir::IRModule InlineSingleCallChain(int levels) {
  TalvexTestHostInit();
  static const tvm_ffi::GlobalFunction make_module("testhost.IRModule");
  auto call = [](const ir::GlobalVar& callee, ir::Expr arg) {
    return vura::Evaluate::new_(ir::Call::with_metadata(ir::PrimType::new_("int32"), callee, {std::move(arg)},
                                                        tvm_ffi::ObjectRef(), {}, std::nullopt));
  };
  std::vector<tvm_ffi::Map::Entry> entries;
  ir::GlobalVar callee = ir::GlobalVar::with_span("f0", std::nullopt);
  ir::Var x = ir::Var::new_("x", "int32");
  entries.emplace_back(tvm_ffi::Any(callee), tvm_ffi::Any(Func({x}, vura::Evaluate::new_(x))));
  for (int k = 1; k <= levels; ++k) {
    ir::Var param = ir::Var::new_("x", "int32");
    ir::GlobalVar gvar = ir::GlobalVar::with_span("f" + std::to_string(k), std::nullopt);
    ir::Expr next = tvm::prim::Add::with_span(param, Int(1), std::nullopt);
    entries.emplace_back(tvm_ffi::Any(gvar), tvm_ffi::Any(Func({param}, call(callee, std::move(next)))));
    callee = gvar;
  }
  ir::Var n = ir::Var::new_("n", "int32");
  PrimFunc main = tvm::transform::utils::with_prim_func_attr(Func({n}, call(callee, n)), "global_symbol",
                                                              tvm_ffi::Any(tvm_ffi::String("main")));
  entries.emplace_back(tvm_ffi::Any(ir::GlobalVar::with_span("main", std::nullopt)), tvm_ffi::Any(main));
  return ir::call_host<ir::IRModule>(make_module, tvm_ffi::Map::from(entries));
}

ir::IRModule InlineFan(int copies) {
  TalvexTestHostInit();
  static const tvm_ffi::GlobalFunction make_module("testhost.IRModule");
  ir::Var x = ir::Var::new_("x", "int32");
  ir::Var buffer = ir::Var::with_optional_type_and_span(
      "O", vura::BufferType::new_("global", "int32", {Int(1024)}), std::nullopt);
  std::vector<vura::Stmt> stores;
  for (int s = 0; s < 7; ++s) {
    ir::Expr index = tvm::prim::Add::with_span(x, Int(s), std::nullopt);
    stores.push_back(vura::BufferStore::with_span(buffer, index, {index}, std::nullopt));
  }
  ir::GlobalVar helper = ir::GlobalVar::with_span("helper", std::nullopt);
  vura::Stmt call = vura::Evaluate::new_(ir::Call::with_metadata(ir::PrimType::new_("int32"), helper, {Int(7)},
                                                                 tvm_ffi::ObjectRef(), {}, std::nullopt));
  vura::Stmt sites = vura::SeqStmt::with_span(std::vector<vura::Stmt>(static_cast<size_t>(copies), call), std::nullopt);
  PrimFunc main = tvm::transform::utils::with_prim_func_attr(Func({}, sites), "global_symbol",
                                                              tvm_ffi::Any(tvm_ffi::String("main")));
  std::vector<tvm_ffi::Map::Entry> entries;
  entries.emplace_back(tvm_ffi::Any(helper), tvm_ffi::Any(Func({x}, vura::SeqStmt::with_span(stores, std::nullopt))));
  entries.emplace_back(tvm_ffi::Any(ir::GlobalVar::with_span("main", std::nullopt)), tvm_ffi::Any(main));
  return ir::call_host<ir::IRModule>(make_module, tvm_ffi::Map::from(entries));
}

template <class T, T (*build)(int)>
const T& Cached(int64_t n) {
  static std::map<int64_t, T> built;
  auto found = built.find(n);
  if (found == built.end()) found = built.emplace(n, build(static_cast<int>(n))).first;
  return found->second;
}
PrimFunc UnrolledStoreOf(int trips) { return UnrolledStore(trips); }

void BM_Unroll(benchmark::State& state) {
  const PrimFunc& func = Cached<PrimFunc, &UnrolledStoreOf>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::unroll_loop_prim_func(func));
}

void BM_UnrollDefaultsRewriteNothing(benchmark::State& state) {
  const PrimFunc& func = Cached<PrimFunc, &UnrolledStoreOf>(state.range(0));
  const vura::Stmt body = *func->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

// The baseline of inlining a module: every function's body rewritten
// through the pass defaults, which changes nothing.
void RewriteEveryBodyThroughDefaults(benchmark::State& state, const ir::IRModule& module) {
  for (auto _ : state) {
    for (const auto& [gvar, func] : module->functions.items()) {
      benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(*func.as<PrimFunc>()->body.value()));
    }
  }
}

void BM_Inline(benchmark::State& state) {
  const ir::IRModule& module = Cached<ir::IRModule, &InlineChain>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(passes::tile::inline_private_functions_module(module));
    } catch (const tvm_ffi::Error&) {
      // refused past the bound
    }
  }
}

void BM_InlineDefaultsRewriteNothing(benchmark::State& state) {
  RewriteEveryBodyThroughDefaults(state, Cached<ir::IRModule, &InlineChain>(state.range(0)));
}

void BM_InlineChain(benchmark::State& state) {
  const ir::IRModule& module = Cached<ir::IRModule, &InlineSingleCallChain>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::tile::inline_private_functions_module(module));
}

void BM_InlineChainDefaultsRewriteNothing(benchmark::State& state) {
  RewriteEveryBodyThroughDefaults(state, Cached<ir::IRModule, &InlineSingleCallChain>(state.range(0)));
}

void BM_InlineFan(benchmark::State& state) {
  const ir::IRModule& module = Cached<ir::IRModule, &InlineFan>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::tile::inline_private_functions_module(module));
}

void BM_InlineFanDefaultsRewriteNothing(benchmark::State& state) {
  RewriteEveryBodyThroughDefaults(state, Cached<ir::IRModule, &InlineFan>(state.range(0)));
}

BENCHMARK(BM_UnrollDefaultsRewriteNothing)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unroll)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineDefaultsRewriteNothing)->Arg(15)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inline)->Arg(15)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineChainDefaultsRewriteNothing)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineChain)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineFanDefaultsRewriteNothing)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineFan)->Arg(32000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::map<std::string, double> ms = pass_bench::run_benchmarks();
  for (const auto& [pass, baseline] : std::vector<std::pair<std::string, std::string>>{
           {"BM_Unroll/2048", "BM_UnrollDefaultsRewriteNothing/2048"},
           {"BM_Unroll/65536", "BM_UnrollDefaultsRewriteNothing/65536"},
           {"BM_Inline/15", "BM_InlineDefaultsRewriteNothing/15"},
           {"BM_Inline/19", "BM_InlineDefaultsRewriteNothing/19"},
           {"BM_InlineChain/2000", "BM_InlineChainDefaultsRewriteNothing/2000"},
           {"BM_InlineChain/4000", "BM_InlineChainDefaultsRewriteNothing/4000"},
           {"BM_InlineFan/32000", "BM_InlineFanDefaultsRewriteNothing/32000"}}) {
    if (ms.count(pass) == 0 || ms.count(baseline) == 0) continue;
    std::printf("%s: %.2f ms, %.2fx the baseline (%.3f ms)\n", pass.c_str(), ms[pass], ms[pass] / ms[baseline],
                ms[baseline]);
  }
  return 0;
}
