// The bounds on declared counts: the bytes a tile of a dtype occupies (sub-byte
// elements packed, a bool a byte, none beyond 64 bits) and the refusal text
// naming the count and the bound; the call's budget that sums what they let
// through, and the local memory the captured buffers share.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/limits.h"
#include "host_values.h"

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

using frontend::analyze::CallBudget;
using limits::Work;

std::string OverBudget(std::string_view construct, std::string_view total) {
  return std::string(construct) + ", with the call's size-driven work before it: " + std::string(total) +
         " work units, more than the 1000000 work units of the call's compile budget (1000000 and 200 for each of its 0 distinct nodes)";
}

// Each kind at its weight, up to the budget exactly; one unit past it the
// construct is refused, and so is every later one, in this kernel and the
// call's later ones, each naming the total that passed the budget; only the
// first refusal of a kernel is kept, and only until it is taken.
TEST(CallBudgetSpending, WeightsAddUpToTheBudgetThenEveryLaterConstructIsRefused) {
  CallBudget budget;
  EXPECT_EQ(budget.spend("waits", Work::kWaitElement, 60000), std::nullopt);          // 300000
  EXPECT_EQ(budget.spend("tmem", Work::kTmemElement, 100000), std::nullopt);          // 600000
  budget.next_kernel();
  EXPECT_EQ(budget.spend("fragments", Work::kFragmentElement, 25000), std::nullopt);  // 800000
  EXPECT_EQ(budget.spend("copies", Work::kCopyEntry, 10000), std::nullopt);           // 900000
  EXPECT_EQ(budget.spend("atoms", Work::kPartialAtomElement, 100000), std::nullopt);  // 1000000
  EXPECT_EQ(budget.take_refusal(), std::nullopt);
  EXPECT_EQ(budget.spend("one more", Work::kPartialAtomElement, 1), OverBudget("one more", "1000001"));
  EXPECT_EQ(budget.spend("nothing", Work::kWaitElement, 0), OverBudget("nothing", "1000001"));
  EXPECT_EQ(budget.spend("beyond", Work::kCopyEntry, std::nullopt), OverBudget("beyond", "1000001"));
  EXPECT_EQ(budget.take_refusal(), OverBudget("one more", "1000001"));
  EXPECT_EQ(budget.take_refusal(), std::nullopt);
  budget.next_kernel();
  EXPECT_EQ(budget.spend("a later kernel", Work::kCopyEntry, 1), OverBudget("a later kernel", "1000001"));
  EXPECT_EQ(budget.take_refusal(), OverBudget("a later kernel", "1000001"));
  CallBudget call;
  EXPECT_EQ(call.spend("a new call", Work::kCopyEntry, 100000), std::nullopt);
  EXPECT_EQ(call.spend("a product beyond 64 bits", Work::kCopyEntry, int64_t{1} << 61),
            OverBudget("a product beyond 64 bits", "more than 9223372036854775807"));
  // Lowering the admitted kernels again for their module spends nothing.
  call.waive();
  EXPECT_EQ(call.spend("lowered again", Work::kCopyEntry, int64_t{1} << 61), std::nullopt);
  EXPECT_EQ(call.take_refusal(), std::nullopt);
}

TEST(CallBudgetSpending, CapturedBuffersShareLocalMemoryEachCountedOnce) {
  CallBudget budget;
  const tvm_ffi::ObjectRef d = tvm_test::Var("d", "int32").as<tvm_ffi::ObjectRef>();
  const tvm_ffi::ObjectRef e = tvm_test::Var("e", "int32").as<tvm_ffi::ObjectRef>();
  EXPECT_EQ(budget.capture_local_buffer(d, "d", 262144), std::nullopt);
  EXPECT_EQ(budget.capture_local_buffer(d, "d again", 262144), std::nullopt);
  EXPECT_EQ(budget.capture_local_buffer(e, "e", 262148),
            "e, with the kernel's other captured local buffers: 524292 bytes, more than the 524288 bytes of "
            "per-thread local memory");
  EXPECT_EQ(budget.capture_local_buffer(e, "e", 262144), std::nullopt);
  EXPECT_EQ(budget.take_refusal(), std::nullopt);
  // Local memory is each kernel's own.
  budget.next_kernel();
  EXPECT_EQ(budget.capture_local_buffer(e, "e in the next kernel", 524288), std::nullopt);
}

}  // namespace
}  // namespace limits_test
