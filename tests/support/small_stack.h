// Runs test code on a thread of its own with a small stack, as a host's
// worker thread may have; and skips the tests of very deep walks where they
// cannot run.
#ifndef TALVEX_TESTS_SUPPORT_SMALL_STACK_H_
#define TALVEX_TESTS_SUPPORT_SMALL_STACK_H_

#include <cstddef>
#include <functional>

#if defined(__SANITIZE_THREAD__)
#define TALVEX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVEX_TEST_TSAN 1
#endif
#endif

// ThreadSanitizer's own shadow stack fails beyond about 60,000 nested calls,
// however much stack the guard provides.
#if defined(TALVEX_TEST_TSAN)
#define SKIP_DEEP_WALKS() GTEST_SKIP() << "ThreadSanitizer cannot follow walks this deep"
#else
#define SKIP_DEEP_WALKS() (void)0
#endif

namespace test_support {

inline constexpr size_t kSmallStack = 256 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it;
// an exception `fn` throws is thrown again here.
void OnThread(size_t stack_bytes, const std::function<void()>& fn);

// Runs `fn` on this thread, on a 1 MiB stack mapped here that no stack guard
// can measure, as a library's walk calls the host from a stack segment of
// its own; an exception `fn` throws is thrown again here.
void OnForeignStack(const std::function<void()>& fn);

}  // namespace test_support

#endif  // TALVEX_TESTS_SUPPORT_SMALL_STACK_H_
