// What a kernel's size-driven work costs, kind by kind, and what the
// call's budget admits: through the loaded library as a host calls it, each
// kind of bounded construct (wait-predicate captures, tensor-memory proofs,
// mma.sync fragment proofs, tcgen05.cp replicas) is compiled and analysed in
// a kernel of one unit (the baseline of the same run) and in the largest
// kernel the budget admits (the budget divided by the kind's weight, in
// constructs each inside its own bound), and then with one construct more,
// which the budget refuses.
//
// Peak memory is per process, so each compilation also runs once in a
// fresh process of this program (started with --peak=...). The summary
// gives per kind the time and peak of each kernel, the cost of one unit
// beside its weight, and how long a refusal takes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "../tests/e2e/tile_kernels.h"
#include "peak_memory.h"
#include "summary_reporter.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace tk = e2e::tile_kernels;

constexpr int64_t kBudget = 1000000;

// A kind of bounded construct: the kernel of `units` of its units, split
// into constructs of at most `per_construct` units each.
struct Kind {
  const char* name;
  int64_t weight;         // work units per unit, as the library weighs it (analyze/base/limits.h)
  int64_t per_construct;  // the units of the largest construct used
  bool renders;           // whether a kernel the budget admits has a module
  std::function<std::vector<tk::KernelParts>(int64_t units, int count)> parts;
};

// `count` constructs, construct i made by `construct(i)`.
template <class Construct>
std::vector<tk::KernelParts> Each(int count, Construct&& construct) {
  std::vector<tk::KernelParts> parts;
  for (int i = 0; i < count; ++i) parts.push_back(construct(i));
  return parts;
}

const Kind kKinds[] = {
    // The waits capture one buffer: together, buffers hold no more than a
    // thread's local memory.
    {"wait", 5, 131072, true,
     [](int64_t units, int count) { return std::vector{tk::CandidateIndexedWaits(units / count, count, 1)}; }},
    // The loads' layouts are compared element by element and then refused;
    // each is a column narrower than the one before, so that no two share
    // a proof.
    {"tmem", 3, 65536, false,
     [](int64_t units, int count) {
       return Each(count, [&](int i) {
         const int64_t columns = units / count / 128 - i;
         return tk::TmemLoads({128, columns}, columns, 1, std::to_string(i));
       });
     }},
    {"gemm", 8, 32384, true,
     // 32 m + 128 fragment elements for M = m: D and C of 8 columns, A of 16,
     // B 16 x 8; each gemm 16 rows shorter than the one before, so that no
     // two share the proofs of D, A and C.
     [](int64_t units, int count) {
       return Each(count, [&](int i) {
         return tk::WarpGemms((units / count - 128) / 32 / 16 * 16 - 16 * i, 1, 16, "float16", std::to_string(i));
       });
     }},
    {"cp", 10, 65536, true,
     [](int64_t units, int count) { return std::vector{tk::ReplicatedCopies(units / count, count)}; }},
};
enum Size : int64_t { kOneUnit, kAdmitted, kPast };
constexpr const char* kSizeNames[] = {"one", "admitted", "past"};
enum Export : int64_t { kCompile, kCapable, kAnalyze };  // a numeric or an analysis-capable build
constexpr const char* kExportNames[] = {"compile", "capable", "analyze"};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The kernel's units: the smallest kernel of the kind, the largest the
// budget admits, and that one with one construct more.
int64_t Units(const Kind& kind, Size size) {
  if (size == kOneUnit) return kind.name == std::string("gemm") ? 32 * 16 + 128 : kind.name == std::string("tmem") ? 128 : 1;
  const int64_t admitted = kBudget / kind.weight;
  return size == kAdmitted ? admitted : admitted + kind.per_construct;
}

Any KernelOf(const Kind& kind, Size size) {
  const int64_t units = Units(kind, size);
  const int count = static_cast<int>((units + kind.per_construct - 1) / kind.per_construct);
  return build::Array({tk::KernelOf(kind.parts(units, count))});
}

// Whether the export answered (a refusal is an answer, but a kernel the
// budget admits must compile to a module); the error printed when it failed.
bool Call(Export which, const Any& kernels, bool rendered = false) {
  e2e::Outcome out;
  if (which == kAnalyze) {
    out = Frontend().Call("talvex_analyze_module", {kernels, e2e::EmptySchema()});
  } else {
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(which == kCapable)}});
    out = Frontend().Call("talvex_compile_module", {kernels, e2e::EmptySchema(), flags});
  }
  if (out.rc != 0) std::fprintf(stderr, "%s: %s\n", out.kind().c_str(), out.message().c_str());
  if (out.rc != 0 || which == kAnalyze || !rendered) return out.rc == 0;
  if (e2e::Item(e2e::Entry(out.result, "value"), 3).is_none()) {
    std::fprintf(stderr, "no module: %s\n", std::string(e2e::Item(e2e::Entry(out.result, "value"), 0).as_str()).substr(0, 2000).c_str());
    return false;
  }
  return true;
}

// ---- one export in a process of its own --------------------------------

int MeasureInThisProcess(const Kind& kind, Size size, Export which) {
  bench::WatchResidentSet();
  Frontend();
  Any kernels = KernelOf(kind, size);
  return bench::ReportPeak(Call(which, kernels, kind.renders && size != kPast));
}

double MeasureInChild(const Kind& kind, Size size, Export which) {
  static std::map<std::tuple<std::string, int64_t, int64_t>, double> peaks;
  auto found = peaks.find({kind.name, size, which});
  if (found != peaks.end()) return found->second;
  const std::string flag =
      std::string("--peak=") + kind.name + "," + kSizeNames[size] + "," + kExportNames[which];
  return peaks[{kind.name, size, which}] = bench::PeakOfChild(flag);
}

// ---- the benchmarks -------------------------------------------------------

// Benchmark arguments: kind, size, export.
void BM_Export(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  const Size size = static_cast<Size>(state.range(1));
  const Export which = static_cast<Export>(state.range(2));
  const double peak = MeasureInChild(kind, size, which);
  if (peak < 0) {
    state.SkipWithError(peak == bench::kPeakPastTheCap ? "past the memory cap in a process of its own" : "the export failed");
    return;
  }
  Frontend();
  Any kernels = KernelOf(kind, size);
  for (auto _ : state) {
    if (!Call(which, kernels, kind.renders && size != kPast)) state.SkipWithError("the export failed");
  }
  state.SetLabel(std::string(kind.name) + " " + kSizeNames[size] + " " + kExportNames[which]);
  state.counters["units"] = static_cast<double>(Units(kind, size));
  state.counters["peak_MB"] = peak;
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int64_t kind = 0; kind < static_cast<int64_t>(std::size(kKinds)); ++kind) {
    for (int64_t size : {kOneUnit, kAdmitted, kPast}) {
      for (int64_t which : {kCompile, kCapable, kAnalyze}) b->Args({kind, size, which});
    }
  }
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_Export)->Apply(Arguments);

// Reports runs by their label, so that the summary can find them.
class LabelReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ms, peak;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto peak = run.counters.find("peak_MB");
      if (run.error_occurred || peak == run.counters.end()) continue;
      figures_[run.report_label] = {run.GetAdjustedCPUTime(), peak->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const Figures* find(const std::string& label) const {
    auto it = figures_.find(label);
    return it == figures_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figures> figures_;
};

void PrintSummary(const LabelReporter& reporter) {
  std::printf("\nbudget %lld work units; compile (analysis-capable compile, analyze) in ms, compile peak in MB\n",
              static_cast<long long>(kBudget));
  std::printf("%-6s %7s %9s %24s %24s %24s %10s %10s\n", "kind", "weight", "units", "one unit", "admitted", "past",
              "us/unit", "kB/unit");
  for (const Kind& kind : kKinds) {
    auto at = [&](Size size, Export which) { return reporter.find(std::string(kind.name) + " " + kSizeNames[size] + " " + kExportNames[which]); };
    const LabelReporter::Figures* base = at(kOneUnit, kCompile);
    const LabelReporter::Figures* admitted = at(kAdmitted, kCompile);
    const LabelReporter::Figures* past = at(kPast, kCompile);
    if (base == nullptr || admitted == nullptr || past == nullptr) continue;
    const double units = static_cast<double>(Units(kind, kAdmitted) - Units(kind, kOneUnit));
    auto cell = [&](Size size, const LabelReporter::Figures* compile) {
      const LabelReporter::Figures* capable = at(size, kCapable);
      const LabelReporter::Figures* analyze = at(size, kAnalyze);
      char text[64];
      std::snprintf(text, sizeof text, "%.0f (%.0f, %.0f) %.0f", compile->ms, capable ? capable->ms : -1.0,
                    analyze ? analyze->ms : -1.0, compile->peak);
      return std::string(text);
    };
    std::printf("%-6s %7lld %9lld %24s %24s %24s %10.2f %10.2f\n", kind.name, static_cast<long long>(kind.weight),
                static_cast<long long>(Units(kind, kAdmitted)), cell(kOneUnit, base).c_str(),
                cell(kAdmitted, admitted).c_str(), cell(kPast, past).c_str(), (admitted->ms - base->ms) * 1000 / units,
                (admitted->peak - base->peak) * 1024 / units);
  }
}

// --peak=<kind>,<one|admitted|past>,<compile|capable|analyze>
bool ParsePeakFlag(const char* arg, const Kind*& kind, Size& size, Export& which) {
  char kind_name[16], size_name[16], export_name[16];
  if (std::sscanf(arg, "--peak=%15[a-z],%15[a-z],%15[a-z]", kind_name, size_name, export_name) != 3) return false;
  kind = nullptr;
  for (const Kind& k : kKinds) {
    if (std::strcmp(k.name, kind_name) == 0) kind = &k;
  }
  size = std::strcmp(size_name, "one") == 0 ? kOneUnit : std::strcmp(size_name, "admitted") == 0 ? kAdmitted : kPast;
  which = std::strcmp(export_name, "analyze") == 0 ? kAnalyze : std::strcmp(export_name, "capable") == 0 ? kCapable : kCompile;
  return kind != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const Kind* kind;
  Size size;
  Export which;
  if (argc == 2 && ParsePeakFlag(argv[1], kind, size, which)) return MeasureInThisProcess(*kind, size, which);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LabelReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
