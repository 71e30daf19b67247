// The generated modules to type-check: every module the tests recorded
// (TALVEX_RECORD_RENDERS, tests/e2e/render_recorder.cc), and each recorded
// compile input and each example kernel compiled again in every build kind:
// numeric, synccheck, racecheck, and numeric with split thresholds forced
// low. Identical texts are kept once; the modules of a few tests are left
// out, each test named with its reason, and so are the builds that render no
// module.
#ifndef TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_
#define TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace rust_check {

struct RenderedModule {
  std::string origin;  // the recording or example, and the build
  std::string source;
};

struct RenderedModules {
  std::vector<RenderedModule> modules;  // distinct texts
  size_t rendered = 0;                  // texts seen, repeats included
  size_t recorded_inputs = 0;           // compile inputs read back
  // Left out: "origin (N lines): why", and their texts' deepest nesting
  // (every module is read, checked or not).
  std::vector<std::string> left_out;
  std::vector<size_t> left_out_nesting;
  // "origin (N lines)": over kMaxModuleLines, of a test not left out.
  std::vector<std::string> unlisted;
  std::vector<std::string> not_rendered;  // "origin (build): why": compiles that gave no module
};

// The tests whose modules of more than `lines` lines the type check leaves
// out, and why: what they hold, it compiles in other modules (rustc takes
// about 10 s for 40,000 lines of ordinary kernels, nearly 3 minutes for the
// 75,000 of a nest 1,334 levels deep). docs/testing.md gives the same list.
struct LeftOut {
  std::string_view test;
  size_t lines;
  std::string_view reason;
};
inline constexpr LeftOut kLeftOut[] = {
    {"LineNet.LinesKeptInPlaceLevelInsideLevelAreCountedOnce", 0,
     "75,000 lines, nearly 3 minutes of rustc: a nest 1,334 levels deep of loops, whiles and ifs around a wait "
     "and a typed tcgen05.cp, each of whose forms smaller modules hold"},
    {"DeepIrExports.CompilationOfADeepLoopNest", 0,
     "2 million lines (360 MB): 100,000 nested loops, as RustCheck.DeepInputsTypeCheck's nests past the bound"},
    {"SharedIndicesAndLongExpressions/OrdinaryInputs.CompileAsBefore", 50000,
     "two of its inputs (225,000 and 450,000 lines) and the analysis-capable and forced-split builds of two more "
     "(60,000 to 470,000), a minute of rustc or more each: the stores over one shared index and the dot products "
     "of its smaller modules, many times over"},
    {"ArraysOfKernelsOfSizeDrivenWork/OrdinaryInputs.CompileAsBefore", 50000,
     "830,000 lines (78 MB): 196 kernels of a wait over 1,024 words, a match arm a word, the waits of smaller "
     "modules many times over"},
    {"CallBudget.TheKernelsOfOneCallShareItsBudget", 0,
     "590,000 lines each: a typed tcgen05.cp of 65,536 replicas, nine lines of its tables a replica, as "
     "TileAsyncExports' copy of one replica"},
};
// A module of more lines, of a test not left out, fails the check: each
// one this large is named above with its reason.
inline constexpr size_t kMaxModuleLines = 250000;

// The entry of kLeftOut that leaves out a module of `lines` lines recorded
// as `origin` ("<test>.<n> ...", each "/" of a test's name written "_",
// a test of a parameterized suite named with its instantiation and
// without its row), if any.
const LeftOut* LeftOutBy(const std::string& origin, size_t lines);

RenderedModules CollectRenderedModules(const std::filesystem::path& recorded_dir,
                                       const std::filesystem::path& examples_dir);

// The generated source of `kernels_json` (a JSON graph of a PrimFunc or an
// array of them) in the build `build` ("numeric", "synccheck", "racecheck"
// or "numeric, splits forced"); empty when it renders none.
std::string CompileInBuild(const std::string& kernels_json, const std::string& build);
// The same of kernels built in the test host (a PrimFunc or an array).
std::string CompileInBuild(const ffi_host::Any& kernels, const std::string& build);

}  // namespace rust_check

#endif  // TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_
