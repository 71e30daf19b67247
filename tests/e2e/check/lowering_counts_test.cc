// How many times compiling a nest lowers its innermost statement, read
// through the lowering-counts export of the checking library (an instrument
// of the tests, which the product does not export): a declined split
// attempt around a statement must not lower it once more for every level
// around it, so a nest 12, 24 or 48 levels deep lowers its innermost
// statement as often as one level does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "nest_kernels.h"
#include "talvex_testhost/build.h"

namespace lowering_counts_test {
namespace {

using ffi_host::Any;
using e2e::nest_kernels::Arrangement;
using e2e::nest_kernels::kLeaves;
using e2e::nest_kernels::kShapes;
using e2e::nest_kernels::Leaf;
using e2e::nest_kernels::NameOf;
using e2e::nest_kernels::NestKernel;
using e2e::nest_kernels::Shape;
namespace build = testhost::build;

// The times compiling the nest of `shape` around `leaf`, `depth` levels
// deep (default split thresholds), lowered its innermost statement.
int64_t LoweringsOfLeaf(Shape shape, int64_t depth, Leaf leaf = Leaf::kWait) {
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  std::vector<Any> leaves;
  const Any kernel = NestKernel(shape, leaf, Arrangement::kNested, depth, &leaves);
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), frontend.Call("talvex_split_thresholds", {}).result},
                          {Any::Str("analysis_capable"), Any::Bool(false)}});
  const Any counts =
      e2e::Value(frontend.Call("talvex_lowering_counts", {build::Array({kernel}), e2e::EmptySchema(), flags}));
  // A failed call has no counts (the failure is reported above): none read.
  if (!counts.is_object()) return -1;
  std::optional<Any> count = ffi_host::MapGet(counts.as_obj(), leaves.at(0));
  return count ? count->as_int() : 0;
}

// The instruments the tests read (the lowering counts here, the layout
// proofs' verdicts in layout_proofs_test.cc) are exports of the checking
// library alone.
TEST(CheckingLibrary, ItsInstrumentsAreExportsOfItsOwn) {
  for (const char* name : {"__tvm_ffi_talvex_lowering_counts", "__tvm_ffi_talvex_layout_proof_verdict"}) {
    for (const auto& [library, exported] : {std::pair<const char*, bool>{TALVEX_FRONTEND_LIBRARY, true},
                                            std::pair<const char*, bool>{TALVEX_PRODUCT_LIBRARY, false}}) {
      SCOPED_TRACE(std::string(name) + " in " + library);
      const std::vector<std::string> names = e2e::DefinedDynamicSymbols(library);
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(std::find(names.begin(), names.end(), name) != names.end(), exported);
    }
  }
}

TEST(LoweringCounts, ANestAroundAWaitLowersItsInnermostStatementAsOftenAsOneLevel) {
  for (Shape shape : {Shape::kFor, Shape::kUniformIf, Shape::kVaryingIf}) {
    SCOPED_TRACE(NameOf(shape));
    const int64_t alone = LoweringsOfLeaf(shape, 1);
    EXPECT_GE(alone, 1);
    EXPECT_LE(alone, 5);
    for (int64_t depth : {12, 24, 48}) EXPECT_EQ(LoweringsOfLeaf(shape, depth), alone) << depth << " deep";
  }
}

// Every shape around every leaf, past the cap on split nesting too: loops
// around a store in a kernel that suspends, sequences around the next loop,
// mixes. Declined captures deep in them once lowered their statements
// again for every level past the cap.
TEST(LoweringCounts, EveryNestLowersItsInnermostStatementABoundedNumberOfTimes) {
  constexpr int64_t kMostLowerings = 16;
  for (Shape shape : kShapes) {
    for (Leaf leaf : kLeaves) {
      for (int64_t depth : {12, 24, 48}) {
        SCOPED_TRACE(std::string(NameOf(shape)) + " around " + std::string(NameOf(leaf)) + ", " +
                     std::to_string(depth) + " deep");
        EXPECT_LE(LoweringsOfLeaf(shape, depth, leaf), kMostLowerings);
      }
    }
  }
}

}  // namespace
}  // namespace lowering_counts_test
