// Observation of the analyzer's constraint contexts. Entering a context is
// recorded under "sym.AnalyzerEnterConstraintContext" like any test-host
// call; leaving one is recorded under "testhost.ConstraintContextExit" with
// the condition of the context, so one recording shows entries and exits in
// the order they were attempted. "testhost.RefuseConstraintEntry" (n) and
// "testhost.RefuseConstraintExit" (n) make the n-th entry (exit) from now
// fail before it reaches the analyzer (0: none fails).
#include <atomic>
#include <cstring>

#include "analyzer/functions.h"
#include "host_functions.h"
#include "talvex_testhost/testhost.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;

constexpr const char* kEnter = "sym.AnalyzerEnterConstraintContext";
constexpr const char* kExit = "testhost.ConstraintContextExit";

struct Refusal {
  std::atomic<int64_t> countdown{0};

  // True for the call the countdown ends at.
  bool Now() {
    int64_t left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
  }
};

Refusal g_refuse_entry;
Refusal g_refuse_exit;

void Refuse(const char* what) {
  throw ffi_host::Error("RuntimeError", std::string("the test host refused to ") + what +
                                            " a constraint context");
}

void RegisterRefusalSwitch(const char* name, Refusal& refusal) {
  ffi_host::RegisterGlobal(name, [name, &refusal](Args args) {
    CheckArgCount(args, 1, name);
    refusal.countdown = Arg(args, 0).as_int();
    return Any();
  });
}

HostFunctionRow AnalyzerRow(const char* name) {
  for (const HostFunctionRow& row : analyzer::AnalyzerFunctions()) {
    if (std::strcmp(row.name, name) == 0) return row;
  }
  throw ffi_host::Error("InternalError", std::string("the analyzer has no function ") + name);
}

}  // namespace

void RegisterConstraintObserver() {
  auto enter = AnalyzerRow(kEnter).body;
  RegisterHostFunction(kEnter, [enter](Args args) {
    if (g_refuse_entry.Now()) Refuse("enter");
    Any exit = enter(args);
    Any condition = args.size() > 1 ? Arg(args, 1) : Any();
    return Any::Object(ffi_host::MakeFunction([exit, condition](Args exit_args) {
      CheckArgCount(exit_args, 0, "constraint context exit");
      RecordCall(kExit, Args(&condition.raw(), 1));
      if (g_refuse_exit.Now()) Refuse("leave");
      return ffi_host::Call(exit.as_obj(), std::span<const Any>());
    }));
  });
  // Only a name to record exits under.
  RegisterHostFunction(kExit, [](Args) { return Any(); });
  RegisterRefusalSwitch("testhost.RefuseConstraintEntry", g_refuse_entry);
  RegisterRefusalSwitch("testhost.RefuseConstraintExit", g_refuse_exit);
}

}  // namespace testhost
