// The passes a pipeline runs after unrolling, on what unroll_loop makes of
// one nest of three loops of 16 around 16 stores over one 24-node base
// (4,096 copies of the 16 stores, tests/e2e/ordinary_kernels.h), called as a
// host calls them (the library loaded with dlopen): what counting the work
// of a pass call costs on an ordinary kernel of many host queries.
//
// Without flags, prints each export's least processor time of a few calls
// beside a walk of its input. --once=<export> unrolls the nest, then calls
// <export> once with no timing loop, for instruction counts
// (--once=<export>,<stores>: a nest of that many stores instead of 16):
//
//   valgrind --tool=callgrind --toggle-collect=__tvm_ffi_stmt_simplify
//       build-release/bench/unrolled_passes_bench --once=stmt_simplify
//
// counts the instructions of that call alone (the host's work in it too);
// with TALVEX_BENCH_ANSWER_HASH set, --once also prints the answer's
// structural hash.
// TALVEX_TEST_FRONTEND_LIBRARY names another build's library to call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/ordinary_kernels.h"
#include "child_runs.h"

namespace {

using ffi_host::Any;

constexpr const char* kExports[] = {"stmt_simplify", "flatten_buffer", "remove_no_op", "pointer_value_type_rewrite"};

constexpr int64_t kStores = 16;
constexpr int64_t kBaseNodes = 24;

// The kernel unroll_loop makes of the nest.
Any UnrolledNest(int64_t stores = kStores) {
  const e2e::Outcome out =
      e2e::FrontendWithTestHost().Call("unroll_loop", {e2e::ordinary_kernels::UnrolledNests(1, stores, kBaseNodes)});
  if (out.rc != 0) {
    std::fprintf(stderr, "unroll_loop: %s\n", out.message().c_str());
    std::exit(1);
  }
  return out.result;
}

// "ok", or the first line of why not.
std::string Outcome(const e2e::Outcome& out) {
  if (out.rc == 0) return "ok";
  const std::string text = out.kind() + ": " + out.message();
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--once=", 7) == 0) {
    std::string name = argv[1] + 7;
    int64_t stores = kStores;
    if (const size_t comma = name.find(','); comma != std::string::npos) {
      stores = std::stoll(name.substr(comma + 1));
      name.resize(comma);
    }
    const Any input = UnrolledNest(stores);
    const e2e::Outcome out = e2e::FrontendWithTestHost().Call(name, {input});
    std::printf("%s %s", name.c_str(), Outcome(out).c_str());
    // The answer's structural hash, so that two libraries' answers compare.
    if (out.rc == 0 && std::getenv("TALVEX_BENCH_ANSWER_HASH") != nullptr) {
      const int64_t hash =
          ffi_host::CallGlobal("ffi.StructuralHash", {out.result, Any::Bool(true), Any::Bool(false)}).as_int();
      std::printf(" hash %016llx", static_cast<unsigned long long>(hash));
    }
    std::printf("\n");
    return out.rc == 0 ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--once=<export>]\n", argv[0]);
    return 1;
  }
  const Any input = UnrolledNest();
  const double base_ms = bench::LeastMs([&] { bench::WalkDistinct(input); }, 10, 200);
  std::printf("%-28s %10s %10s %9s  %s\n", "export", "base ms", "call ms", "x base", "outcome");
  for (const char* name : kExports) {
    std::string outcome;
    const double call_ms = bench::LeastMs(
        [&] {
          const e2e::Outcome out = e2e::FrontendWithTestHost().Call(name, {input});
          if (outcome.empty()) outcome = Outcome(out);
        },
        5, 2000);
    std::printf("%-28s %10.3f %10.3f %9.1f  %s\n", name, base_ms, call_ms, call_ms / base_ms, outcome.c_str());
  }
  return 0;
}
