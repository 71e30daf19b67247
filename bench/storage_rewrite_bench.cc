// The cost of storage rewriting as the number of allocations grows, against
// a baseline over the same function in the same run: a rewrite through the
// pass defaults that changes nothing (the walk and copy-on-write checks any
// mutation run pays).
//
// The body: N shared float32 buffers of varied sizes allocated up front,
// then for each k a loop `A[k][i] = A[k - 1][i] + 1`, so every statement
// kills one buffer and starts the next: each birth asks the in-place check,
// and dead storages pile up on the free list for reuse. The time per
// allocation should stay flat as N grows.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "pass_bench.h"
#include "passes/storage/storage_rewrite.h"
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
ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

vura::BufferVar SharedBuffer(const std::string& name, int64_t extent) {
  ir::Var var = ir::Var::with_optional_type_and_span(
      name, vura::BufferType::new_("shared", "float32", {Int(extent)}), std::nullopt);
  return tvm_ffi::AnyView(var).as<vura::BufferVar>();
}

vura::stmt::PrimFunc Build(int64_t allocations) {
  TalvexTestHostInit();
  std::vector<vura::BufferVar> buffers;
  std::vector<vura::Stmt> stmts;
  for (int64_t k = 0; k < allocations; ++k) {
    buffers.push_back(SharedBuffer("A" + std::to_string(k), 64 * (k % 7 + 1)));
    stmts.push_back(vura::AllocBuffer::new_(buffers.back()));
  }
  ir::Var i = ir::Var::new_("i", "int32");
  for (int64_t k = 1; k < allocations; ++k) {
    ir::Expr load = ir::TensorLoad::from_buffer_with_span(buffers[k - 1], {i}, std::nullopt);
    ir::Expr value =
        tvm::prim::Add::with_span(load, ir::FloatImm::new_("float32", 1.0), std::nullopt);
    stmts.push_back(vura::For::new_(
        i, Int(0), Int(64), vura::BufferStore::with_span(buffers[k], value, {i}, std::nullopt)));
  }
  return vura::stmt::PrimFunc::with_metadata(
      {}, vura::SeqStmt::with_span(std::move(stmts), std::nullopt),
      ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(), std::nullopt);
}

const vura::stmt::PrimFunc& InputOf(const benchmark::State& state) {
  static std::map<int64_t, vura::stmt::PrimFunc> built;
  auto found = built.find(state.range(0));
  if (found == built.end()) found = built.emplace(state.range(0), Build(state.range(0))).first;
  return found->second;
}

void SetAllocations(benchmark::State& state) {
  state.counters["allocations"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StorageRewrite(benchmark::State& state) {
  const vura::stmt::PrimFunc& func = InputOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(passes::storage::storage_rewrite_with_reuse(func, true));
  SetAllocations(state);
}

void BM_StorageRewriteWithoutReuse(benchmark::State& state) {
  const vura::stmt::PrimFunc& func = InputOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(passes::storage::storage_rewrite_with_reuse(func, false));
  SetAllocations(state);
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *InputOf(state)->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
  SetAllocations(state);
}

BENCHMARK(BM_DefaultsRewriteNothing)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageRewrite)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageRewriteWithoutReuse)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
