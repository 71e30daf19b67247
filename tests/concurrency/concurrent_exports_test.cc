// Exports called from several host threads at once, each case in a fresh
// process: the threads race on the library's first uses (type-index cells,
// cached host functions) and every result must equal the one a single
// thread gets afterwards. Built with ThreadSanitizer, this is the race check.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"
#include "../tvm/fresh_process.h"

namespace concurrent_exports_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 3;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Example(const std::string& file) {
  return testhost::LoadJSONGraphFile(std::string(TALVEX_EXAMPLES_DIR) + "/" + file);
}

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

// A result as text that compares equal for equal values made apart.
std::string Digest(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ToJSONGraphString", {value, Any()}).as_str());
}

// One export call, its digest, or the raised error as text.
std::string CallDigest(const std::string& name, const std::vector<Any>& args) {
  e2e::Outcome out = Frontend().Call(name, args);
  if (out.rc != 0) return "raised " + out.kind() + ": " + out.message();
  return Digest(out.result);
}

// A service result's value; its error is reported, not returned.
Any ServiceValue(const std::string& name, const std::vector<Any>& args) {
  e2e::Outcome out = Frontend().Call(name, args);
  if (out.rc != 0) throw std::runtime_error(name + " raised " + out.kind() + ": " + out.message());
  std::optional<Any> error = ffi_host::MapGet(out.result.as_obj(), Any::Str("error"));
  if (!error || !error->is_none()) throw std::runtime_error(name + " failed: " + Digest(out.result));
  return *ffi_host::MapGet(out.result.as_obj(), Any::Str("value"));
}

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
}

struct ConcurrentCase {
  const char* name;
  // Runs the calls of one thread's turn; its text is compared.
  std::function<std::string()> run;
};

// Inputs are made by the host before any thread starts; only the exports
// run concurrently.
std::vector<ConcurrentCase> Cases() {
  return {
      {"analysis, then the host ABI of its manifest",
       [kernel = Example("ptx_barrier_kernel.json")] {
         Any analysed = ServiceValue("talvex_analyze_module", {build::Array({kernel}), Schema()});
         Any manifest = Any::FromView(ffi_host::ArrayAt(analysed.as_obj(), 0));
         return Digest(analysed) + CallDigest("talvex_host_abi", {manifest});
       }},
      {"compilation with PTX decoding",
       [kernel = Example("ptx_barrier_kernel.json")] {
         return CallDigest("talvex_compile_module", {build::Array({kernel}), Schema(), Flags()});
       }},
      {"launch topology",
       [kernel = Example("ptx_barrier_kernel.json")] {
         return CallDigest("talvex_launch_topology", {kernel, Schema(), build::Map({})});
       }},
      {"common subexpressions, simplification, SSA check and loop passes",
       [kernel = Example("loop_let_kernel.json")] {
         std::string text;
         for (const char* pass : {"common_subexpr_elim", "stmt_simplify", "remove_no_op",
                                  "flatten_buffer", "verify_ssa"}) {
           text += CallDigest(pass, {kernel}) + "\n";
         }
         return text + CallDigest("vectorize_loop", {kernel, Any::Bool(false)});
       }},
      {"tile dispatch and warp memory",
       [tile = Example("tile_fill_kernel.json"), warp = Example("warp_memory_kernel.json")] {
         return CallDigest("tile_primitive_dispatch", {tile}) + "\n" + CallDigest("lower_warp_memory", {warp});
       }},
      {"semantic IR JSON",
       [kernel = Example("loop_let_kernel.json")] {
         return CallDigest("talvex_semantic_ir_json", {kernel, Any::Str("0.21")});
       }},
  };
}

// Every thread's turns, started together; then one more turn alone.
void RunConcurrently(const ConcurrentCase& c) {
  std::vector<std::vector<std::string>> seen(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        try {
          seen[t].push_back(c.run());
        } catch (const std::exception& e) {
          seen[t].push_back(std::string("exception: ") + e.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string alone = c.run();
  EXPECT_EQ(alone.find("raised"), std::string::npos) << alone;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& text : seen[t]) EXPECT_EQ(text, alone) << "thread " << t;
  }
}

TEST(ConcurrentExports, FirstUsesFromManyThreadsGiveTheSingleThreadResults) {
  for (const ConcurrentCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    tvm_test::InFreshProcess([&] { RunConcurrently(c); });
  }
}

}  // namespace
}  // namespace concurrent_exports_test
