// Host faults a mutation run survives without aborting: a host without the
// "ffi.StructuralMutator" type (asked again once it has it), and a host that
// cannot make an error object inside a callback. The executable interposes
// the runtime's TVMFFIErrorCreateWithCauseAndExtraContext with a switch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "../tvm/fresh_process.h"
#include "ffi/error.h"
#include "mutate_fixtures.h"

namespace mutate_test {
namespace mutate_host_fault_test {
namespace {
std::atomic<bool> g_error_creation_fails{false};
}  // namespace

extern "C" int TVMFFIErrorCreateWithCauseAndExtraContext(const TVMFFIByteArray* kind,
                                                         const TVMFFIByteArray* message,
                                                         const TVMFFIByteArray* backtrace,
                                                         TVMFFIObjectHandle cause,
                                                         TVMFFIObjectHandle extra_context,
                                                         TVMFFIObjectHandle* out) {
  using Fn = int (*)(const TVMFFIByteArray*, const TVMFFIByteArray*, const TVMFFIByteArray*,
                     TVMFFIObjectHandle, TVMFFIObjectHandle, TVMFFIObjectHandle*);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "TVMFFIErrorCreateWithCauseAndExtraContext"));
  if (g_error_creation_fails) {
    *out = nullptr;
    return -1;
  }
  return next(kind, message, backtrace, cause, extra_context, out);
}

namespace {

std::string Text(const std::function<void()>& run) {
  return tvm_test::ErrorOf(run);
}

using tvm_test::InFreshProcess;

TEST(MutateHostFaults, HostWithoutTheMutatorTypeIsAnErrorAndAskedAgainLater) {
  InFreshProcess([] {
    Any x = Var("x"), z = Var("z");
    tvm_test::HideTypeKey("ffi.StructuralMutator", true);
    std::string text = Text([&] { Substitute(Any(x), x, z); });
    EXPECT_EQ(text.rfind("RuntimeError: ffi.StructuralMutator is not registered: ", 0), 0u) << text;
    tvm_test::HideTypeKey("ffi.StructuralMutator", false);
    EXPECT_TRUE(Same(Substitute(Any(x), x, z), z));
  });
}

TEST(MutateHostFaults, ErrorObjectTheHostCannotMakeEndsTheRunWithAnError) {
  int32_t type = HolderType("test.mutate.fault.hooked");
  SetMutateHook(type, HookFunction([](std::span<const AnyView> args) {
                  RuntimeStructuralMutatorObj* m = AsMutator(args[0]);
                  m->def_region_kind = 3;  // the refusal needs an error object
                  g_error_creation_fails = true;
                  Any answer = CallMutate(args[0].object(), FirstCell(args[1]));
                  g_error_creation_fails = false;
                  m->def_region_kind = 0;
                  return answer;
                }));
  Any x = Var("x");
  EXPECT_EQ(Text([&] { Substitute(MakeHolder(type, {x}), x, x); }),
            "RuntimeError: Failed to create error object");
  Any z = Var("z");
  EXPECT_TRUE(Same(Substitute(Any(x), x, z), z));  // the next run is served
}

}  // namespace
}  // namespace mutate_host_fault_test
}  // namespace mutate_test
