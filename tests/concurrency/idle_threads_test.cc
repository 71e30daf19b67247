// What a host's thread pool holds once the library's calls have returned:
// threads that each ran the large exports once and then stay alive keep at
// most 4 MB each. The memory is read after the test hands the allocator's
// free memory back itself, so only what is still held counts.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include "frontend_host.h"
#include "store_kernel.h"
#include "talvex_testhost/build.h"
#include "../tvm/fresh_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IDLE_THREADS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IDLE_THREADS_TEST_SANITIZED 1
#endif
#endif

namespace idle_threads_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int kThreads = 4;
// Large enough that a walk's tables (an address set of 2^20 slots, 8 MB)
// would be worth keeping for the thread's next walk.
constexpr int64_t kStores = 32000;
constexpr double kMostKeptPerThreadMb = 4;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
}

// The calls of one turn: a walk, the analysis, the compilation and a pass.
void RunExports(const Any& kernel, const Any& schema, const Any& flags) {
  const Any kernels = build::Array({kernel});
  for (const auto& [name, args] : std::vector<std::pair<const char*, std::vector<Any>>>{
           {"talvex_post_order_nodes", {kernel}},
           {"talvex_analyze_module", {kernels, schema}},
           {"talvex_compile_module", {kernels, schema, flags}},
           {"remove_no_op", {kernel}}}) {
    e2e::Outcome out = Frontend().Call(name, args);
    EXPECT_EQ(out.rc, 0) << name << ": " << out.kind() << ": " << out.message();
  }
}

// The resident set in MB once the allocator has given its free memory back.
double HeldMb() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20) : -1;
}

void RunPoolAndMeasure() {
  // Recording what the calls answer (tests/e2e/render_recorder.cc) would
  // hold memory of its own; this process records nothing.
  unsetenv("TALVEX_RECORD_RENDERS");
#if defined(__GLIBC__)
  // One arena for every thread: only the main arena's free top goes back
  // when the test trims, a thread arena's stays (however large).
  mallopt(M_ARENA_MAX, 1);
#endif
  const Any schema = Schema();
  const Any flags = Flags();
  // What a first call fills for the whole process (type indices, host
  // functions) is filled before the measure starts.
  RunExports(e2e::DistinctStoresKernel(e2e::kStoresPerLoop), schema, flags);
  const Any kernel = e2e::DistinctStoresKernel(kStores);
  std::barrier turn(kThreads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      turn.arrive_and_wait();  // the pool is up
      RunExports(kernel, schema, flags);
      turn.arrive_and_wait();  // the calls have returned
      turn.arrive_and_wait();  // measured: the threads may go
    });
  }
  const double before = HeldMb();
  turn.arrive_and_wait();
  turn.arrive_and_wait();
  const double after = HeldMb();
  turn.arrive_and_wait();
  for (std::thread& thread : pool) thread.join();
  ASSERT_GE(before, 0);
  const double kept_per_thread = (after - before) / kThreads;
  std::printf("held per idle thread: %.1f MB (%.1f MB before the calls, %.1f MB after)\n", kept_per_thread,
              before, after);
  EXPECT_LE(kept_per_thread, kMostKeptPerThreadMb);
}

TEST(IdleThreads, ThreadsThatStayAliveKeepAtMostFourMegabytesEach) {
#if defined(IDLE_THREADS_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own allocators hold freed memory";
#endif
  tvm_test::InFreshProcess(RunPoolAndMeasure);
}

}  // namespace
}  // namespace idle_threads_test
