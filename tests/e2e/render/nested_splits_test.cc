// Split helpers adopted deep inside the nests of nested_split_kernels.h,
// 4 to 12 levels deep, compiled through the compile export at the default
// split thresholds in a numeric and an analysis-capable build. Their compile
// calls are recorded with the others (TALVEX_RECORD_RENDERS), so a change to
// splitting shows in the recordings of nests whose levels split at some
// depths and not at others.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "frontend_host.h"
#include "nested_split_kernels.h"
#include "tile_kernels.h"

namespace nested_splits_test {
namespace {

using e2e::nested_split_kernels::kShapes;
using e2e::nested_split_kernels::Leaf;
using e2e::nested_split_kernels::NestedSplitKernel;
using e2e::nested_split_kernels::ShapeRow;
namespace tk = e2e::tile_kernels;

constexpr std::string_view kInnerKinds[] = {"inner_for", "inner_async", "inner_if", "inner_varying_if"};

// Each kind of inner helper is adopted in some nest at least this deep.
constexpr int kDeep = 8;

TEST(NestedSplits, DeepNestsRenderAndAdoptEveryInnerHelperKind) {
  std::set<std::string_view> adopted;
  for (Leaf leaf : {Leaf::kWait, Leaf::kTileCall}) {
    for (const ShapeRow& row : kShapes) {
      for (int depth : {4, 8, 12}) {
        for (bool analysis_capable : {false, true}) {
          SCOPED_TRACE(std::string(row.name) + (leaf == Leaf::kWait ? " around a wait, " : " around a tile call, ") +
                       std::to_string(depth) + " deep" + (analysis_capable ? ", analysis-capable" : ""));
          const std::string source = tk::CompileKernel(NestedSplitKernel(row.shape, leaf, depth), analysis_capable);
          // Otherwise the export's error, failure or the manifest's "unsupported" reasons.
          ASSERT_NE(source.find("async fn warp_main("), std::string::npos) << source.substr(0, 2000);
          if (depth < kDeep) continue;
          for (std::string_view kind : kInnerKinds) {
            if (source.find("fn kernel_0_" + std::string(kind) + "_") != std::string::npos) adopted.insert(kind);
          }
        }
      }
    }
  }
  for (std::string_view kind : kInnerKinds) {
    EXPECT_TRUE(adopted.contains(kind)) << "no " << kind << " helper in any nest " << kDeep << " or more levels deep";
  }
}

}  // namespace
}  // namespace nested_splits_test
