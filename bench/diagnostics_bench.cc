// The cost of diagnostic collection on a large kernel, against the plain
// post-order walk of the same body:
//   - collection over a sequence of 100,000 evaluated calls that all fail
//     (every statement is tried, undone, recorded and walked);
//   - the statement entry's save and restore alone: a partition checkpoint
//     taken before each of 100,000 new variable bindings, against the same
//     bindings made without checkpoints (saving must not make a binding cost
//     more as the bindings grow).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "host_node.h"
#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/core/diagnostics.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/ir_queries.h"
#include "frontend/schema.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using bench::Node;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

constexpr int64_t kStatements = 100000;

Any PrimType(const char* dtype) { return Node("ir.PrimType", {{"dtype", Any(tvm_ffi::DataType::parse(dtype))}}); }
Any Var(const char* name) { return Node("ir.Var", {{"ty", PrimType("float32")}, {"name", Any(name)}}); }

// The body is kept beside the function so that the plain walk can start there and leave out the
// function's attributes and return type.
struct Kernel {
  Any func;
  Any body;
};

// f(x) { fabs(x); fabs(x); ... } with a fresh call per statement.
const Kernel& TheKernel() {
  static const Kernel kernel = [] {
    static tvm_ffi::GlobalFunction get_op("ir.GetOp");
    Any fabs = get_op(tvm_ffi::String("vura.fabs"));
    Any x = Var("x");
    std::vector<Any> stmts;
    for (int64_t i = 0; i < kStatements; ++i) {
      // The operator and x are the same objects in each statement, while the call, its type and
      // its argument array are new, so the sequence holds 100,000 separate calls.
      Any call = Node("ir.Call", {{"ty", PrimType("float32")}, {"op", fabs},
                                  {"args", Any(tvm_ffi::Array::from({x}))},
                                  {"type_list", Any(tvm_ffi::Array())}});
      stmts.push_back(Node("vura.Evaluate", {{"value", call}}));
    }
    Any body = Node("vura.SeqStmt", {{"stmts", Any(tvm_ffi::Array::from(std::move(stmts)))}});
    static tvm_ffi::GlobalFunction missing_type("ir.TypeMissing");
    Any func = Node("vura.PrimFunc", {{"ty", missing_type()},
                                      {"attrs", Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
                                      {"params", Any(tvm_ffi::Array::from({x}))},
                                      {"return_type", Node("ir.TupleType", {{"fields", Any(tvm_ffi::Array())}})},
                                      {"body", body}});
    return Kernel{func, body};
  }();
  return kernel;
}

// Members are initialised in the order they are declared: ctx is made from schema, so schema has
// to stay above it.
struct Analysis {
  frontend::schema::Schema schema = frontend::schema::Schema::parse(tvm_ffi::Map(
      {{Any("ptx_table_names"), Any(tvm_ffi::Array())}, {Any("vector_dtype_abis"), Any(tvm_ffi::Map())}}));
  frontend::analyze::Ctx ctx = frontend::analyze::value_or_raise(frontend::analyze::Ctx::new_(schema));
  std::deque<frontend::analyze::KernelPlan> plans;

  // Analyses the kernel on the first call, while the deque is empty, and hands out that same plan
  // from then on.
  const frontend::analyze::KernelPlan& plan() {
    if (plans.empty()) {
      plans.push_back(frontend::analyze::value_or_raise(
          frontend::analyze::analyze_primfunc(ctx, TheKernel().func.as<tvm::vura::stmt::PrimFunc>())));
      plans.back().memory_failure.reset();  // collection runs once the memory plan exists
    }
    return plans.back();
  }
};

Analysis& TheAnalysis() {
  // Allocated once and not deleted, so no destructor of the context or the plan runs at process
  // exit.
  static Analysis* analysis = new Analysis();
  return *analysis;
}

void BM_PlainPostOrderWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(frontend::post_order_nodes(TheKernel().body.as<tvm_ffi::ObjectRef>()));
  state.SetItemsProcessed(state.iterations() * kStatements);
}

void BM_DiagnosticCollection(benchmark::State& state) {
  // Taken before the loop so that the analysis stays out of the measured time.
  const frontend::analyze::KernelPlan& plan = TheAnalysis().plan();
  for (auto _ : state) {
    auto texts = frontend::emit::diagnostics::collect(TheAnalysis().ctx, plan);
    // 100,000 statements must give 100,001 texts. With another count the collection did not do the
    // work being measured, so the run is marked as an error.
    if (!texts.ok() || texts.value().size() != kStatements + 1) state.SkipWithError("unexpected findings");
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
}

// The variables share the name "v", but each is a node of its own, so no bind repeats an earlier
// variable.
std::vector<tvm_ffi::ObjectRef> BoundVariables() {
  std::vector<tvm_ffi::ObjectRef> vars;
  for (int64_t i = 0; i < kStatements; ++i) vars.push_back(Var("v").as<tvm_ffi::ObjectRef>());
  return vars;
}

void Bind(benchmark::State& state, bool checkpoint) {
  std::vector<tvm_ffi::ObjectRef> vars = BoundVariables();
  frontend::emit::EmitOptions options{frontend::emit::SplitThresholds::defaults(), true, false};
  for (auto _ : state) {
    // Each iteration starts from an emitter without the previous one's bindings. Making it, and
    // the analysis if none has run yet, happens with the timer stopped; its destruction at the end
    // of the iteration is timed in both variants.
    state.PauseTiming();
    auto emitter = frontend::analyze::value_or_raise(
        frontend::emit::Emitter::new_(TheAnalysis().ctx, TheAnalysis().plan(), 0, 1, options));
    state.ResumeTiming();
    for (const tvm_ffi::ObjectRef& var : vars) {
      // Declared outside the condition so that the checkpoint is still alive during the bind
      // below. It is dropped after each step, not restored.
      std::optional<frontend::emit::Checkpoint> saved;
      if (checkpoint) saved = emitter->partition_checkpoint();
      emitter->bind(var, frontend::emit::RustValue::new_("v", "f32", false));
    }
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
}

// The two runs differ only in the checkpoint, so the gap between their times is the cost of
// saving.
void BM_BindingsPlain(benchmark::State& state) { Bind(state, false); }
void BM_BindingsEachAfterACheckpoint(benchmark::State& state) { Bind(state, true); }

BENCHMARK(BM_PlainPostOrderWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnosticCollection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindingsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindingsEachAfterACheckpoint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before any node is made. The kernel and the analysis are function-local statics,
  // first built when a benchmark asks for them, and so after this call.
  if (TalvexTestHostInit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
