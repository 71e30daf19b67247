// The analyzer-driven passes on deep nests, whose every level adds facts
// the levels inside it are simplified under, beside a rewrite of the same
// body through the pass defaults that changes nothing:
//   - StmtSimplify over `depth` nested loops `for i_k in range(k % 61 + 4)`
//     (a binding and three constraints per level) around
//     `A[i_last] = A[i_last] + 1`;
//   - RemoveNoOp over the same loops (each asks the integer set of its
//     extent over the enclosing loops), and over loops whose extents
//     `i_(k-1) + k % 61 + 4` depend on the enclosing one;
//   - RemoveNoOp over `depth` nested conditionals `if x_k < k % 7 + 1`, each
//     on its own variable (a constraint per level), around `A[0] = 1`;
//   - StmtSimplify, RemoveNoOp and RemoveAssume over `A[0] = e_depth`, a
//     chain of conditional values `e_k = if_then_else(t < k % 100 + 1,
//     e_(k-1), B[k % 64])`, `e_0 = A[1]`, under a thread extent of `t`:
//     one expression the analyzer simplifies whole, whose conditions repeat
//     (each level an atom rebuilt over the one below);
//   - FlattenBuffer over `depth` nested `if t < k % 100 + 1 then <inner>
//     else B[k % 64] = k` around `A[t] = B[t]`, under the same thread
//     extent (each store's indices simplified under the conjunction of the
//     conditions above it).
// The time per level should stay flat as the depth grows, as the
// baseline's does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pass_bench.h"
#include "passes/ssa/remove_assume.h"
#include "passes/ssa/remove_no_op.h"
#include "passes/ssa/stmt_simplify.h"
#include "passes/storage/flatten_buffer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

extern "C" int TalvexTestHostInit(void);

namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using vura::stmt::PrimFunc;

ir::Expr Int(int64_t v) { return ir::IntImm::new_("int32", v); }

struct Nest {
  PrimFunc func;
  vura::Stmt body;
};

ir::Var BufferParam(const char* name = "A") {
  return ir::Var::with_optional_type_and_span(name, vura::BufferType::new_("global", "int32", {Int(64)}),
                                              std::nullopt);
}

Nest Make(ir::Var buffer, vura::Stmt body) {
  auto func = PrimFunc::with_metadata({buffer}, body, ir::Type(ir::TupleType::empty()), ir::DictAttrs::empty(),
                                      std::nullopt);
  return {func, body};
}

// `body` under a thread extent of 128 for `t`, in a function of `a` and `b`.
Nest InThread(ir::Var a, ir::Var b, const ir::Var& t, vura::Stmt body) {
  const ir::Range range = ir::Range::from_min_extent_with_span(Int(0), Int(128), std::nullopt);
  const tvm_ffi::Any iter = tvm_ffi::Any(vura::IterVar::with_metadata(range, t, vura::IterVarType{1}, "threadIdx.x", std::nullopt));
  body = vura::AttrStmt::with_span(iter, "thread_extent", Int(128), body, std::nullopt);
  auto func = PrimFunc::with_metadata({std::move(a), std::move(b)}, body, ir::Type(ir::TupleType::empty()),
                                      ir::DictAttrs::empty(), std::nullopt);
  return {func, body};
}

Nest ValueChain(int64_t depth) {
  TalvexTestHostInit();
  ir::Var a = BufferParam("A"), b = BufferParam("B");
  ir::Var t = ir::Var::new_("t", "int32");
  const ir::Op if_then_else = ir::Op::get("prim.if_then_else");
  ir::Expr e = ir::TensorLoad::from_buffer_with_span(a, {Int(1)}, std::nullopt);
  for (int64_t k = 0; k < depth; ++k) {
    ir::Expr condition = tvm::prim::LT::with_span(t, Int(k % 100 + 1), std::nullopt);
    ir::Expr other = ir::TensorLoad::from_buffer_with_span(b, {Int(k % 64)}, std::nullopt);
    e = ir::Call::with_metadata(ir::PrimType::new_("int32"), if_then_else, {condition, e, other},
                                tvm_ffi::ObjectRef(), {}, std::nullopt);
  }
  return InThread(a, b, t, vura::BufferStore::with_span(a, e, {Int(0)}, std::nullopt));
}

Nest ElseStores(int64_t depth) {
  TalvexTestHostInit();
  ir::Var a = BufferParam("A"), b = BufferParam("B");
  ir::Var t = ir::Var::new_("t", "int32");
  vura::Stmt body = vura::BufferStore::with_span(a, ir::TensorLoad::from_buffer_with_span(b, {t}, std::nullopt), {t},
                                                 std::nullopt);
  for (int64_t k = 0; k < depth; ++k) {
    ir::Expr condition = tvm::prim::LT::with_span(t, Int(k % 100 + 1), std::nullopt);
    vura::Stmt other = vura::BufferStore::with_span(b, Int(k), {Int(k % 64)}, std::nullopt);
    body = vura::IfThenElse::with_span(condition, body, other, std::nullopt);
  }
  return InThread(a, b, t, body);
}

// `dependent`: each extent but the outermost adds the enclosing variable.
Nest Loops(int64_t depth, bool dependent) {
  TalvexTestHostInit();
  ir::Var buffer = BufferParam();
  std::vector<ir::Var> vars;
  for (int64_t k = 0; k < depth; ++k) vars.push_back(ir::Var::new_("i" + std::to_string(k), "int32"));
  ir::Expr load = ir::TensorLoad::from_buffer_with_span(buffer, {vars.back()}, std::nullopt);
  vura::Stmt body = vura::BufferStore::with_span(
      buffer, tvm::prim::Add::with_span(load, Int(1), std::nullopt), {vars.back()}, std::nullopt);
  for (int64_t k = depth; k-- > 0;) {
    ir::Expr extent = Int(k % 61 + 4);
    if (dependent && k > 0) extent = tvm::prim::Add::with_span(vars[k - 1], extent, std::nullopt);
    body = vura::For::new_(vars[k], Int(0), extent, body);
  }
  return Make(buffer, body);
}

Nest Conditionals(int64_t depth) {
  TalvexTestHostInit();
  ir::Var buffer = BufferParam();
  vura::Stmt body = vura::BufferStore::with_span(buffer, Int(1), {Int(0)}, std::nullopt);
  for (int64_t k = depth; k-- > 0;) {
    ir::Var x = ir::Var::new_("x" + std::to_string(k), "int32");
    ir::Expr condition = tvm::prim::LT::with_span(x, Int(k % 7 + 1), std::nullopt);
    body = vura::IfThenElse::with_span(condition, body, std::nullopt, std::nullopt);
  }
  return Make(buffer, body);
}

// The inputs measured, built once per shape and depth.
const Nest& InputOf(char shape, int64_t depth) {
  static std::map<std::pair<char, int64_t>, Nest> built;
  auto key = std::make_pair(shape, depth);
  auto found = built.find(key);
  if (found == built.end()) {
    Nest nest = shape == 'c'   ? Conditionals(depth)
                : shape == 'v' ? ValueChain(depth)
                : shape == 'e' ? ElseStores(depth)
                               : Loops(depth, shape == 'd');
    found = built.emplace(key, std::move(nest)).first;
  }
  return found->second;
}

void StmtSimplify(const Nest& nest) { benchmark::DoNotOptimize(passes::ssa::stmt_simplify(nest.func)); }
void RemoveNoOp(const Nest& nest) { benchmark::DoNotOptimize(passes::ssa::remove_no_op(nest.func)); }
void RemoveAssume(const Nest& nest) { benchmark::DoNotOptimize(passes::ssa::remove_assume(nest.func)); }
void FlattenBuffer(const Nest& nest) {
  benchmark::DoNotOptimize(passes::storage::flatten_buffer_prim_func(nest.func));
}
void DefaultsRewrite(const Nest& nest) {
  benchmark::DoNotOptimize(pass_bench::rewrite_through_defaults(nest.body));
}

// Each benchmark: what it times on the nest of which shape ('l' loops, 'd'
// loops with dependent extents, 'c' conditionals, 'v' the chain of
// conditional values, 'e' conditionals with else stores), and the benchmark
// its time per level is printed beside (none for a baseline). The last two
// shapes are measured at fewer depths (`short_depths`), doubling.
struct Measured {
  const char* name;
  char shape;
  void (*run)(const Nest&);
  const char* baseline;
  bool short_depths = false;
};
constexpr Measured kMeasured[] = {
    {"BM_StmtSimplifyLoops", 'l', &StmtSimplify, "BM_DefaultsRewriteLoops"},
    {"BM_DefaultsRewriteLoops", 'l', &DefaultsRewrite, nullptr},
    {"BM_RemoveNoOpLoops", 'l', &RemoveNoOp, "BM_DefaultsRewriteLoops"},
    {"BM_RemoveNoOpDependentLoops", 'd', &RemoveNoOp, "BM_DefaultsRewriteDependentLoops"},
    {"BM_DefaultsRewriteDependentLoops", 'd', &DefaultsRewrite, nullptr},
    {"BM_RemoveNoOpConditionals", 'c', &RemoveNoOp, "BM_DefaultsRewriteConditionals"},
    {"BM_DefaultsRewriteConditionals", 'c', &DefaultsRewrite, nullptr},
    {"BM_StmtSimplifyValueChain", 'v', &StmtSimplify, "BM_DefaultsRewriteValueChain", true},
    {"BM_RemoveNoOpValueChain", 'v', &RemoveNoOp, "BM_DefaultsRewriteValueChain", true},
    {"BM_RemoveAssumeValueChain", 'v', &RemoveAssume, "BM_DefaultsRewriteValueChain", true},
    {"BM_DefaultsRewriteValueChain", 'v', &DefaultsRewrite, nullptr, true},
    {"BM_FlattenBufferElseStores", 'e', &FlattenBuffer, "BM_DefaultsRewriteElseStores", true},
    {"BM_DefaultsRewriteElseStores", 'e', &DefaultsRewrite, nullptr, true},
};

void Register(const Measured& measured) {
  benchmark::RegisterBenchmark(measured.name, [measured](benchmark::State& state) {
    const Nest& nest = InputOf(measured.shape, state.range(0));
    for (auto _ : state) measured.run(nest);
    state.counters["levels"] = static_cast<double>(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
  })->Apply(measured.short_depths ? [](benchmark::internal::Benchmark* b) {
    for (int64_t depth : {750, 1500, 3000, 6000}) b->Arg(depth);
    b->Unit(benchmark::kMillisecond);
  } : [](benchmark::internal::Benchmark* b) {
    for (int64_t depth : {300, 1000, 3000, 10000, 30000, 100000}) b->Arg(depth);
    b->Unit(benchmark::kMillisecond);
  });
}

void PrintPerLevel(const std::map<std::string, double>& ms, const std::string& pass, const std::string& baseline) {
  std::map<int64_t, double> by_depth;
  for (const auto& [name, pass_ms] : ms) {
    if (name.rfind(pass + "/", 0) == 0) by_depth[std::stoll(name.substr(pass.size() + 1))] = pass_ms;
  }
  std::printf("\n%s: depth, ms, us per level, times %s, growth from the depth before per doubling\n",
              pass.c_str() + 3, baseline.c_str() + 3);
  const std::pair<const int64_t, double>* before = nullptr;
  for (const auto& entry : by_depth) {
    const auto& [depth, pass_ms] = entry;
    std::printf("  %-7lld %10.2f ms %8.2f us", static_cast<long long>(depth), pass_ms, 1000.0 * pass_ms / depth);
    auto base = ms.find(baseline + "/" + std::to_string(depth));
    if (base != ms.end()) std::printf("  %7.2fx", pass_ms / base->second);
    if (before != nullptr && before->second > 0) {
      double doublings = std::log2(static_cast<double>(depth) / static_cast<double>(before->first));
      std::printf("  %5.2fx", std::pow(pass_ms / before->second, 1.0 / doublings));
    }
    std::printf("\n");
    before = &entry;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Measured& measured : kMeasured) Register(measured);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::map<std::string, double> ms = pass_bench::run_benchmarks();
  for (const Measured& measured : kMeasured) {
    if (measured.baseline != nullptr) PrintPerLevel(ms, measured.name, measured.baseline);
  }
  benchmark::Shutdown();
  return 0;
}
