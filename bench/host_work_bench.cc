// The weights of what a pass hands the host (support::bounds::kHostCallWork,
// kHostNodeWork and kHostCompareWork): what the test host spends on one
// expression handed over, by the kind of call, beside what a pass spends
// on a node it builds, measured in the same run.
//
// Each call is handed a balanced sum of N additions over x and literals, N
// = 1, 256 and 4,096, every occurrence its own node (so occurrences and
// distinct nodes agree): the analyzer's queries, a binding, the index
// simplifier, structural equality and hashing, deep equality, the free
// variables, the purity of a function evaluating it, a buffer's offset. The
// node built: the same sum with x replaced, every node rebuilt by the
// pass defaults' substitution. The summary gives each call's time per
// occurrence in ns (past its time on one addition, its fixed cost) and as a
// multiple of the time per node built, the figure the weights stand for. A host whose costs differ from the test host's shows
// its own multiples here when its library is loaded in the test host's
// place.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "pass_bench.h"
#include "passes/defaults/substitute.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

struct Inputs {
  ir::Var x = ir::Var::new_("x", "int32");
  ir::Var y = ir::Var::new_("y", "int32");
  ir::Var buffer = ir::Var::with_optional_type_and_span(
      "A", vura::BufferType::new_("global", "int32", {Int(1 << 20)}), std::nullopt);

  // A balanced sum of `additions` additions over x and literals, every node
  // its own (a tree as shallow as it can be, so that no call's cost depends
  // on its depth).
  ir::PrimExpr Tree(int64_t additions) const {
    if (additions == 1) return ir::PrimExpr::unchecked(tvm::prim::Add::with_span(x, Int(3), std::nullopt));
    const int64_t left = (additions - 1) / 2, right = additions - 1 - left;
    if (left == 0) return ir::PrimExpr::unchecked(tvm::prim::Add::with_span(x, Tree(right), std::nullopt));
    if (right == 0) return ir::PrimExpr::unchecked(tvm::prim::Add::with_span(Tree(left), Int(5), std::nullopt));
    return ir::PrimExpr::unchecked(tvm::prim::Add::with_span(Tree(left), Tree(right), std::nullopt));
  }
};

const Inputs& TheInputs() {
  static const Inputs inputs = [] {
    TalvexTestHostInit();
    return Inputs{};
  }();
  return inputs;
}

// One call of a host function on a sum, each iteration.
using Call = void (*)(const Inputs& in, const ir::PrimExpr& sum, const ir::PrimExpr& copy);

void Run(benchmark::State& state, Call call) {
  const Inputs& in = TheInputs();
  const ir::PrimExpr sum = in.Tree(state.range(0));
  const ir::PrimExpr copy = in.Tree(state.range(0));
  for (auto _ : state) call(in, sum, copy);
}

tvm::analysis::Analyzer Bound(const Inputs& in) {
  tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
  analyzer.bind(in.x, ir::Range::from_min_extent_with_span(Int(0), Int(16), std::nullopt));
  return analyzer;
}

void Simplify(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static const tvm::analysis::Analyzer analyzer = Bound(in);
  benchmark::DoNotOptimize(analyzer.simplify_with_steps(e, 2));
}
void ConstIntBound(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static const tvm::analysis::Analyzer analyzer = Bound(in);
  benchmark::DoNotOptimize(analyzer.const_int_bound(e));
}
void CanProve(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static const tvm::analysis::Analyzer analyzer = Bound(in);
  benchmark::DoNotOptimize(analyzer.can_prove(tvm::prim::LT::with_span(e, Int(1 << 30), std::nullopt)));
}
void BindRange(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  tvm::analysis::Analyzer analyzer = Bound(in);
  analyzer.bind(in.y, ir::Range::from_min_extent_with_span(Int(0), e, std::nullopt));
}
void IterMapSimplify(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static const tvm::analysis::Analyzer analyzer = Bound(in);
  static tvm_ffi::GlobalFunction simplify("sym.IterMapSimplify");
  const tvm_ffi::Map ranges{{Any(in.x), Any(ir::Range::from_min_extent_with_span(Int(0), Int(16), std::nullopt))}};
  benchmark::DoNotOptimize(simplify(tvm_ffi::Array({Any(e)}), ranges, Int(1), int64_t{1}, false, analyzer));
}
void StructuralEqual(const Inputs&, const ir::PrimExpr& e, const ir::PrimExpr& copy) {
  static tvm_ffi::GlobalFunction equal("ffi.StructuralEqual");
  benchmark::DoNotOptimize(equal(e, copy, false, false));
}
void StructuralHash(const Inputs&, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  benchmark::DoNotOptimize(hash(e, false, false));
}
void DeepEqual(const Inputs&, const ir::PrimExpr& e, const ir::PrimExpr& copy) {
  static tvm_ffi::GlobalFunction deep_equal("prim.expr_deep_equal");
  benchmark::DoNotOptimize(deep_equal(e, copy));
}
void UndefinedVars(const Inputs&, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static tvm_ffi::GlobalFunction undefined("vura.analysis.UndefinedVars");
  benchmark::DoNotOptimize(undefined(e, tvm_ffi::Array()));
}
void PureFunction(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static tvm_ffi::GlobalFunction is_pure("s_tir.analysis.is_pure_function");
  // One function per expression, built once (building it asks the same).
  static std::map<const void*, vura::stmt::PrimFunc> funcs;
  auto at = funcs.find(e.get());
  if (at == funcs.end()) {
    at = funcs
             .emplace(e.get(), vura::stmt::PrimFunc::with_metadata(
                                   {in.x}, vura::Evaluate::with_span(e, std::nullopt),
                                   ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(), std::nullopt))
             .first;
  }
  benchmark::DoNotOptimize(is_pure(at->second, false));
}
void BufferOffset(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  static tvm_ffi::GlobalFunction offset_of("vura.BufferOffsetOf");
  benchmark::DoNotOptimize(offset_of(in.buffer, tvm_ffi::Array({Any(e)})));
}
// The baseline: every node of the sum built again.
void NodesBuilt(const Inputs& in, const ir::PrimExpr& e, const ir::PrimExpr&) {
  passes::defaults::VarReplacements replacements;
  replacements.set(in.x, in.y);
  benchmark::DoNotOptimize(passes::defaults::substitute_vars(Any(e), replacements));
}

struct Row {
  const char* name;
  Call call;
};
const Row kRows[] = {
    {"nodes_built", &NodesBuilt},
    {"simplify", &Simplify},
    {"const_int_bound", &ConstIntBound},
    {"can_prove", &CanProve},
    {"bind_range", &BindRange},
    {"iter_map_simplify", &IterMapSimplify},
    {"buffer_offset", &BufferOffset},
    {"structural_equal", &StructuralEqual},
    {"structural_hash", &StructuralHash},
    {"deep_equal", &DeepEqual},
    {"undefined_vars", &UndefinedVars},
    {"pure_function", &PureFunction},
};

constexpr int64_t kShort = 1, kLong = 4096;

}  // namespace

int main(int argc, char** argv) {
  for (const Row& row : kRows) {
    benchmark::RegisterBenchmark(row.name, [call = row.call](benchmark::State& state) { Run(state, call); })
        ->Arg(kShort)
        ->Arg(256)
        ->Arg(kLong)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  // Per occurrence: the long sum's time past the short one's.
  auto per_node_ns = [&](const char* name) {
    const std::string stem(name);
    return (ms.at(stem + "/" + std::to_string(kLong)) - ms.at(stem + "/" + std::to_string(kShort))) * 1e6 /
           static_cast<double>(kLong - kShort);
  };
  const double built_ns = per_node_ns("nodes_built");
  std::printf("\n%-20s %12s %14s %16s\n", "call", "fixed us", "ns/occurrence", "x node built");
  for (const Row& row : kRows) {
    const double fixed_us = ms.at(std::string(row.name) + "/" + std::to_string(kShort)) * 1e3;
    const double ns = per_node_ns(row.name);
    std::printf("%-20s %12.2f %14.1f %16.1f\n", row.name, fixed_us, ns, ns / built_ns);
  }
  return 0;
}
