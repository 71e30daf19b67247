// Generated modules nest under the library's bound whatever the input's
// depth, through the compile export as a host calls it: a lane-uniform chain
// (of integers, and of float16 values rounded after every step), chains of
// every operator and type, a chain of negations of a lane set, chains of
// selects, if_then_else calls, Ands and Ors each evaluated inside the one
// before, a long sequence of guarded statements, and every nest shape of
// nest_kernels.h just past the bound around a wait and around a store in a
// kernel that never suspends (asynchronous and synchronous helpers; loops
// alone around a store only), and a mix around syncs, at the default split
// thresholds and with them forced low. Deep, each renders under the bound,
// at the default thresholds as named steps, nested helpers or nested
// helpers that give a value back (low thresholds split the sequence into
// runs first); a few levels deep, the same input needs none of them. Then
// the operands only other evaluators than a warp meet deep: a wait on a
// select chain of pointers, a copy whose offset one lane evaluates inside
// a closure, a wait's predicate, each from a few levels to thousands. That
// rustc builds each form, the type check shows: it checks these modules
// (RustCheck.EveryRenderedModuleTypeChecks) and one of each form
// (RustCheck.DeepInputsTypeCheck).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deep_text_kernels.h"
#include "frontend_host.h"
#include "module_values.h"
#include "nest_kernels.h"
#include "ordinary_kernels.h"
#include "bracket_nesting.h"
#include "talvex_testhost/build.h"

namespace nesting_bound_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace nk = e2e::nest_kernels;
namespace dk = e2e::deep_text_kernels;

// The default split thresholds, or every line threshold at 8 (and each loop
// extent limit at 64, past every loop here).
Any Thresholds(bool forced_low) {
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  Any defaults = frontend.Call("talvex_split_thresholds", {}).result;
  if (!forced_low) return defaults;
  std::vector<std::pair<Any, Any>> entries;
  for (const auto& [key, value] : ffi_host::MapItems(defaults.as_obj())) {
    entries.emplace_back(key, Any::Int(key.as_str().find("_EXTENT") != std::string_view::npos ? 64 : 8));
  }
  return build::Map(std::move(entries));
}

// The module of `kernel`, or "no module: " and why.
std::string Compile(const Any& kernel, bool forced_low) {
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                          {Any::Str("split_thresholds"), Thresholds(forced_low)},
                          {Any::Str("analysis_capable"), Any::Bool(false)}});
  e2e::Outcome out = frontend.Call("talvex_compile_module", {build::Array({kernel}), e2e::EmptySchema(), flags});
  if (out.rc != 0) return "no module: " + out.kind() + ": " + out.message();
  Any error = e2e::Entry(out.result, "error");
  if (!error.is_none()) return "no module: " + std::string(e2e::Entry(error, "message").as_str());
  Any value = e2e::Entry(out.result, "value");
  if (!e2e::Item(value, 4).is_none()) {
    return "no module: " + std::string(e2e::Entry(e2e::Item(value, 4), "message").as_str());
  }
  const nlohmann::json unsupported = nlohmann::json::parse(e2e::Item(value, 0).as_str())["kernels"][0]["unsupported"];
  if (!unsupported.empty()) return "no module: " + unsupported.dump();
  if (e2e::Item(value, 3).is_none()) return "no module: no source";
  return std::string(e2e::Item(value, 3).as_str());
}

struct Case {
  std::string name;
  std::function<Any(int64_t)> kernel;
  int64_t shallow;
  int64_t deep;
  std::string_view deep_form;  // what only the deep input's module holds
};

constexpr std::string_view kStep = "let step_";
constexpr std::string_view kNestedHelper = "fn kernel_0_nested_";
constexpr std::string_view kNestedValue = "*nested_value_out = ";

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"a chain of int32 additions", [](int64_t d) { return dk::UniformChain(d); }, 20, 300, kStep},
      {"a chain of float16 additions", [](int64_t d) { return dk::UniformChain(d, "float16"); }, 8, 150, kStep},
      {"a chain of negations of a lane set", dk::MaskNegations, 20, 300, kStep},
      {"a sequence of guarded statements", dk::GuardedSequence, 20, 300, kNestedHelper},
      {"a chain of lane-uniform selects", [](int64_t d) { return dk::LazyChain(dk::Lazy::kUniformSelects, d); }, 20,
       300, kNestedValue},
      {"a chain of varying selects", [](int64_t d) { return dk::LazyChain(dk::Lazy::kVaryingSelects, d); }, 20, 300,
       kNestedValue},
      {"a chain of Ands", [](int64_t d) { return dk::LazyChain(dk::Lazy::kAnds, d); }, 20, 300, kNestedValue},
      // Four blocks a level, whose captures are declined and kept in place
      // with the nested helpers inside them.
      {"the line net's nest", [](int64_t d) { return e2e::Item(e2e::ordinary_kernels::LoopNest(d), 0); }, 4, 40,
       kNestedHelper},
  };
  for (nk::Shape shape : nk::kShapes) {
    for (nk::Leaf leaf : {nk::Leaf::kWait, nk::Leaf::kStoreNeverSuspends}) {
      // Loops alone around a wait, which the kept-capture check lowers, keeping
      // no declined capture, as often as its caps allow (40 s at 140 levels),
      // are in the mix here and in the type check.
      if (shape == nk::Shape::kFor && leaf == nk::Leaf::kWait) continue;
      // Just past the blocks one function holds: a loop of two trips opens
      // two blocks a level, the other shapes one (a loop of one trip too).
      cases.push_back({"a nest of " + std::string(nk::NameOf(shape)) + " around a " + std::string(nk::NameOf(leaf)),
                       [shape, leaf](int64_t d) { return nk::NestKernel(shape, leaf, nk::Arrangement::kNested, d); },
                       8, shape == nk::Shape::kSeqAroundNext ? 70 : 140, kNestedHelper});
    }
  }
  const Case more[] = {
      {"a chain of Ors", [](int64_t d) { return dk::LazyChain(dk::Lazy::kOrs, d); }, 20, 300, kNestedValue},
      {"a chain of if_then_else calls", [](int64_t d) { return dk::LazyChain(dk::Lazy::kIfThenElses, d); }, 20, 300,
       kNestedValue},
      {"chains of every operator and type", dk::OperatorChains, 4, 100, kStep},
      {"a mix of every nest shape around syncs",
       [](int64_t d) { return nk::NestKernel(nk::Shape::kMix, nk::Leaf::kSyncs, nk::Arrangement::kNested, d); }, 8,
       140, kNestedHelper},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  return cases;
}

TEST(NestingBound, DeepInputsRenderUnderTheBoundAndShallowOnesNeedNoStepOrHelper) {
  for (const Case& c : Cases()) {
    for (bool forced_low : {false, true}) {
      for (const int64_t depth : {c.shallow, c.deep}) {
        SCOPED_TRACE(c.name + ", " + std::to_string(depth) + " deep" + (forced_low ? ", thresholds forced low" : ""));
        const std::string source = Compile(c.kernel(depth), forced_low);
        ASSERT_FALSE(source.starts_with("no module")) << source;
        const e2e::Nesting nesting = e2e::BracketNesting(source);
        EXPECT_LE(nesting.depth, e2e::kMaxModuleNesting) << "at line " << nesting.line;
        const bool shallow = depth == c.shallow;
        if (shallow) {
          for (std::string_view form : {kStep, kNestedHelper, kNestedValue}) {
            EXPECT_EQ(source.find(form), std::string::npos) << form;
          }
        } else if (!forced_low) {
          EXPECT_NE(source.find(c.deep_form), std::string::npos) << c.deep_form;
        }
      }
    }
  }
}

// The operands a warp does not evaluate, past the bound in each of their
// evaluators: a nested helper gives back a pointer select's branch as the
// select merges it (its address bits), one lane's value as its scalar (from
// a closure, without the warp), and a wait's predicate calls closures of
// its own. Shallow, none is there; deep, every module nests under the
// bound, from about the bound (where the form may not be needed yet) to
// thousands of levels.
struct Deep {
  std::string name;
  std::function<Any(int64_t)> kernel;
  std::vector<int64_t> depths;
  std::string_view form;  // in every module from the second depth on
};

constexpr std::string_view kLaneHelper = "    nested_lane: usize,\n";
constexpr std::string_view kWaitStep = "let declared_wait_step_";

void ExpectUnderTheBound(const Deep& d) {
  SCOPED_TRACE(d.name);
  const std::string shallow = Compile(d.kernel(5), false);
  ASSERT_FALSE(shallow.starts_with("no module")) << shallow;
  for (std::string_view form : {kNestedHelper, kNestedValue, kWaitStep}) EXPECT_EQ(shallow.find(form), std::string::npos);
  for (size_t i = 0; i < d.depths.size(); ++i) {
    SCOPED_TRACE(std::to_string(d.depths[i]) + " deep");
    const std::string source = Compile(d.kernel(d.depths[i]), false);
    ASSERT_FALSE(source.starts_with("no module")) << source.substr(0, 2000);
    const e2e::Nesting nesting = e2e::BracketNesting(source);
    EXPECT_LE(nesting.depth, e2e::kMaxModuleNesting) << "at line " << nesting.line;
    if (i > 0 || d.depths.size() == 1) {
      EXPECT_NE(source.find(d.form), std::string::npos) << d.form;
    }
  }
}

constexpr int64_t kChainDepths[] = {127, 252, 700, 5000};

TEST(NestingBound, APointerSelectChainOfAWaitIsGivenBackAsItsAddressBits) {
  const std::vector<int64_t> depths(std::begin(kChainDepths), std::end(kChainDepths));
  // The helper writes the bits it read of the pointer, which is no value a
  // warp value holds.
  constexpr std::string_view kBits = "*nested_value_out = invocation_address_";
  ExpectUnderTheBound({"lane-uniform conditions", [](int64_t d) { return dk::PointerSelectWait(d, false); }, depths, kBits});
  ExpectUnderTheBound({"varying conditions", [](int64_t d) { return dk::PointerSelectWait(d, true); }, depths, kBits});
}

// Each a test of its own: four depths to 5,000 take seconds each.
void ExpectLaneChainUnderTheBound(dk::LaneChain chain, const std::string& name) {
  ExpectUnderTheBound({"a select chain of " + name, [chain](int64_t d) { return dk::LaneCopyOffset(d, chain); },
                       std::vector<int64_t>(std::begin(kChainDepths), std::end(kChainDepths)),
                       ") -> Result<(), EngineError> {"});
}

TEST(NestingBound, AnOffsetOneLaneEvaluatesGoesOnInHelpersWithoutTheWarp) {
  ExpectLaneChainUnderTheBound(dk::LaneChain::kSelects, "selects");
  // Conditions over the thread index: the lane is the helper's too.
  const std::string source = Compile(dk::LaneCopyOffset(300, dk::LaneChain::kSelects, true), false);
  ASSERT_FALSE(source.starts_with("no module")) << source.substr(0, 2000);
  EXPECT_NE(source.find(kLaneHelper), std::string::npos);
  EXPECT_LE(e2e::BracketNesting(source).depth, e2e::kMaxModuleNesting);
}

TEST(NestingBound, AnOffsetOfLogicOneLaneEvaluatesGoesOnInHelpersWithoutTheWarp) {
  ExpectLaneChainUnderTheBound(dk::LaneChain::kAnds, "Ands");
  ExpectLaneChainUnderTheBound(dk::LaneChain::kOrs, "Ors");
}

TEST(NestingBound, AWaitPredicatesDeepPartsAreClosuresOfTheirOwn) {
  ExpectUnderTheBound({"subtractions", [](int64_t d) { return dk::WaitPredicateChain(d, false); }, {255}, kWaitStep});
  ExpectUnderTheBound({"a mix", [](int64_t d) { return dk::WaitPredicateChain(d, true); }, {1500}, kWaitStep});
}

}  // namespace
}  // namespace nesting_bound_test
