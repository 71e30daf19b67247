// What a host's thread pool holds once the library's calls have returned:
// threads that each ran one of the large exports once and then stay alive
// keep at most 4 MB each (one arena for all), threads that each compiled a
// kernel once after a 100,000-store compile keep at most 1 MB each (an arena
// each, as the C library gives them), and threads that each ran one deep
// walk keep at most 2 MB of their stacks, whatever the stack's size. The memory is read after the
// test hands the allocator's free memory back itself, so only what is still
// held counts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <barrier>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include "frontend_host.h"
#include "store_kernel.h"
#include "talvex_testhost/build.h"
#include "../testhost/deep_ir.h"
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
constexpr int kDeepThreads = 4;
constexpr double kMostKeptPerDeepThreadMb = 2;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
}

// The large exports: a walk, the analysis, the compilation and a pass.
constexpr const char* kExports[] = {"talvex_post_order_nodes", "talvex_analyze_module", "talvex_compile_module",
                                    "remove_no_op"};

void RunExport(const char* name, const Any& kernel, const Any& schema, const Any& flags) {
  const Any kernels = build::Array({kernel});
  std::vector<Any> args = {kernel};
  if (std::string_view(name) == "talvex_analyze_module") args = {kernels, schema};
  if (std::string_view(name) == "talvex_compile_module") args = {kernels, schema, flags};
  e2e::Outcome out = Frontend().Call(name, args);
  EXPECT_EQ(out.rc, 0) << name << ": " << out.kind() << ": " << out.message();
}

// What a first call fills for the whole process (type indices, host
// functions): every export on a small kernel.
void FillFirstUses(const Any& schema, const Any& flags) {
  const Any kernel = e2e::DistinctStoresKernel(e2e::kStoresPerLoop);
  for (const char* name : kExports) RunExport(name, kernel, schema, flags);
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

// Starts `threads` threads with stacks of `stack_bytes` (0: the default),
// each running `turn` once and then staying alive; returns what each holds
// once all have finished, in MB.
double HeldPerIdleThread(int threads, size_t stack_bytes, const std::function<void()>& turn) {
  std::barrier step(threads + 1);
  struct Shared {
    std::barrier<>* step;
    const std::function<void()>* turn;
  } shared{&step, &turn};
  void* (*member)(void*) = [](void* p) -> void* {
    auto* sh = static_cast<Shared*>(p);
    sh->step->arrive_and_wait();  // the pool is up
    (*sh->turn)();
    sh->step->arrive_and_wait();  // the calls have returned
    sh->step->arrive_and_wait();  // measured: the threads may go
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes != 0) {
    EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  }
  std::vector<pthread_t> pool(threads);
  for (pthread_t& thread : pool) {
    if (pthread_create(&thread, &attr, member, &shared) != 0) std::abort();
  }
  pthread_attr_destroy(&attr);
  const double before = HeldMb();
  step.arrive_and_wait();
  step.arrive_and_wait();
  const double after = HeldMb();
  step.arrive_and_wait();
  for (pthread_t thread : pool) pthread_join(thread, nullptr);
  EXPECT_GE(before, 0);
  const double held = (after - before) / threads;
  std::printf("held per idle thread: %.1f MB (%.1f MB before the calls, %.1f MB after)\n", held, before, after);
  return held;
}

// Settings every measuring process shares; recording what the calls answer
// (tests/e2e/render_recorder.cc) would hold memory of its own.
void PrepareProcess() {
  unsetenv("TALVEX_RECORD_RENDERS");
#if defined(__GLIBC__)
  // One arena for every thread: only the main arena's free top goes back
  // when the test trims, a thread arena's stays (however large).
  mallopt(M_ARENA_MAX, 1);
#endif
}

// Each of four threads runs the export once on a kernel of 32,000 stores,
// in a fresh process, one export a test.
class ThreadsThatStayAlive : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadsThatStayAlive, KeepAtMostFourMegabytesEach) {
#if defined(IDLE_THREADS_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own allocators hold freed memory";
#endif
  const char* name = GetParam();
  tvm_test::InFreshProcess([name] {
    PrepareProcess();
    const Any schema = Schema();
    const Any flags = Flags();
    FillFirstUses(schema, flags);
    const Any kernel = e2e::DistinctStoresKernel(kStores);
    const double held = HeldPerIdleThread(kThreads, 0, [&] { RunExport(name, kernel, schema, flags); });
    EXPECT_LE(held, kMostKeptPerThreadMb);
  });
}

INSTANTIATE_TEST_SUITE_P(AfterEachLargeExport, ThreadsThatStayAlive, ::testing::ValuesIn(kExports),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A 25,000-store kernel compiled once (its largest blocks are several times
// a 4,000-store compile's), then eight threads each compiling a kernel of
// 4,000 stores once, in turn, each with the arena of its own the C library
// gives a thread: once every call has returned and the allocator's free
// memory is handed back, each thread keeps at most 1 MB. A large block the
// library freed through the allocator in the first compile would have raised
// the size the allocator maps from, for the whole process, and left each
// later compile's large blocks in its thread's arena.
constexpr int kCompileThreads = 8;
constexpr int64_t kLargeCompileStores = 25000;
constexpr int64_t kCompileStores = 4000;
constexpr double kMostKeptPerCompileThreadMb = 1;

TEST(IdleThreads, ThreadsThatCompiledAfterALargeCompileKeepAtMostOneMegabyteEach) {
#if defined(IDLE_THREADS_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own allocators hold freed memory";
#endif
  tvm_test::InFreshProcess([] {
    unsetenv("TALVEX_RECORD_RENDERS");
    const Any schema = Schema();
    const Any flags = Flags();
    FillFirstUses(schema, flags);
    RunExport("talvex_compile_module", e2e::DistinctStoresKernel(kLargeCompileStores), schema, flags);
    const Any kernel = e2e::DistinctStoresKernel(kCompileStores);
    std::mutex one_at_a_time;
    const double held = HeldPerIdleThread(kCompileThreads, 0, [&] {
      std::lock_guard<std::mutex> turn(one_at_a_time);
      RunExport("talvex_compile_module", kernel, schema, flags);
    });
    EXPECT_LE(held, kMostKeptPerCompileThreadMb);
  });
}

struct DeepCase {
  const char* name;
  size_t stack_bytes;
  int64_t depth;
  std::vector<const char*> passes;  // each walks the loop nest to its bottom
};

void RunPasses(const std::vector<const char*>& passes, const Any& kernel) {
  for (const char* pass : passes) {
    e2e::Outcome out = Frontend().Call(pass, {kernel});
    EXPECT_EQ(out.rc, 0) << pass << ": " << out.kind() << ": " << out.message();
  }
}

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

// A deep walk may use the host thread's stack down to 1 MB below where the
// call started and goes on in the library's own segments, given back when the
// call returns; what a thread touched of its own stack stays resident.
class DeepWalkThreads : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepWalkThreads, KeepAtMostTwoMegabytesEach) {
#if defined(IDLE_THREADS_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own allocators hold freed memory";
#endif
  const DeepCase c = GetParam();
  tvm_test::InFreshProcess([&] {
    PrepareProcess();
    const Any x = build::Var("x", "int32");
    RunPasses(c.passes, build::PrimFunc({x}, deep_ir::Loops(x, 4)));
    const Any kernel = build::PrimFunc({x}, deep_ir::Loops(x, c.depth));
    const double held = HeldPerIdleThread(kDeepThreads, c.stack_bytes, [&] { RunPasses(c.passes, kernel); });
    EXPECT_LE(held, kMostKeptPerDeepThreadMb);
  });
}

// Simplification under every enclosing range is the slowest of the three
// (some 17 s alone over 100,000 loops), so it runs on one stack size; the
// other two walk as deep.
INSTANTIATE_TEST_SUITE_P(
    Stacks, DeepWalkThreads,
    ::testing::Values(
        DeepCase{"stack8MB_depth20000", 8 << 20, 20000, {"unroll_loop", "stmt_simplify", "common_subexpr_elim"}},
        DeepCase{"stack64MB_depth20000", 64 << 20, 20000, {"unroll_loop", "common_subexpr_elim"}},
        DeepCase{"stack64MB_depth100000", 64 << 20, 100000, {"unroll_loop", "common_subexpr_elim"}}),
    [](const ::testing::TestParamInfo<DeepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace idle_threads_test
