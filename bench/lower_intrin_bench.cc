// The cost of intrinsic lowering on a body of 1,000 statements that it
// leaves unchanged, against a rewrite of the same body through the pass
// defaults that changes nothing (the walk and copy-on-write checks every
// pass pays). Each statement holds one operator call with no rule that
// replaces it, so the pass asks the host for rules at every call:
//   - no rule registered: one "ir.OpHasAttr" per attribute name;
//   - a rule that declines under the target's first name: one more
//     "ir.OpGetAttr" and the rule's call.
// After the timings it prints the host lookups per call node (at most two
// per attribute name) and whether the body came back as the same object
// (nothing of it rebuilt).
//
// The body: 1,000 stores `A[k] = vura.popcount(x + k) * y`, target "cuda"
// (four attribute names).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "pass_bench.h"
#include "passes/legalize/lower_intrin.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/target/target.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;

constexpr int64_t kStatements = 1000;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

Any Host(const char* name, std::vector<Any> args) {
  std::vector<tvm_ffi::AnyView> views(args.begin(), args.end());
  return tvm_ffi::Function::get_global_required(name).call(views);
}

const vura::stmt::PrimFunc& Function() {
  static const vura::stmt::PrimFunc func = [] {
    TalvexTestHostInit();
    ir::Var x = ir::Var::new_("x", "int32"), y = ir::Var::new_("y", "int32");
    ir::Var buffer_var = ir::Var::with_optional_type_and_span(
        "A", vura::BufferType::new_("global", "int32", {Int(kStatements)}), std::nullopt);
    const ir::Op popcount = ir::Op::get("vura.popcount");
    std::vector<vura::Stmt> stores;
    for (int64_t k = 0; k < kStatements; ++k) {
      ir::Expr call = ir::Call::with_metadata(ir::PrimType::new_("int32"), popcount,
                                              {tvm::prim::Add::with_span(x, Int(k), std::nullopt)},
                                              tvm_ffi::ObjectRef(), {}, std::nullopt);
      ir::Expr value = tvm::prim::Mul::with_span(call, y, std::nullopt);
      stores.push_back(vura::BufferStore::with_span(buffer_var, value, {Int(k)}, std::nullopt));
    }
    tvm_ffi::Map attrs{{Any("target"), Any(tvm::target::Target::new_("cuda"))}};
    return vura::stmt::PrimFunc::with_metadata(
        {x, y, buffer_var}, vura::SeqStmt::with_span(std::move(stores), std::nullopt),
        ir::Type(ir::TupleType::empty()), ir::DictAttrs::from_dictionary(attrs), std::nullopt);
  }();
  return func;
}

vura::Stmt Body() { return *Function()->body.value(); }

// A rule that declines every call it is given.
void SetDecliningRule(bool on) {
  Any rule = on ? Host("testhost.LoweringRule", {Any("decline"), Any()}) : Any();
  Host("testhost.SetOpAttr", {Any("vura.popcount"), Any("cuda.FLowerIntrinsic"), rule});
}

void BM_LowerIntrin(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::lower_intrin_prim_func(Function()));
}

void BM_LowerIntrinDecliningRule(benchmark::State& state) {
  SetDecliningRule(true);
  for (auto _ : state)
    benchmark::DoNotOptimize(passes::legalize::lower_intrin_prim_func(Function()));
  SetDecliningRule(false);
}

void BM_DefaultsRewriteNothing(benchmark::State& state) {
  const vura::Stmt body = Body();
  for (auto _ : state) benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(body));
}

BENCHMARK(BM_LowerIntrin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerIntrinDecliningRule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsRewriteNothing)->Unit(benchmark::kMillisecond);

// One lowering with the host's rule lookups recorded: lookups per call
// node (the fma rule's lookups at the start excluded), and whether the body
// came back unchanged.
void PrintLookups(const char* label, bool declining) {
  SetDecliningRule(declining);
  Host("testhost.StartRecording",
       {Any(tvm_ffi::Array::from({Any("ir.OpHasAttr"), Any("ir.OpGetAttr")}))});
  vura::stmt::PrimFunc lowered = passes::legalize::lower_intrin_prim_func(Function());
  const int64_t calls = Host("testhost.RecordedCalls", {}).as<tvm_ffi::Array>().size();
  Host("testhost.StopRecording", {});
  SetDecliningRule(false);
  const int64_t names = 4;  // "cuda" without fast math or a triple
  std::printf("  %s: %.2f host lookups per call node (at most %lld), body %s\n", label,
              static_cast<double>(calls - names) / kStatements, static_cast<long long>(2 * names),
              lowered->body.value()->same_as(Body()) ? "unchanged (the same object)" : "rebuilt");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Function();
  pass_bench::run_with_summary(
      "BM_LowerIntrin", {"BM_DefaultsRewriteNothing", "BM_LowerIntrinDecliningRule"},
      [](double ms) {
        std::printf("\n%lld statements, one operator call each: lower_intrin %.2f ms\n",
                    static_cast<long long>(kStatements), ms);
      });
  PrintLookups("no rule", false);
  PrintLookups("a declining rule", true);
  benchmark::Shutdown();
  return 0;
}
