// Runs test code on a thread of its own with a small stack, as a host's
// worker thread may have.
#ifndef TALVEX_TESTS_SUPPORT_SMALL_STACK_H_
#define TALVEX_TESTS_SUPPORT_SMALL_STACK_H_

#include <cstddef>
#include <functional>

namespace test_support {

inline constexpr size_t kSmallStack = 256 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it;
// an exception `fn` throws is thrown again here.
void OnThread(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace test_support

#endif  // TALVEX_TESTS_SUPPORT_SMALL_STACK_H_
