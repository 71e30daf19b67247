// Every generated module the end-to-end tests and the examples render
// type-checks against the stand-in engine crate (tests/rust_check/
// talvex_engine and the PyO3 shim beside it), with `cargo check --offline`,
// where a cargo with a new enough rustc is installed; and the check fails on
// faults planted in a module.
//
// The recorded modules and compile inputs are read from
// $TALVEX_RENDERED_MODULES, else from build/rendered_modules, which
// scripts/test.sh fills by running the other tests with
// TALVEX_RECORD_RENDERS set; without them the check fails and says so.
// Failing modules are written to build/tests/rust_check/failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bracket_nesting.h"
#include "cargo_check.h"
#include "deep_text_kernels.h"
#include "nest_kernels.h"
#include "rendered_modules.h"
#include "talvex_testhost/build.h"
#include "talvexc_runner.h"
#include "tile_kernels.h"

namespace rust_check_test {
namespace {

namespace fs = std::filesystem;
using rust_check::CheckFailure;
using rust_check::RenderedModule;

fs::path CheckDir() { return TALVEX_RUST_CHECK_DIR; }

fs::path RecordedDir() {
  const char* dir = std::getenv("TALVEX_RENDERED_MODULES");
  return dir != nullptr ? fs::path(dir) : fs::path(TALVEX_RENDERED_MODULES_DIR);
}

rust_check::CheckCrate Crate(const rust_check::Toolchain& toolchain, const std::string& name) {
  return rust_check::CheckCrate(toolchain, CheckDir() / name, TALVEX_RUST_STAND_INS_DIR, CheckDir() / "target");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The kernel names the module's metadata lists.
std::string KernelNames(const std::string& source) {
  std::smatch m;
  if (std::regex_search(source, m, std::regex(R"(BUILD_IDENTITY_JSON,\s*&\[([^\]]*)\])"))) return m[1];
  return "?";
}

// The module-level item (function or split-helper module) holding `line`.
std::string EnclosingItem(const std::vector<std::string>& lines, int line) {
  static const std::regex item(R"(^(?:pub\(super\) )?(?:async )?(?:fn|mod) (\w+))");
  for (int i = std::min<int>(line, static_cast<int>(lines.size())) - 1; i >= 0; --i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, item)) return m[1];
  }
  return "the module's head";
}

// What a failure prints: the module, its kernels, the first error and the
// line it names.
std::string Report(const RenderedModule& module, const CheckFailure& failure) {
  std::ostringstream report;
  report << "module " << module.origin << " (kernels " << KernelNames(module.source) << ") does not type-check:\n";
  const std::vector<std::string> lines = Lines(module.source);
  if (failure.line > 0 && failure.line <= static_cast<int>(lines.size())) {
    report << "  line " << failure.line << ", in " << EnclosingItem(lines, failure.line) << ": " << failure.message
           << "\n  " << failure.line << " | " << lines[failure.line - 1] << "\n";
  } else {
    report << "  " << failure.message << "\n" << failure.output;
  }
  return report.str();
}

std::string FileName(const std::string& origin) {
  std::string name;
  for (char c : origin) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ? c : '_';
  return name + ".rs";
}

// Kinds of text only few recorded modules hold, each of which a module the
// check compiles must hold: (what, a line of it). The forms of inputs past
// the nesting bound are DeepInputsTypeCheck's.
constexpr std::pair<const char*, const char*> kTextKinds[] = {
    {"a typed tcgen05.cp", "v2::tile::tcgen05_cp::<"},
};

// The modules a listed test records are left out past its size, and so are
// those of every row of a listed suite, whose recorded names write each "/"
// of the test's name as "_"; no other test's.
TEST(RustCheckLeftOut, TheModulesOfAListedTestOrOfEachRowOfAListedSuite) {
  struct Case {
    const char* origin;
    size_t lines;
    const char* left_out_by;  // null: checked
  };
  const Case cases[] = {
      {"ArraysOfKernelsOfSizeDrivenWork_OrdinaryInputs.CompileAsBefore_196KernelsOfAWaitOver1024Words.0."
       "compile_module (as recorded)",
       830000, "ArraysOfKernelsOfSizeDrivenWork/OrdinaryInputs.CompileAsBefore"},
      {"ArraysOfKernelsOfSizeDrivenWork_OrdinaryInputs.CompileAsBefore_15KernelsOfFourWarpGemmsOverA64x8Accumulator.0."
       "compile_module (as recorded)",
       40000, nullptr},
      {"SharedIndicesAndLongExpressions_OrdinaryInputs.CompileAsBefore_3900StoresSharingOne50NodeIndex.0."
       "compile_module (analysis-capable)",
       225000, "SharedIndicesAndLongExpressions/OrdinaryInputs.CompileAsBefore"},
      {"DeepIrExports.CompilationOfADeepLoopNest.0.compile_module (as recorded)", 2000000,
       "DeepIrExports.CompilationOfADeepLoopNest"},
      {"DeepIrExports.CompilationOfADeepKernel.0.compile_module (as recorded)", 217000, nullptr},
      {"LineNet.LinesKeptInPlaceLevelInsideLevelAreCountedOnce.1.compile_module (as recorded)", 75000,
       "LineNet.LinesKeptInPlaceLevelInsideLevelAreCountedOnce"},
      {"LineNet.LinesKeptInPlaceLevelInsideLevelAreCountedOnceAgain.1.compile_module (as recorded)", 75000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const rust_check::LeftOut* left_out = rust_check::LeftOutBy(c.origin, c.lines);
    EXPECT_EQ(left_out != nullptr ? std::string(left_out->test) : "", c.left_out_by ? c.left_out_by : "");
  }
}

#define TOOLCHAIN_OR_SKIP(toolchain)                                                        \
  const rust_check::ToolchainSearch search = rust_check::FindToolchain();                   \
  if (!search.found) GTEST_SKIP() << "generated modules are not type-checked: " << search.reason; \
  const rust_check::Toolchain& toolchain = *search.found

TEST(RustCheck, EveryRenderedModuleTypeChecks) {
  TOOLCHAIN_OR_SKIP(toolchain);
  rust_check::RenderedModules rendered = rust_check::CollectRenderedModules(RecordedDir(), TALVEX_EXAMPLES_DIR);
  // Without the tests' recordings only the examples would be checked.
  ASSERT_GT(rendered.recorded_inputs, 0u)
      << "no recorded compile inputs in " << RecordedDir().string()
      << ": record them first by running the other tests with TALVEX_RECORD_RENDERS=" << RecordedDir().string()
      << " (ctest --test-dir BUILD -LE rust_check), or run scripts/test.sh, which records them and then runs this "
         "check";
  std::cout << "type-checking " << rendered.modules.size() << " distinct generated modules with rustc "
            << toolchain.rustc_version << ": " << rendered.rendered << " rendered from "
            << rendered.recorded_inputs << " recorded compile inputs of " << RecordedDir().string()
            << " and the examples, " << rendered.left_out.size() << " left out, " << rendered.not_rendered.size()
            << " builds rendered no module" << std::endl;
  for (size_t i = 0; i < rendered.left_out.size(); ++i) {
    std::cout << "  left out: " << rendered.left_out[i] << std::endl;
    EXPECT_LE(rendered.left_out_nesting[i], e2e::kMaxModuleNesting) << rendered.left_out[i];
  }
  for (const std::string& module : rendered.unlisted) {
    ADD_FAILURE() << "module " << module << " is over " << rust_check::kMaxModuleLines
                  << " lines, and its test is none the type check leaves out (kLeftOut, docs/testing.md)";
  }
  for (const std::string& build : rendered.not_rendered) std::cout << "  no module: " << build << std::endl;
  // Whatever the input's depth, rustc's default stack builds every module.
  for (const RenderedModule& module : rendered.modules) {
    const e2e::Nesting nesting = e2e::BracketNesting(module.source);
    EXPECT_LE(nesting.depth, e2e::kMaxModuleNesting)
        << "module " << module.origin << " nests " << nesting.depth << " deep at line " << nesting.line;
  }
  for (const auto& kind : kTextKinds) {
    const auto& [what, text] = kind;
    const bool seen = std::any_of(rendered.modules.begin(), rendered.modules.end(), [&](const RenderedModule& m) {
      return m.source.find(kind.second) != std::string::npos;
    });
    EXPECT_TRUE(seen) << "no module the check compiles holds " << what << " (\"" << text
                      << "\"): the recordings lack the tests of it";
  }
  rust_check::CheckCrate crate = Crate(toolchain, "modules");
  fs::remove_all(CheckDir() / "failed");
  // Modules go to cargo in rounds, each round's modules spread over one
  // crate per core that cargo checks side by side.
  constexpr size_t kModulesPerRound = 128;
  size_t failed = 0;
  for (size_t first = 0; first < rendered.modules.size(); first += kModulesPerRound) {
    const size_t end = std::min(rendered.modules.size(), first + kModulesPerRound);
    std::vector<std::string> sources;
    for (size_t i = first; i < end; ++i) sources.push_back(rendered.modules[i].source);
    std::vector<std::optional<CheckFailure>> failures = crate.CheckAll(sources);
    for (size_t i = first; i < end; ++i) {
      const std::optional<CheckFailure>& failure = failures[i - first];
      if (!failure) continue;
      ++failed;
      const RenderedModule& module = rendered.modules[i];
      fs::create_directories(CheckDir() / "failed");
      std::ofstream(CheckDir() / "failed" / FileName(module.origin), std::ios::binary) << module.source;
      ADD_FAILURE() << Report(module, *failure);
    }
  }
  std::cout << "checked " << rendered.modules.size() << " modules: " << failed << " failed, "
            << rendered.left_out.size() << " left out" << std::endl;
}

// The first line of `text` that holds `part`, from 1; 0 when none does.
int LineOf(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  return at == std::string::npos ? 0 : static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
}

std::string ReplaceFirst(std::string text, const std::string& part, const std::string& replacement) {
  text.replace(text.find(part), part.size(), replacement);
  return text;
}

// A thread-scope bfloat16 sum, whose values the engine narrows from f32
// and widens back with conversions.
RenderedModule Bf16Sum() {
  namespace tk = e2e::tile_kernels;
  ffi_host::Any source = tk::Buf("BX", "bfloat16", {4, 8}, "local");
  ffi_host::Any sum = tk::Buf("BY", "bfloat16", {4}, "local");
  ffi_host::Any call = tk::TileCall("sum", {tk::Region(sum, {4}), tk::Region(source, {4, 8}),
                                            testhost::build::Array({ffi_host::Any::Int(1)}), ffi_host::Any::Bool(true)},
                                    tk::kThread);
  return {"a bfloat16 tile sum (numeric)", tk::CompileKernel(tk::TileKernel({}, {source, sum}, {call}))};
}

// Each form of text that only inputs past the nesting bound hold, in a
// kernel just past it (the recorded modules of NestingBound, checked with
// the others, hold them deeper): chains of every operator and type as named
// steps, nested helpers that are synchronous, asynchronous (awaited as
// boxed futures) or take the live mask of the loop they leave, around
// stores, waits and syncs, inside loops, whiles, ifs with else branches and
// their mix, and nested helpers that give a value back: of selects,
// if_then_else calls, Ands and Ors, of a select of pointers (its address
// bits), and at one lane inside a closure (without the warp); and a wait's
// predicate calling closures of its own. rustc builds each at its default
// stack, and each nests under the bound.
TEST(RustCheck, DeepInputsTypeCheck) {
  TOOLCHAIN_OR_SKIP(toolchain);
  namespace dk = e2e::deep_text_kernels;
  namespace nk = e2e::nest_kernels;
  struct Case {
    const char* name;
    ffi_host::Any kernel;
    const char* form;  // a line of the form
    const char* build;
  };
  const Case cases[] = {
      {"a chain of 300 int32 additions", dk::UniformChain(300), "let step_", "numeric"},
      {"a chain of 150 float16 additions", dk::UniformChain(150, "float16"), "let step_", "numeric"},
      {"300 negations of a lane set", dk::MaskNegations(300), "let step_", "numeric"},
      {"a loop of 300 guarded breaks", dk::GuardedSequence(300), "split_loop_live_mask_", "numeric"},
      {"140 nested ifs around a store", nk::NestKernel(nk::Shape::kUniformIf, nk::Leaf::kStoreNeverSuspends,
                                                       nk::Arrangement::kNested, 140),
       "pub(super) fn kernel_0_nested_", "numeric"},
      {"140 nested loops around a wait",
       nk::NestKernel(nk::Shape::kFor, nk::Leaf::kWait, nk::Arrangement::kNested, 140),
       "let nested_helper_future: std::pin::Pin<Box<dyn std::future::Future<", "synccheck"},
      {"140 nested varying ifs around a wait",
       nk::NestKernel(nk::Shape::kVaryingIf, nk::Leaf::kWait, nk::Arrangement::kNested, 140),
       "pub(super) async fn kernel_0_nested_", "racecheck"},
      {"140 nested lane-uniform selects", dk::LazyChain(dk::Lazy::kUniformSelects, 140), "*nested_value_out = ",
       "numeric"},
      {"140 nested varying selects", dk::LazyChain(dk::Lazy::kVaryingSelects, 140), "*nested_value_out = ",
       "numeric"},
      {"140 nested Ands", dk::LazyChain(dk::Lazy::kAnds, 140), "*nested_value_out = ", "numeric"},
      {"140 nested Ors", dk::LazyChain(dk::Lazy::kOrs, 140), "*nested_value_out = ", "numeric"},
      {"140 nested if_then_else calls", dk::LazyChain(dk::Lazy::kIfThenElses, 140), "*nested_value_out = ",
       "numeric"},
      {"chains of 100 operations of every operator and type", dk::OperatorChains(100), "let step_", "numeric"},
      {"252 lane-uniform selects of pointers", dk::PointerSelectWait(252, false),
       "*nested_value_out = invocation_address_", "numeric"},
      {"252 varying selects of pointers", dk::PointerSelectWait(252, true), "*nested_value_out = invocation_address_",
       "racecheck"},
      {"300 selects one lane evaluates", dk::LaneCopyOffset(300, dk::LaneChain::kSelects, true), "    nested_lane: usize,",
       "numeric"},
      {"a select of 300 Ands one lane evaluates", dk::LaneCopyOffset(300, dk::LaneChain::kAnds),
       ") -> Result<(), EngineError> {", "numeric"},
      {"a select of 300 Ors one lane evaluates", dk::LaneCopyOffset(300, dk::LaneChain::kOrs),
       ") -> Result<(), EngineError> {", "synccheck"},
      {"255 subtractions in a wait's predicate", dk::WaitPredicateChain(255, false), "let declared_wait_step_",
       "numeric"},
      {"a mix of 300 operations in a wait's predicate", dk::WaitPredicateChain(300, true), "let declared_wait_step_",
       "numeric"},
      {"140 nested whiles around a wait",
       nk::NestKernel(nk::Shape::kWhileBreak, nk::Leaf::kWait, nk::Arrangement::kNested, 140),
       "pub(super) async fn kernel_0_nested_", "numeric"},
      {"140 nested ifs with else branches around a wait",
       nk::NestKernel(nk::Shape::kUniformIf, nk::Leaf::kWait, nk::Arrangement::kNested, 140),
       "pub(super) async fn kernel_0_nested_", "synccheck"},
      {"a mix of 140 levels around a wait",
       nk::NestKernel(nk::Shape::kMix, nk::Leaf::kWait, nk::Arrangement::kNested, 140),
       "pub(super) async fn kernel_0_nested_", "numeric"},
      {"a mix of 140 levels around syncs",
       nk::NestKernel(nk::Shape::kMix, nk::Leaf::kSyncs, nk::Arrangement::kNested, 140),
       "pub(super) async fn kernel_0_nested_", "racecheck"},
  };
  std::vector<RenderedModule> modules;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = rust_check::CompileInBuild(c.kernel, c.build);
    ASSERT_FALSE(source.empty()) << "no module";
    EXPECT_NE(source.find(c.form), std::string::npos) << c.form;
    const e2e::Nesting nesting = e2e::BracketNesting(source);
    EXPECT_LE(nesting.depth, e2e::kMaxModuleNesting) << "at line " << nesting.line;
    modules.push_back({std::string(c.name) + " (" + c.build + ")", source});
  }
  std::vector<std::string> sources;
  for (const RenderedModule& m : modules) sources.push_back(m.source);
  std::vector<std::optional<CheckFailure>> failures = Crate(toolchain, "deep").CheckAll(sources);
  for (size_t i = 0; i < modules.size(); ++i) {
    if (failures[i]) ADD_FAILURE() << Report(modules[i], *failures[i]);
  }
}

TEST(RustCheck, PlantedFaultsFailTheCheck) {
  TOOLCHAIN_OR_SKIP(toolchain);
  struct Base {
    RenderedModule module;
    const char* kernels;  // as the report names them
  };
  const Base bases[] = {
      {{"examples/shared_sum_kernel.json (numeric)",
        rust_check::CompileInBuild(e2e::ReadFile(fs::path(TALVEX_EXAMPLES_DIR) / "shared_sum_kernel.json"), "numeric")},
       "\"shared_sum\""},
      {Bf16Sum(), "\"main\""},
  };
  for (const Base& base : bases) {
    ASSERT_NE(base.module.source.find("async fn warp_main("), std::string::npos)
        << base.module.origin << ": " << base.module.source.substr(0, 2000);
  }
  const std::string& shared_sum = bases[0].module.source;
  // The warp function's first binding, renamed at its next use.
  std::smatch binding;
  const std::string body = shared_sum.substr(shared_sum.find("let mut ctx = artifact_warp_context(warp);"));
  ASSERT_TRUE(std::regex_search(body, binding, std::regex(R"(\blet (\w+) = )")));
  const std::string name = binding[1];
  const std::string first_use = "(&" + name + ")";
  // The first awaited barrier, whose future is then kept while the warp
  // arrives at another barrier.
  std::smatch barrier;
  ASSERT_TRUE(std::regex_search(body, barrier, std::regex(R"(v2::sync::bar_sync\(warp, [^;]*\)\.await\?;)")));
  const std::string awaited = barrier[0];
  const std::string pending = awaited.substr(0, awaited.size() - std::string(".await?;").size());
  struct Fault {
    const char* what;
    size_t base;
    std::string part;  // replaced where it first occurs
    std::string replacement;
  };
  const Fault faults[] = {
      {"a removed .await", 0, ").await?;", ")?;"},
      {"an extra argument", 0, ").await?;", ", 0_i64).await?;"},
      {"a misnamed variable", 0, first_use, "(&" + name + "_misnamed)"},
      {"a removed ? on a load", 0, "\"A\"))?);", "\"A\")));"},
      {"a lane value where a register is expected", 0, "v2_register((load_1).clone())", "(load_1).clone()"},
      {"a load marker of another space than its address", 0, "Ld<v2::reg::variant::F32, v2::Global>>",
       "Ld<v2::reg::variant::F32, v2::Shared>>"},
      {"a barrier id of the wrong type", 0, "0_i64, 64_i64).await?;", "0_u32, 64_i64).await?;"},
      {"a branch kind that is none", 0, "branch_context::<v2::control::Ordinary>", "branch_context::<v2::Global>"},
      {"an engine future kept while the warp is used again", 0, awaited,
       "let pending = " + pending +
           "; v2::sync::bar_arrive(warp, v2_context(ctx), v2::SiteId::new(1_u64), 0_i64, 64_i64)?; pending.await?;"},
      {"a conversion whose carriers are swapped", 1,
       "Cvt<v2::reg::variant::F32, v2::reg::variant::Bf16, v2::reg::variant::Rn>",
       "Cvt<v2::reg::variant::Bf16, v2::reg::variant::F32, v2::reg::variant::Rn>"},
  };
  // The modules as rendered and each planted variant, checked in one round:
  // every failure must come back to its own module.
  std::vector<RenderedModule> modules;
  for (const Base& base : bases) modules.push_back(base.module);
  std::vector<int> lines;
  for (const Fault& fault : faults) {
    const RenderedModule& module = bases[fault.base].module;
    lines.push_back(LineOf(module.source, fault.part));
    ASSERT_GT(lines.back(), 0) << module.origin << " no longer holds " << fault.part;
    modules.push_back({module.origin + " with " + fault.what, ReplaceFirst(module.source, fault.part, fault.replacement)});
  }
  std::vector<std::string> sources;
  for (const RenderedModule& m : modules) sources.push_back(m.source);
  std::vector<std::optional<CheckFailure>> failures = Crate(toolchain, "planted").CheckAll(sources);
  ASSERT_EQ(failures.size(), modules.size());
  for (size_t i = 0; i < std::size(bases); ++i) {
    ASSERT_FALSE(failures[i].has_value()) << Report(modules[i], *failures[i]);
  }
  for (size_t f = 0; f < std::size(faults); ++f) {
    SCOPED_TRACE(faults[f].what);
    const size_t i = std::size(bases) + f;
    ASSERT_TRUE(failures[i].has_value());
    EXPECT_EQ(failures[i]->line, lines[f]) << failures[i]->output;
    const std::string report = Report(modules[i], *failures[i]);
    EXPECT_NE(report.find("kernels " + std::string(bases[faults[f].base].kernels)), std::string::npos) << report;
    EXPECT_NE(report.find("line " + std::to_string(lines[f]) + ", in warp_main: error"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace rust_check_test
