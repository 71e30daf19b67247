// Compute legalisation of 1,000 stores, against a rewrite of the same body
// through the pass defaults that changes nothing, measured in the same run:
// a float32 body the pass leaves alone (it must come back as the same
// object with no new node), and a bfloat16 body whose every store is
// promoted and narrowed again. After the timings it prints the new nodes of
// the unchanged run and the expression nodes of one promotion, and of a
// promotion followed by the narrowing back, per flavour (a native cast
// takes 2: the cast and its value).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "pass_bench.h"
#include "passes/defaults/walk_once.h"
#include "passes/legalize/compute_legalize.h"
#include "passes/legalize/compute_legalizer.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using passes::legalize::LowPrecision;
using tvm_ffi::AnyView;

constexpr int64_t kStatements = 1000;

// for k: B[k] = B[k] * B[k] + literal, over a parameter buffer of `dtype`.
vura::stmt::PrimFunc StoreFunction(const char* dtype) {
  ir::Var b = ir::Var::with_optional_type_and_span(
      "B", vura::BufferType::new_("global", dtype, {ir::IntImm::new_("int32", kStatements)}),
      std::nullopt);
  std::vector<vura::Stmt> stmts;
  for (int64_t k = 0; k < kStatements; ++k) {
    std::vector<ir::Expr> index{ir::IntImm::new_("int32", k)};
    ir::Expr load = ir::TensorLoad::from_buffer_with_span(b, index, std::nullopt);
    ir::Expr product = tvm::prim::Mul::with_span(load, load, std::nullopt);
    ir::Expr sum =
        tvm::prim::Add::with_span(product, ir::FloatImm::new_(dtype, 1.0), std::nullopt);
    stmts.push_back(vura::BufferStore::with_span(b, sum, index, std::nullopt));
  }
  return vura::stmt::PrimFunc::with_metadata(
      {}, vura::SeqStmt::with_span(std::move(stmts), std::nullopt),
      ir::Type(ir::TupleType::empty()), ir::DictAttrs::from_dictionary(tvm_ffi::Map()),
      std::nullopt);
}

const vura::stmt::PrimFunc& Float32Function() {
  static const vura::stmt::PrimFunc func = StoreFunction("float32");
  return func;
}
const vura::stmt::PrimFunc& BFloat16Function() {
  static const vura::stmt::PrimFunc func = StoreFunction("bfloat16");
  return func;
}

void BM_ComputeLegalizeUnchanged(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::bf16_compute_legalize(Float32Function()));
}

void BM_ComputeLegalizeBFloat16(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::bf16_compute_legalize(BFloat16Function()));
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *Float32Function()->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

BENCHMARK(BM_ComputeLegalizeUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeLegalizeBFloat16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);

// The distinct objects reachable from `root` that are expressions or
// statements.
std::unordered_set<const TVMFFIObject*> Nodes(AnyView root) {
  std::unordered_set<const TVMFFIObject*> nodes;
  passes::defaults::walk_once(root, [&nodes](AnyView value) {
    const int32_t index = value.type_index();
    if (ir::is_kind(index, ir::Kind::Expr) || ir::is_kind(index, ir::Kind::Stmt)) {
      nodes.insert(value.object());
    }
    return true;
  });
  return nodes;
}

void PrintConversionNodes() {
  struct Row {
    LowPrecision family;
    const char* dtype;
    const char* promote;
  };
  const Row rows[] = {
      {LowPrecision::kBFloat16, "bfloat16", "float32"},
      {LowPrecision::kFloat8, "float8_e4m3fn", "float16"},
      {LowPrecision::kFloat8, "float8_e4m3fn", "float32"},
      {LowPrecision::kFloat8, "float8_e5m2", "float32"},
  };
  std::printf("expression nodes per site (value included): promote, then narrowed back\n");
  for (const Row& row : rows) {
    passes::legalize::ComputeLegalizer legalizer(row.family, ir::PrimType::new_(row.promote), {},
                                                 {});
    auto value = tvm_ffi::convert<ir::PrimExpr>(AnyView(ir::Var::new_("v", row.dtype)));
    ir::PrimExpr promoted = legalizer.promote(value);
    ir::PrimExpr back = legalizer.cast_from_promoted(promoted, ir::PrimType::new_(row.dtype));
    std::printf("  %-14s via %-8s %4zu %4zu\n", row.dtype, row.promote,
                Nodes(AnyView(promoted)).size(), Nodes(AnyView(back)).size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TalvexTestHostInit();
  Float32Function();
  BFloat16Function();
  std::map<std::string, double> ms = pass_bench::run_benchmarks();
  const double baseline = ms["BM_DefaultsRewriteNothing"];
  for (const char* name : {"BM_ComputeLegalizeUnchanged", "BM_ComputeLegalizeBFloat16"}) {
    std::printf("%lld stores, %s: %.2f ms, %.2fx the defaults rewriting nothing (%.2f ms)\n",
                static_cast<long long>(kStatements), name + 3, ms[name], ms[name] / baseline,
                baseline);
  }
  const vura::Stmt body = *Float32Function()->body.value();
  const vura::Stmt out = *passes::legalize::bf16_compute_legalize(Float32Function())->body.value();
  const std::unordered_set<const TVMFFIObject*> before = Nodes(AnyView(body));
  size_t fresh = 0;
  for (const TVMFFIObject* node : Nodes(AnyView(out))) fresh += before.count(node) == 0;
  std::printf("unchanged body: %s, %zu new nodes\n", out.same_as(body) ? "same object" : "rebuilt",
              fresh);
  PrintConversionNodes();
  benchmark::Shutdown();
  return 0;
}
