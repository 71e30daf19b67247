// The cost of the structural visiting framework per visited node, against a
// plain recursive walk over the same nodes (reflected fields read through
// their getters, arrays element by element, nothing else).
//
// The graph, built through the test host: a sequence of loops, each over a
// sequence of eight statements `Evaluate(x * i + prim.exp(x - 1))` with a
// fresh variable and fresh literals per statement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "extra/structural_visit.h"
#include "extra/visit_chain.h"
#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/string.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::ObjectRef;
using tvm_ffi::extra::VisitOutcome;
using tvm_ffi::extra::WalkDecision;

constexpr int64_t kLoops = 12000;
constexpr int64_t kStatementsPerLoop = 8;

// ---- building through the host
Any Node(const char* key, std::initializer_list<std::pair<const char*, Any>> fields) {
  static tvm_ffi::GlobalFunction make("ffi.MakeObjectFromPackedArgs");
  std::vector<Any> packed{Any(key)};
  for (const auto& [name, value] : fields) {
    packed.emplace_back(name);
    packed.push_back(value);
  }
  std::vector<AnyView> views(packed.begin(), packed.end());
  return make.get().call(views);
}

Any PrimType() { return Node("ir.PrimType", {{"dtype", Any(tvm_ffi::DataType::parse("int32"))}}); }
Any Int(int64_t v) { return Node("ir.IntImm", {{"ty", PrimType()}, {"value", Any(v)}}); }
Any Binary(const char* key, const Any& a, const Any& b) {
  return Node(key, {{"ty", PrimType()}, {"lhs", a}, {"rhs", b}});
}

Any BuildGraph() {
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  Any exp = get_op(tvm_ffi::String("prim.exp"));
  std::vector<Any> loops;
  for (int64_t l = 0; l < kLoops; ++l) {
    std::vector<Any> body;
    for (int64_t s = 0; s < kStatementsPerLoop; ++s) {
      Any x = Node("ir.Var", {{"ty", PrimType()}, {"name", Any("x")}});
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
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(value.type_index());
  tvm_ffi::extra::for_each_field_info(*info, [&](const TVMFFIFieldInfo& field) {
    if ((field.flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) return true;
    TVMFFIAny slot{};
    if (field.getter(reinterpret_cast<char*>(obj) + field.offset, &slot) != 0) {
      throw tvm_ffi::Error::from_raised("getter");
    }
    Any child = Any::adopt(slot);
    PlainWalk(child.view(), nodes);
    return true;
  });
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

BENCHMARK(BM_PlainRecursiveWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkCallbackChain)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration and node count for the summary:
// the median when the runs are repeated (--benchmark_repetitions=N), which
// a loaded machine needs.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ms;
    double nodes;
  };
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto nodes = run.counters.find("nodes");
      if (nodes == run.counters.end()) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        figures[run.run_name.function_name] = {run.GetAdjustedRealTime(), nodes->second.value};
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
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns_per_node = [&](const char* name) {
    const auto& f = reporter.figures.at(name);
    return f.ms * 1e6 / f.nodes;
  };
  if (reporter.figures.size() == 3) {
    double plain = ns_per_node("BM_PlainRecursiveWalk");
    double walk = ns_per_node("BM_FrameworkWalk");
    double chain = ns_per_node("BM_FrameworkCallbackChain");
    std::printf("\nnodes visited per walk: %.0f\n", reporter.figures.at("BM_FrameworkWalk").nodes);
    std::printf("plain recursive walk:      %7.2f ns/node\n", plain);
    std::printf("framework walker:          %7.2f ns/node  (%.2fx the plain walk)\n", walk,
                walk / plain);
    std::printf("framework callback chain:  %7.2f ns/node  (%.2fx the plain walk)\n", chain,
                chain / plain);
  }
  benchmark::Shutdown();
  return 0;
}
