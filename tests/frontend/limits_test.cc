// The bounds on declared counts: the bytes a tile of a dtype occupies (sub-byte
// elements packed, a bool a byte, none beyond 64 bits) and the refusal text
// naming the count and the bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/analyze/base/limits.h"

namespace limits_test {
namespace {

namespace limits = frontend::analyze::limits;

TEST(DeclaredLimits, ByteSizes) {
  struct Case {
    std::vector<int64_t> extents;
    const char* dtype;
    std::optional<int64_t> bytes;
  };
  const Case cases[] = {
      {{128, 512}, "float32", 262144},
      {{3}, "float4_e2m1fn", 2},
      {{3}, "bool", 3},
      {{4}, "float16x2", 16},
      {{}, "uint8", 1},
      {{int64_t{1} << 61, 4}, "uint8", std::nullopt},
      {{int64_t{1} << 61}, "float32", std::nullopt},
      {{int64_t{1} << 62}, "float4_e2m1fn", int64_t{1} << 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    EXPECT_EQ(limits::byte_size(c.extents, c.dtype), c.bytes);
  }
}

TEST(DeclaredLimits, RefusalsNameTheCountAndTheBound) {
  EXPECT_EQ(limits::over_limit("a tile", 524288, limits::kCtaPairTensorMemory), std::nullopt);
  EXPECT_EQ(limits::over_limit("a tile", 524289, limits::kCtaPairTensorMemory),
            "a tile: 524289 bytes, more than the 524288 bytes of a CTA pair's tensor memory");
  EXPECT_EQ(limits::over_limit("replicas", std::nullopt, limits::kTensorMemoryCells),
            "replicas: more than 9223372036854775807 cells, more than the 65536 cells of tensor memory");
}

}  // namespace
}  // namespace limits_test
