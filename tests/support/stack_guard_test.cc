// The stack guard: deep recursion on small stacks, results and exceptions
// carried back across stack segments, and the depth limit.
#include "support/stack_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "small_stack.h"

namespace stack_guard_test {
namespace {

using test_support::OnThread;

// A recursive walk with a sizeable frame per level, as an IR walk has.
std::size_t deep_sum(std::size_t depth) {
  return support::guard_recursion([&]() -> std::size_t {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return 1 + deep_sum(depth - 1) + static_cast<std::size_t>(frame[0] - static_cast<char>(depth));
  });
}

void deep_throw(std::size_t depth) {
  support::guard_recursion([&] {
    if (depth == 0) throw std::invalid_argument("bottom reached");
    deep_throw(depth - 1);
  });
}

std::string& deep_ref(std::string& s, std::size_t depth) {
  return support::guard_recursion([&]() -> std::string& {
    return depth == 0 ? s : deep_ref(s, depth - 1);
  });
}

class DepthLimit {
 public:
  explicit DepthLimit(std::size_t limit) : saved_(support::set_depth_limit(limit)) {}
  ~DepthLimit() { support::set_depth_limit(saved_); }

 private:
  std::size_t saved_;
};

TEST(StackGuard, DeepRecursionOnSmallAndDefaultStacks) {
  SKIP_DEEP_WALKS();
  struct Case {
    const char* name;
    std::size_t stack_bytes;  // 0: the calling thread
    std::size_t depth;
  };
  const Case cases[] = {
      {"calling thread", 0, 200000},
      {"256 KiB thread", 256 * 1024, 200000},
      {"64 KiB thread", 64 * 1024, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t got = 0;
    auto run = [&] { got = deep_sum(c.depth); };
    if (c.stack_bytes == 0) {
      run();
    } else {
      OnThread(c.stack_bytes, run);
    }
    EXPECT_EQ(got, c.depth);
    EXPECT_EQ(support::current_depth(), 0u);
  }
}

TEST(StackGuard, ExceptionsAndReferencesCrossSegments) {
  SKIP_DEEP_WALKS();
  OnThread(256 * 1024, [] {
    try {
      deep_throw(100000);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bottom reached");
    }
    EXPECT_EQ(support::current_depth(), 0u);
    std::string s = "kept";
    EXPECT_EQ(&deep_ref(s, 100000), &s);
  });
}

TEST(StackGuard, DepthLimitStopsTheWalkAndCanBeReached) {
  DepthLimit limit(5000);
  EXPECT_EQ(deep_sum(4999), 4999u);  // 5000 levels: exactly the limit
  try {
    deep_sum(5000);
    ADD_FAILURE() << "no error";
  } catch (const support::DepthLimitError& e) {
    EXPECT_EQ(e.limit(), 5000u);
    EXPECT_STREQ(e.what(),
                 "IR nesting reached 5001 levels, beyond the walk depth limit of 5000 levels");
  }
  EXPECT_EQ(support::current_depth(), 0u);
  // The walk is usable again afterwards.
  EXPECT_EQ(deep_sum(100), 100u);
}

}  // namespace
}  // namespace stack_guard_test
