// The cost of warp-memory lowering as the warp buffers of one sequence grow,
// against a baseline over the same function in the same run: a rewrite
// through the pass defaults that changes nothing.
//
// The body: for each k, `alloc W_k` then a launch of 32 lanes t that fills
// W_k at t and stores W_k[5] (a shuffle from lane 5) to B[t]. Each
// allocation's scope is every statement after it, so the time per buffer
// should stay flat as the buffers grow.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "ffi/map.h"
#include "pass_bench.h"
#include "passes/storage/lower_warp_memory.h"
#include "tvm/ir/literal.h"
#include "tvm/target/target.h"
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

vura::BufferVar BufferOf(const std::string& name, const char* scope, int64_t extent) {
  ir::Var var = ir::Var::with_optional_type_and_span(
      name, vura::BufferType::new_(scope, "float32", {Int(extent)}), std::nullopt);
  return tvm_ffi::AnyView(var).as<vura::BufferVar>();
}

vura::stmt::PrimFunc Build(int64_t buffers) {
  TalvexTestHostInit();
  const vura::BufferVar out = BufferOf("B", "global", 64);
  const ir::Var t = ir::Var::new_("t", "int32");
  const ir::Range lanes = ir::Range::from_min_extent_with_span(Int(0), Int(32), std::nullopt);
  const Any iter = Any(vura::IterVar::with_metadata(lanes, t, vura::IterVarType{1}, "threadIdx.x", std::nullopt));
  std::vector<vura::Stmt> stmts;
  for (int64_t k = 0; k < buffers; ++k) {
    vura::BufferVar warp = BufferOf("W" + std::to_string(k), "warp", 32);
    vura::Stmt fill = vura::BufferStore::with_span(warp, ir::FloatImm::new_("float32", 1.0), {t}, std::nullopt);
    ir::Expr read = ir::TensorLoad::from_buffer_with_span(warp, {Int(5)}, std::nullopt);
    vura::Stmt store = vura::BufferStore::with_span(out, read, {t}, std::nullopt);
    stmts.push_back(vura::AllocBuffer::new_(warp));
    stmts.push_back(vura::AttrStmt::with_span(
        iter, "thread_extent", Int(32), vura::SeqStmt::with_span({fill, store}, std::nullopt), std::nullopt));
  }
  tvm_ffi::Map attrs{{Any("target"), Any(tvm::target::Target::new_("cuda"))}};
  return vura::stmt::PrimFunc::with_metadata({out}, vura::SeqStmt::with_span(std::move(stmts), std::nullopt),
                                             ir::Type(ir::TupleType::empty()),
                                             ir::DictAttrs::from_dictionary(attrs), std::nullopt);
}

const vura::stmt::PrimFunc& InputOf(const benchmark::State& state) {
  static std::map<int64_t, vura::stmt::PrimFunc> built;
  auto found = built.find(state.range(0));
  if (found == built.end()) found = built.emplace(state.range(0), Build(state.range(0))).first;
  return found->second;
}

void SetBuffers(benchmark::State& state) {
  state.counters["buffers"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LowerWarpMemory(benchmark::State& state) {
  const vura::stmt::PrimFunc& func = InputOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(passes::storage::lower_warp_memory_prim_func(func));
  SetBuffers(state);
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *InputOf(state)->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
  SetBuffers(state);
}

BENCHMARK(BM_DefaultsRewriteNothing)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerWarpMemory)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
