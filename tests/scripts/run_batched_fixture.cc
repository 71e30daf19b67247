// Cases for the test of scripts/run_batched.py (run_batched_test.py), in
// the order GoogleTest runs them: one that crashes and one that sleeps past
// its timeout, each with cases after it that must still run. No CTest test
// runs this executable itself. A case that runs leaves a file named after
// it in the working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace run_batched_fixture {
namespace {

void Mark() { std::ofstream(::testing::UnitTest::GetInstance()->current_test_info()->name()) << "ran\n"; }

TEST(Fixture, Passes) { Mark(); }

TEST(Fixture, Crashes) {
  Mark();
  std::abort();
}

TEST(Fixture, PassesAfterTheCrash) { Mark(); }

TEST(Fixture, SleepsPastItsTimeout) {
  Mark();
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(Fixture, FailsAfterTheSleep) {
  Mark();
  ADD_FAILURE() << "the failure this case is made to report";
}

TEST(Fixture, Skips) {
  Mark();
  GTEST_SKIP() << "skipped on purpose";
}

}  // namespace
}  // namespace run_batched_fixture
