// The cost of the structural framework per node, against plain recursive
// code over the same nodes (reflected fields read through their getters,
// arrays element by element, nothing else):
//   - visiting: a walker and a callback-chain visitor against a plain walk;
//   - rewriting: `structural_map` replacing one variable of the graph (one
//     leaf changes, the path above it is rebuilt) and replacing a variable
//     the graph does not hold (nothing changes), against a plain
//     copy-on-write rebuild doing the same;
//   - the pass library's defaults: a pass mutator overriding only variables
//     and rebuilding everything else through the default mutators (the same
//     two rewrites), and a callback-chain visitor whose catch-all is the
//     default child visit.
//
// The graph, built through the test host: a sequence of loops, each over a
// sequence of eight statements `Evaluate(x * i + prim.exp(x - 1))` with a
// fresh variable and fresh literals per statement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_node.h"
#include "extra/structural_map.h"
#include "extra/structural_visit.h"
#include "extra/visit_chain.h"
#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/visit.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/var.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using bench::Node;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::ObjectRef;
using tvm_ffi::extra::VisitOutcome;
using tvm_ffi::extra::WalkDecision;

constexpr int64_t kLoops = 12000;
constexpr int64_t kStatementsPerLoop = 8;

// ---- building through the host
Any PrimType() { return Node("ir.PrimType", {{"dtype", Any(tvm_ffi::DataType::parse("int32"))}}); }
Any Int(int64_t v) { return Node("ir.IntImm", {{"ty", PrimType()}, {"value", Any(v)}}); }
Any Binary(const char* key, const Any& a, const Any& b) {
  return Node(key, {{"ty", PrimType()}, {"lhs", a}, {"rhs", b}});
}

// The variable of the graph's last statement: the leaf the rewrites change.
Any g_last_x;

Any BuildGraph() {
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  Any exp = get_op(tvm_ffi::String("prim.exp"));
  std::vector<Any> loops;
  for (int64_t l = 0; l < kLoops; ++l) {
    std::vector<Any> body;
    for (int64_t s = 0; s < kStatementsPerLoop; ++s) {
      Any x = Node("ir.Var", {{"ty", PrimType()}, {"name", Any("x")}});
      g_last_x = x;
      Any call = Node("ir.Call", {{"ty", PrimType()},
                                  {"op", exp},
                                  {"args", Any(tvm_ffi::Array{Binary("prim.Sub", x, Int(1))})},
                                  {"type_list", Any(tvm_ffi::Array())}});
      Any value = Binary("prim.Add", Binary("prim.Mul", x, Int(l * 8 + s)), call);
      body.push_back(Node("vura.Evaluate", {{"value", value}}));
    }
    Any i = Node("ir.Var", {{"ty", PrimType()}, {"name", Any("i")}});
    loops.push_back(Node("vura.For", {{"loop_var", i},
                                      {"min", Int(0)},
                                      {"extent", Int(16)},
                                      {"kind", Any(int64_t{0})},
                                      {"body", Node("vura.SeqStmt", {{"stmts", Any(tvm_ffi::Array::from(std::move(body)))}})},
                                      {"annotations", Any(tvm_ffi::Map())}}));
  }
  return Node("vura.SeqStmt", {{"stmts", Any(tvm_ffi::Array::from(std::move(loops)))}});
}

const Any& Graph() {
  static const Any graph = [] {
    if (TalvexTestHostInit() != 0) throw tvm_ffi::Error::from_raised("TalvexTestHostInit");
    return BuildGraph();
  }();
  return graph;
}

// Calls `fn(field, value)` for each reflected field of `obj` not flagged 0x8,
// the value read through the field's getter.
template <class Fn>
void ForEachField(TVMFFIObject* obj, Fn&& fn) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index);
  tvm_ffi::extra::for_each_field_info(*info, [&](const TVMFFIFieldInfo& field) {
    if ((field.flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) return true;
    TVMFFIAny slot{};
    if (field.getter(reinterpret_cast<char*>(obj) + field.offset, &slot) != 0) {
      throw tvm_ffi::Error::from_raised("getter");
    }
    fn(field, Any::adopt(slot));
    return true;
  });
}

// ---- the plain walk: every object once per path, arrays by element, other
// objects by their reflected fields (fields flagged 0x8 left out).
void PlainWalk(AnyView value, int64_t& nodes) {
  if (!value.is_object()) return;
  ++nodes;
  TVMFFIObject* obj = value.object();
  if (value.type_index() == kTVMFFIArray) {
    for (AnyView item : tvm_ffi::Array(ObjectRef::borrow(obj))) PlainWalk(item, nodes);
    return;
  }
  ForEachField(obj, [&](const TVMFFIFieldInfo&, const Any& child) { PlainWalk(child.view(), nodes); });
}

// ---- the plain rebuild: every object once per path; the object `from` is
// replaced by `to`; an array or object none of whose children changed stays
// (nullopt), else a new array, or a shallow copy whose changed fields are set.
std::optional<Any> PlainRebuild(AnyView value, const Any& from, const Any& to) {
  if (!value.is_object()) return std::nullopt;
  TVMFFIObject* obj = value.object();
  if (obj == from.object()) return to;
  if (value.type_index() == kTVMFFIArray) {
    tvm_ffi::Array items(ObjectRef::borrow(obj));
    std::vector<Any> rebuilt;
    for (int64_t i = 0; i < items.size(); ++i) {
      std::optional<Any> item = PlainRebuild(items[i], from, to);
      if (item && rebuilt.empty()) {
        for (int64_t j = 0; j < i; ++j) rebuilt.emplace_back(items[j]);
      }
      if (!rebuilt.empty()) rebuilt.push_back(item ? *std::move(item) : Any(items[i]));
    }
    if (rebuilt.empty()) return std::nullopt;
    return Any(tvm_ffi::Array::from(std::move(rebuilt)));
  }
  std::vector<std::pair<const TVMFFIFieldInfo*, Any>> changed;
  ForEachField(obj, [&](const TVMFFIFieldInfo& field, const Any& child) {
    if (std::optional<Any> mapped = PlainRebuild(child.view(), from, to)) {
      changed.emplace_back(&field, *std::move(mapped));
    }
  });
  if (changed.empty()) return std::nullopt;
  static const TVMFFITypeAttrColumn* copies = [] {
    TVMFFIByteArray name{"__ffi_shallow_copy__", 20};
    return TVMFFIGetTypeAttrColumn(&name);
  }();
  const AnyView args[1] = {value};
  Any copy = tvm_ffi::Function::call_handle(copies->data[value.type_index() - copies->begin_index].v_obj, args);
  for (auto& [field, mapped] : changed) {
    auto setter = reinterpret_cast<TVMFFIFieldSetter>(field->setter);
    if (setter(reinterpret_cast<char*>(copy.object()) + field->offset, &mapped.raw()) != 0) {
      throw tvm_ffi::Error::from_raised("setter");
    }
  }
  return copy;
}

// ---- the framework: a walker and a callback-chain visitor counting objects.
struct CountingWalker {
  int64_t* nodes;
  WalkDecision dispatch_walk(AnyView value, uint32_t) {
    if (value.is_object()) ++*nodes;
    return WalkDecision::descend();
  }
};

int64_t g_nodes = 0;

void BM_PlainRecursiveWalk(benchmark::State& state) {
  const Any& graph = Graph();
  for (auto _ : state) {
    g_nodes = 0;
    PlainWalk(graph.view(), g_nodes);
  }
  state.counters["nodes"] = static_cast<double>(g_nodes);
}

void BM_FrameworkWalk(benchmark::State& state) {
  const Any& graph = Graph();
  ObjectRef root = ObjectRef::borrow(graph.object());
  for (auto _ : state) {
    g_nodes = 0;
    tvm_ffi::extra::structural_walk(root, CountingWalker{&g_nodes}, false);
  }
  state.counters["nodes"] = static_cast<double>(g_nodes);
}

void BM_FrameworkCallbackChain(benchmark::State& state) {
  const Any& graph = Graph();
  ObjectRef root = ObjectRef::borrow(graph.object());
  for (auto _ : state) {
    tvm_ffi::extra::VisitCallbacks visitor(
        int64_t{0}, tvm_ffi::extra::catch_all([](tvm_ffi::extra::VisitContext<int64_t>& ctx, AnyView value) {
          if (value.is_object()) ++ctx.state_mut();
          return VisitOutcome::not_handled();
        }));
    tvm_ffi::extra::structural_visit(root, visitor);
    g_nodes = std::move(visitor).into_state();
  }
  state.counters["nodes"] = static_cast<double>(g_nodes);
}

// ---- rewrites: the graph's last `x` replaced by a new variable, or a
// variable the graph does not hold replaced (nothing changes).
const Any& Replacement() {
  static const Any z = Node("ir.Var", {{"ty", PrimType()}, {"name", Any("z")}});
  return z;
}
const Any& Absent() {
  static const Any w = Node("ir.Var", {{"ty", PrimType()}, {"name", Any("w")}});
  return w;
}

void PlainRebuildBench(benchmark::State& state, const Any& from) {
  const Any& graph = Graph();
  int64_t nodes = 0;
  PlainWalk(graph.view(), nodes);
  for (auto _ : state) {
    std::optional<Any> result = PlainRebuild(graph.view(), from, Replacement());
    benchmark::DoNotOptimize(result);
    if (result.has_value() != (&from == &g_last_x)) state.SkipWithError("wrong plain rebuild");
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void MapBench(benchmark::State& state, const Any& from) {
  const Any& graph = Graph();
  int64_t nodes = 0;
  PlainWalk(graph.view(), nodes);
  for (auto _ : state) {
    Any result = tvm_ffi::extra::structural_map(
        Any(graph), tvm_ffi::extra::map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
          return reinterpret_cast<const TVMFFIObject*>(v.get()) == from.object() ? Replacement() : Any(v);
        }),
        true);
    if ((result.object() != graph.object()) != (&from == &g_last_x)) state.SkipWithError("wrong rewrite");
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

// A pass mutator replacing the variable `from`; the defaults rebuild the rest.
struct VarReplacer : passes::frame::Mutator {
  explicit VarReplacer(const Any& from) : Mutator(kType), from(from) {}
  static const passes::frame::MutatorType kType;
  const Any& from;
  ObjectRef mutate_variable(tvm::ir::Var var) {
    if (reinterpret_cast<const TVMFFIObject*>(var.get()) == from.object()) return Replacement().as<ObjectRef>();
    return var;
  }
};
constexpr passes::frame::Override kVarReplacerOverrides[] = {passes::frame::subtype<&VarReplacer::mutate_variable>};
const passes::frame::MutatorType VarReplacer::kType{kVarReplacerOverrides,
                                                    &passes::defaults::mutate_stmt_expr_default};

void DefaultsBench(benchmark::State& state, const Any& from) {
  const Any& graph = Graph();
  int64_t nodes = 0;
  PlainWalk(graph.view(), nodes);
  for (auto _ : state) {
    VarReplacer replacer(from);
    Any result = passes::frame::run(replacer, graph);
    if ((result.object() != graph.object()) != (&from == &g_last_x)) state.SkipWithError("wrong rewrite");
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_DefaultChildVisit(benchmark::State& state) {
  const Any& graph = Graph();
  int64_t nodes = 0;
  PlainWalk(graph.view(), nodes);
  ObjectRef root = ObjectRef::borrow(graph.object());
  for (auto _ : state) {
    tvm_ffi::extra::VisitCallbacks visitor(
        int64_t{0}, tvm_ffi::extra::catch_all([](tvm_ffi::extra::VisitContext<int64_t>& ctx, AnyView value) {
          ++ctx.state_mut();
          return passes::defaults::visit_stmt_expr_default(ctx, value);
        }));
    tvm_ffi::extra::structural_visit(root, visitor);
    benchmark::DoNotOptimize(std::move(visitor).into_state());
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_PlainRebuildOneLeaf(benchmark::State& state) { PlainRebuildBench(state, g_last_x); }
void BM_PlainRebuildNothing(benchmark::State& state) { PlainRebuildBench(state, Absent()); }
void BM_MapOneLeaf(benchmark::State& state) { MapBench(state, g_last_x); }
void BM_MapNothing(benchmark::State& state) { MapBench(state, Absent()); }
void BM_DefaultsOneLeaf(benchmark::State& state) { DefaultsBench(state, g_last_x); }
void BM_DefaultsNothing(benchmark::State& state) { DefaultsBench(state, Absent()); }

BENCHMARK(BM_PlainRecursiveWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkCallbackChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRebuildOneLeaf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapOneLeaf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRebuildNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsOneLeaf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultsNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultChildVisit)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's processor time per iteration and node count for the
// summary: the median when the runs are repeated (--benchmark_repetitions=N),
// which a loaded machine needs. Processor time, since on a shared machine
// wall time mostly measures the wait for a core (every run is one thread).
class WalkSummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ms;
    double nodes;
  };
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto nodes = run.counters.find("nodes");
      if (nodes == run.counters.end() || run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        figures[run.run_name.function_name] = {run.GetAdjustedCPUTime(), nodes->second.value};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("building the graph...\n");
  std::printf("graph: %lld loops of %lld statements\n", static_cast<long long>(kLoops),
              static_cast<long long>(kStatementsPerLoop));
  Graph();
  WalkSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto has = [&](const char* name) { return reporter.figures.count(name) != 0; };
  auto ns_per_node = [&](const char* name) {
    const auto& f = reporter.figures.at(name);
    return f.ms * 1e6 / f.nodes;
  };
  // One line per framework figure, against its plain counterpart.
  struct Line {
    const char* label;
    const char* framework;
    const char* plain;
    const char* plain_label;
  };
  const Line lines[] = {
      {"framework walker", "BM_FrameworkWalk", "BM_PlainRecursiveWalk", "plain walk"},
      {"framework callback chain", "BM_FrameworkCallbackChain", "BM_PlainRecursiveWalk", "plain walk"},
      {"structural_map, one leaf", "BM_MapOneLeaf", "BM_PlainRebuildOneLeaf", "plain rebuild"},
      {"structural_map, no change", "BM_MapNothing", "BM_PlainRebuildNothing", "plain rebuild"},
      {"pass defaults, one leaf", "BM_DefaultsOneLeaf", "BM_PlainRebuildOneLeaf", "plain rebuild"},
      {"pass defaults, no change", "BM_DefaultsNothing", "BM_PlainRebuildNothing", "plain rebuild"},
      {"default child visit", "BM_DefaultChildVisit", "BM_PlainRecursiveWalk", "plain walk"},
  };
  std::printf("\n");
  for (const char* plain : {"BM_PlainRecursiveWalk", "BM_PlainRebuildOneLeaf", "BM_PlainRebuildNothing"}) {
    if (has(plain)) std::printf("%-28s %7.2f ns/node  (%.0f nodes)\n", plain + 3, ns_per_node(plain), reporter.figures.at(plain).nodes);
  }
  for (const Line& line : lines) {
    if (!has(line.framework) || !has(line.plain)) continue;
    double framework = ns_per_node(line.framework);
    std::printf("%-28s %7.2f ns/node  (%.2fx the %s)\n", line.label, framework,
                framework / ns_per_node(line.plain), line.plain_label);
  }
  benchmark::Shutdown();
  return 0;
}
