// The layout clean-up ("vura.LowerVURaCleanup") on 10,000 accesses of one
// buffer, against what any such pass pays over the same body:
//   - a rewrite through the pass defaults that changes nothing (the walk and
//     the copy-on-write checks of a mutation run);
//   - one host "vura.BufferOffsetOf" call per access (the offset each access
//     asks of the host), with a plain loop to reach them.
// It also counts the host calls of one clean-up run: the buffer is
// flattened once per run, however many accesses it has, also though
// flattening leaves it as it is.
//
// The body: 5,000 stores `D[k % 16] = D[(k + 1) % 16] + 1` of a flat
// "int32" buffer D(16) without a layout, for a "cuda" target.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "pass_bench.h"
#include "passes/tile/lower_vura_cleanup.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;

constexpr int64_t kStores = 5000;
constexpr int64_t kAccesses = 2 * kStores;
constexpr int64_t kExtent = 16;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

struct Input {
  vura::BufferVar buffer;
  vura::stmt::PrimFunc func;
};

const Input& TheInput() {
  static const Input input = [] {
    TalvexTestHostInit();
    ir::Var var = ir::Var::with_optional_type_and_span(
        "D", vura::BufferType::new_("global", "int32", {Int(kExtent)}), std::nullopt);
    auto buffer = tvm_ffi::convert<vura::BufferVar>(tvm_ffi::AnyView(var));
    std::vector<vura::Stmt> stores;
    for (int64_t k = 0; k < kStores; ++k) {
      ir::Expr load = ir::TensorLoad::from_buffer_with_span(buffer, {Int((k + 1) % kExtent)}, std::nullopt);
      ir::Expr value = tvm::prim::Add::with_span(load, Int(1), std::nullopt);
      stores.push_back(vura::BufferStore::with_span(buffer, value, {Int(k % kExtent)}, std::nullopt));
    }
    auto func = vura::stmt::PrimFunc::with_metadata(
        {buffer}, vura::SeqStmt::with_span(std::move(stores), std::nullopt),
        ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(), std::nullopt);
    static tvm_ffi::GlobalFunction make_target("target.Target");
    func = tvm::transform::utils::with_prim_func_attr(func, "target", make_target(tvm_ffi::String("cuda")));
    return Input{buffer, func};
  }();
  return input;
}

void BM_LowerVuraCleanup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(passes::tile::lower_vura_cleanup_prim_func(TheInput().func));
  }
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *TheInput().func->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

void BM_HostOffsetPerAccess(benchmark::State& state) {
  const vura::BufferVar& buffer = TheInput().buffer;
  std::vector<tvm_ffi::TypedArray<ir::PrimExpr>> indices;
  for (int64_t k = 0; k < kAccesses; ++k) {
    indices.push_back(ir::typed_array(std::vector{ir::PrimExpr::unchecked(Int(k % kExtent))}));
  }
  for (auto _ : state) {
    for (const auto& index : indices) benchmark::DoNotOptimize(vura::buffer::offset_of(buffer, index));
  }
}

BENCHMARK(BM_LowerVuraCleanup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostOffsetPerAccess)->Unit(benchmark::kMillisecond);

// The host calls of one clean-up run, by function.
void PrintHostCalls() {
  const std::vector<std::string> counted = {"vura.BufferGetFlattenedBuffer", "vura.BufferOffsetOf",
                                            "vura.BufferData", "sym.AnalyzerSimplify",
                                            "sym.AnalyzerCanonicalSimplify"};
  static tvm_ffi::GlobalFunction start("testhost.StartRecording");
  static tvm_ffi::GlobalFunction recorded("testhost.RecordedCalls");
  static tvm_ffi::GlobalFunction stop("testhost.StopRecording");
  std::vector<Any> names(counted.begin(), counted.end());
  start(tvm_ffi::Array::from(std::move(names)));
  passes::tile::lower_vura_cleanup_prim_func(TheInput().func);
  std::map<std::string, int64_t> calls;
  for (tvm_ffi::AnyView call : recorded().as<tvm_ffi::Array>()) {
    ++calls[call.as<tvm_ffi::Array>()[0].as<tvm_ffi::String>().str()];
  }
  stop();
  std::printf("host calls of one run over %lld accesses of one buffer:\n",
              static_cast<long long>(kAccesses));
  for (const std::string& name : counted) {
    std::printf("  %-32s %lld\n", name.c_str(), static_cast<long long>(calls[name]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheInput();
  pass_bench::run_with_summary(
      "BM_LowerVuraCleanup", {"BM_DefaultsRewriteNothing", "BM_HostOffsetPerAccess"}, [](double ms) {
        std::printf("\n%lld accesses: lower_vura_cleanup %.2f ms (%.0f ns per access)\n",
                    static_cast<long long>(kAccesses), ms, ms * 1e6 / static_cast<double>(kAccesses));
      });
  PrintHostCalls();
  benchmark::Shutdown();
  return 0;
}
