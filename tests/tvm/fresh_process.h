// Runs a test body in a new process of the test executable (a threadsafe
// death test re-executes it), where nothing cached for the process is filled
// yet; the body fails the test by failing an expectation.
#ifndef TALVEX_TESTS_TVM_FRESH_PROCESS_H_
#define TALVEX_TESTS_TVM_FRESH_PROCESS_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tvm_test {

inline void InFreshProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tvm_test

#endif  // TALVEX_TESTS_TVM_FRESH_PROCESS_H_
