// The two passes that build more than they read, at their bounds, each
// beside a baseline over the same input in the same run: a rewrite through
// the pass defaults that changes nothing (one walk of what the pass reads).
//
//   unroll   a loop marked unrolled of N trips around one store of a
//            400-deep addition chain (401 nodes): 2,048 trips expand
//            (821,248 nodes, inside the bound of 2^20), 65,536 trips
//            (26 million) stay a loop
//   siblings K such loops of 2,048 trips one after another, each its own
//            chain: 6 expand (4,927,488 nodes, inside the call's allowance
//            of 5,000,000 and 2 per input reference), of 60 the other 54
//            stay loops
//   kinds    a loop marked unrolled of 65,536 trips around definitions and
//            their uses, the bodies whose copies cost the most per node:
//            0 x = i * k; A[x] = x (4 pairs, 851,968 nodes), 1 an
//            allocation L and L[0] = i (7 pairs, 983,040 nodes), 2 a
//            declared L of shape [i * 4 + k + 1, 4] and L[0, 0] = i (3
//            pairs, 851,968 nodes); "ns/node" is the time per copied node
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

ir::Var BufferOf(std::string_view name, std::string_view scope, std::vector<ir::Expr> shape) {
  return ir::Var::with_optional_type_and_span(name, vura::BufferType::new_(scope, "int32", std::move(shape)),
                                              std::nullopt);
}

vura::Stmt UnrolledLoop(const ir::Var& i, int64_t trips, vura::Stmt body) {
  return vura::For::with_metadata(i, Int(0), Int(trips), int32_t{vura::UNROLLED}, std::move(body), std::nullopt,
                                  tvm_ffi::Map(), std::nullopt, std::nullopt);
}

// A loop of `trips` around A[0] = i + 1 + 1 + ... (400 additions).
vura::Stmt ChainLoop(const ir::Var& buffer, int64_t trips) {
  ir::Var i = ir::Var::new_("i", "int32");
  ir::Expr chain = i;
  for (int k = 0; k < 400; ++k) chain = tvm::prim::Add::with_span(chain, Int(1), std::nullopt);
  return UnrolledLoop(i, trips, vura::BufferStore::with_span(buffer, chain, {Int(0)}, std::nullopt));
}

PrimFunc UnrolledStore(int64_t trips) {
  TalvexTestHostInit();
  ir::Var buffer = BufferOf("A", "global", {Int(8)});
  return Func({buffer}, ChainLoop(buffer, trips));
}

PrimFunc UnrolledSiblings(int loops) {
  TalvexTestHostInit();
  ir::Var buffer = BufferOf("A", "global", {Int(8)});
  std::vector<vura::Stmt> siblings;
  for (int k = 0; k < loops; ++k) siblings.push_back(ChainLoop(buffer, 2048));
  return Func({buffer}, vura::SeqStmt::with_span(std::move(siblings), std::nullopt));
}

PrimFunc UnrolledDefinitions(int kind) {
  TalvexTestHostInit();
  ir::Var a = BufferOf("A", "global", {Int(8)});
  ir::Var i = ir::Var::new_("i", "int32");
  std::vector<vura::Stmt> body;
  const int pairs = kind == 0 ? 4 : kind == 1 ? 7 : 3;
  for (int k = 0; k < pairs; ++k) {
    if (kind == 0) {
      ir::Var x = ir::Var::new_("x", "int32");
      body.push_back(vura::Bind::with_span(x, tvm::prim::Mul::with_span(i, Int(k), std::nullopt), std::nullopt));
      body.push_back(vura::BufferStore::with_span(a, x, {x}, std::nullopt));
    } else if (kind == 1) {
      ir::Var l = BufferOf("L", "local", {Int(4)});
      body.push_back(vura::AllocBuffer::new_(l));
      body.push_back(vura::BufferStore::with_span(l, i, {Int(0)}, std::nullopt));
    } else {
      ir::Expr rows = tvm::prim::Add::with_span(tvm::prim::Mul::with_span(i, Int(4), std::nullopt), Int(k + 1),
                                                std::nullopt);
      ir::Var l = BufferOf("L", "global", {rows, Int(4)});
      body.push_back(vura::DeclBuffer::with_span(l, Int(0), std::nullopt));
      body.push_back(vura::BufferStore::with_span(l, i, {Int(0), Int(0)}, std::nullopt));
    }
  }
  return Func({a}, UnrolledLoop(i, 65536, vura::SeqStmt::with_span(std::move(body), std::nullopt)));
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

template <PrimFunc (*build)(int)>
void BM_UnrollOf(benchmark::State& state) {
  const PrimFunc& func = Cached<PrimFunc, build>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(passes::ssa::unroll_loop_prim_func(func));
}

template <PrimFunc (*build)(int)>
void BM_DefaultsRewriteNothingOf(benchmark::State& state) {
  const PrimFunc& func = Cached<PrimFunc, build>(state.range(0));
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

void BM_Unroll(benchmark::State& state) { BM_UnrollOf<&UnrolledStoreOf>(state); }
void BM_UnrollDefaultsRewriteNothing(benchmark::State& state) { BM_DefaultsRewriteNothingOf<&UnrolledStoreOf>(state); }
void BM_UnrollSiblings(benchmark::State& state) { BM_UnrollOf<&UnrolledSiblings>(state); }
void BM_UnrollSiblingsDefaultsRewriteNothing(benchmark::State& state) {
  BM_DefaultsRewriteNothingOf<&UnrolledSiblings>(state);
}

// What one copied node of each kind costs.
void BM_UnrollKinds(benchmark::State& state) {
  static constexpr double kNodes[] = {851'968, 983'040, 851'968};
  BM_UnrollOf<&UnrolledDefinitions>(state);
  state.counters["ns/node"] = benchmark::Counter(kNodes[state.range(0)] * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_UnrollKindsDefaultsRewriteNothing(benchmark::State& state) {
  BM_DefaultsRewriteNothingOf<&UnrolledDefinitions>(state);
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
BENCHMARK(BM_UnrollSiblingsDefaultsRewriteNothing)->Arg(6)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnrollSiblings)->Arg(6)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnrollKindsDefaultsRewriteNothing)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnrollKinds)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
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
           {"BM_UnrollSiblings/6", "BM_UnrollSiblingsDefaultsRewriteNothing/6"},
           {"BM_UnrollSiblings/60", "BM_UnrollSiblingsDefaultsRewriteNothing/60"},
           {"BM_UnrollKinds/0", "BM_UnrollKindsDefaultsRewriteNothing/0"},
           {"BM_UnrollKinds/1", "BM_UnrollKindsDefaultsRewriteNothing/1"},
           {"BM_UnrollKinds/2", "BM_UnrollKindsDefaultsRewriteNothing/2"},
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
