// The nested and sequential kernels of nest_kernels.h compile, through the
// exports as a host calls them, into modules that parse and whose warp
// function holds every store and wait of the kernel once: every shape around
// every leaf, nested and in sequence. Kept shallow: the forms are the same
// at any depth, and nest_shapes_bench measures how the cost grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "nest_kernels.h"
#include "rust_syntax.h"
#include "tile_kernels.h"

namespace nest_kernels_test {
namespace {

using ffi_host::Any;
using e2e::nest_kernels::Arrangement;
using e2e::nest_kernels::kArrangements;
using e2e::nest_kernels::kLeaves;
using e2e::nest_kernels::kShapes;
using e2e::nest_kernels::Leaf;
using e2e::nest_kernels::NameOf;
using e2e::nest_kernels::NestKernel;
using e2e::nest_kernels::Shape;

// The stores a level of `shape` makes besides its inner statement.
size_t StoresOfLevel(Shape shape, int64_t k) {
  switch (shape) {
    case Shape::kUniformIf:
    case Shape::kVaryingIf: return 1;
    case Shape::kSeqAroundNext: return 2;
    case Shape::kMix: return StoresOfLevel(kShapes[k % 5], k);
    default: return 0;
  }
}

size_t Count(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : lines) n += e2e::tile_kernels::Occurrences(line, text);
  return n;
}

TEST(NestKernels, EveryShapeAndLeafCompilesToAModuleOfEachStoreAndWaitOnce) {
  e2e::FrontendWithTestHost();
  const bool rustfmt = e2e::HaveRustfmt();
  constexpr int64_t kDepths[] = {2, 3};
  for (int64_t depth : kDepths) {
    for (Shape shape : kShapes) {
      for (Leaf leaf : kLeaves) {
        for (Arrangement arrangement : kArrangements) {
          SCOPED_TRACE(std::string(NameOf(arrangement)) + "/" + std::string(NameOf(shape)) + "/" +
                       std::string(NameOf(leaf)) + "/" + std::to_string(depth));
          std::vector<Any> leaves;
          const std::string source =
              e2e::tile_kernels::CompileKernel(NestKernel(shape, leaf, arrangement, depth, &leaves));
          ASSERT_NE(source.find("async fn warp_main("), std::string::npos) << source.substr(0, 2000);
          ASSERT_EQ(leaves.size(), arrangement == Arrangement::kNested ? 1u : static_cast<size_t>(depth));

          size_t stores = leaf == Leaf::kWait ? 0 : leaves.size();
          for (int64_t k = 0; k < depth; ++k) stores += StoresOfLevel(shape, k);
          const size_t waits = leaf == Leaf::kWait ? leaves.size() : leaf == Leaf::kStoreInSuspendingKernel ? 1 : 0;
          const std::vector<std::string> lines = e2e::WarpLines(source);
          EXPECT_EQ(Count(lines, "v2::mem::st::<"), stores);
          EXPECT_EQ(Count(lines, "v2::mem::declared_wait::<"), waits);
          // One parse per kind is enough: the shallower module has the same forms.
          if (rustfmt && depth == kDepths[1]) {
            std::optional<std::string> errors = e2e::RustParseErrors(source);
            EXPECT_FALSE(errors.has_value()) << *errors;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace nest_kernels_test
