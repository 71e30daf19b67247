// The size and build time of one bit-exact float conversion site, against
// the one cast node a target with native support would take, measured in
// the same run; and storage legalisation of 1,000 bfloat16 stores against
// a rewrite of the same body through the pass defaults that changes
// nothing. After the timings it prints the nodes per conversion site for
// the common pairs of formats (distinct node objects; the source value is
// shared, not repeated).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pass_bench.h"
#include "passes/legalize/dtype_converter.h"
#include "passes/legalize/storage_legalize.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

// Times two things separately: single float conversions, whose operands are built outside the
// timed loop, and a whole-function pass over one cached body of stores. The two storage benchmarks
// both read that body from StoreFunction, so their times are comparable. Once the timings finish,
// main converts each format pair again and lets Collect count the nodes. All of this needs the
// test host, so main initialises it before any IR is built.
extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::AnyView;

constexpr int64_t kStatements = 1000;
const std::pair<const char*, const char*> kPairs[] = {
    {"float32", "bfloat16"},       {"bfloat16", "float32"},      {"float32", "float16"},
    {"float32", "float8_e4m3fn"},  {"float8_e4m3fn", "float32"}, {"float16", "float8_e5m2"},
    {"float32", "float8_e8m0fnu"},
};

ir::PrimExpr Source(const char* dtype) {
  return tvm_ffi::convert<ir::PrimExpr>(AnyView(ir::Var::new_("v", dtype)));
}

// Distinct expression nodes below `e`, the leaves included.
void Collect(const ir::Expr& e, std::unordered_set<const TVMFFIObject*>& seen) {
  // Nodes are identified by object address, and one already seen is not descended into again. This
  // counts a shared operand once and keeps the walk linear in distinct nodes: `x + x` over one `x`
  // gives 2, not 3.
  if (!seen.insert(AnyView(e).object()).second) return;
  const std::string kind = AnyView(e).type_name();
  if (kind == "prim.Cast") {
    Collect(AnyView(e).as<tvm::prim::Cast>()->value, seen);
  } else if (kind == "ir.Call") {
    // Only the arguments are followed; the call's operator is not counted as a node.
    auto call = AnyView(e).as<ir::Call>();
    for (int64_t i = 0; i < call->args.size(); ++i) Collect(call->args[i], seen);
  } else if (kind != "ir.Var" && kind != "ir.IntImm") {
    // The cast is unchecked: whatever reaches this branch must derive from BinaryOpObj. If
    // conversions start to produce another kind of node, give it its own branch above.
    const auto* operands = static_cast<const tvm::prim::BinaryOpObj*>(e.get());
    Collect(operands->lhs, seen);
    Collect(operands->rhs, seen);
  }
}

void BM_ConvertSite(benchmark::State& state) {
  const auto [from, to] = kPairs[state.range(0)];
  const ir::PrimExpr value = Source(from);
  const ir::PrimType target = ir::PrimType::new_(to);
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::DTypeConverter::convert(value, target));
  // The benchmark argument is only an index into kPairs, so the label names the formats: index 0
  // reads "float32 to bfloat16".
  state.SetLabel(std::string(from) + " to " + to);
}

void BM_CastSite(benchmark::State& state) {
  // Same formats as kPairs[0], so compare this with the BM_ConvertSite run of argument 0.
  const ir::PrimExpr value = Source("float32");
  const ir::PrimType target = ir::PrimType::new_("bfloat16");
  for (auto _ : state)
    benchmark::DoNotOptimize(tvm::transform::utils::cast_prim_expr(value, target));
}

const vura::stmt::PrimFunc& StoreFunction() {
  // Built on the first call and reused afterwards, so the host must already be initialised by
  // then.
  static const vura::stmt::PrimFunc func = [] {
    ir::Var x = ir::Var::new_("x", "bfloat16");
    ir::Var a = ir::Var::with_optional_type_and_span(
        "A", vura::BufferType::new_("global", "bfloat16", {ir::IntImm::new_("int32", kStatements)}),
        std::nullopt);
    // The buffer is allocated in the body and is not a parameter, which makes 1,001 statements:
    // this one and the stores.
    std::vector<vura::Stmt> stmts{vura::AllocBuffer::new_(a)};
    for (int64_t k = 0; k < kStatements; ++k) {
      // Indices run from 0 to 999, within the buffer's extent of kStatements.
      stmts.push_back(
          vura::BufferStore::with_span(a, x, {ir::IntImm::new_("int32", k)}, std::nullopt));
    }
    return vura::stmt::PrimFunc::with_metadata(
        {x}, vura::SeqStmt::with_span(std::move(stmts), std::nullopt),
        ir::Type(ir::TupleType::empty()), ir::DictAttrs::from_dictionary(tvm_ffi::Map()),
        std::nullopt);
  }();
  return func;
}

void BM_StorageLegalize(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::bf16_storage_legalize(StoreFunction()));
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = *StoreFunction()->body.value();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

// DenseRange includes its upper bound, hence the minus one: seven pairs give arguments 0 to 6.
BENCHMARK(BM_ConvertSite)->DenseRange(0, std::size(kPairs) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CastSite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorageLegalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TalvexTestHostInit();
  // Builds the cached function now, so that no timed iteration pays for it.
  StoreFunction();
  // These strings repeat the names of registered benchmark functions; rename them together.
  pass_bench::run_with_summary("BM_StorageLegalize", {"BM_DefaultsRewriteNothing"}, [](double ms) {
    std::printf("\n%lld bfloat16 stores: storage legalisation %.2f ms\n",
                static_cast<long long>(kStatements), ms);
  });
  std::printf("nodes per conversion site (a native cast: 2, the cast and its value):\n");
  for (const auto& [from, to] : kPairs) {
    // A new set for each pair, otherwise counts would accumulate from one pair to the next.
    std::unordered_set<const TVMFFIObject*> seen;
    // The converted expression is a temporary that lives until Collect returns; afterwards only
    // the set's size is used, not its pointers.
    Collect(passes::legalize::DTypeConverter::convert(Source(from), ir::PrimType::new_(to)), seen);
    std::printf("  %-14s to %-14s %zu\n", from, to, seen.size());
  }
  benchmark::Shutdown();
  return 0;
}
