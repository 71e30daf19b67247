// The stack guard: deep recursion on small stacks, results and exceptions
// carried back across stack segments, how much of a large stack a walk
// takes, and the depth limit.
#include "support/stack_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "small_stack.h"
#include "support/call_cache.h"

#if defined(__SANITIZE_ADDRESS__) || defined(TALVEX_TEST_TSAN)
#define STACK_GUARD_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STACK_GUARD_TEST_SANITIZED 1
#endif
#endif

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

// The span of the thread's own stack, and the lowest frame a walk had in it.
struct OwnStackUse {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::uintptr_t lowest = UINTPTR_MAX;
};

OwnStackUse own_stack() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  EXPECT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<std::uintptr_t>(addr);
  return {low, low + size};
}

void deep_record(std::size_t depth, OwnStackUse& use) {
  support::guard_recursion([&] {
    volatile char frame[512];
    frame[0] = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&frame[0]);
    if (here >= use.low && here < use.high) use.lowest = std::min(use.lowest, here);
    if (depth > 0) deep_record(depth - 1, use);
  });
}

// Runs `fn` below a frame of `bytes`, as a call's own work before its first
// walk does.
__attribute__((noinline)) void below_frame(std::size_t bytes, const std::function<void()>& fn) {
  char* frame = static_cast<char*>(__builtin_alloca(bytes));
  frame[0] = 0;
  asm volatile("" : : "r"(frame) : "memory");
  fn();
}

TEST(StackGuard, AWalkTakesAtMostItsShareOfALargeStack) {
  // Four times the reserve of a level, which the sanitizers raise to 1 MB.
#if defined(STACK_GUARD_TEST_SANITIZED)
  constexpr std::uintptr_t kShare = 4 << 20;
#else
  constexpr std::uintptr_t kShare = 1 << 20;
#endif
  struct Case {
    const char* name;
    bool in_call;
    std::size_t before_walk;  // stack the call uses before its first walk
  };
  const Case cases[] = {
      {"outside any call", false, 0},
      {"in a call", true, 0},
      {"in a call that used stack before its walk", true, kShare / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnThread(64 << 20, [&] {
      OwnStackUse use = own_stack();
      const auto start = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      auto walks = [&] {
        for (int walk = 0; walk < 2; ++walk) {
          deep_record(50000, use);  // as deep as ThreadSanitizer follows
          EXPECT_EQ(support::current_depth(), 0u);
        }
      };
      if (c.in_call) {
        support::CallScope call;
        below_frame(c.before_walk + 1, walks);
      } else {
        walks();
      }
      ASSERT_NE(use.lowest, UINTPTR_MAX);
      EXPECT_LE(start - use.lowest, kShare);
      EXPECT_GE(start - use.lowest, kShare / 2);  // the share is used before any segment
    });
  }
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
