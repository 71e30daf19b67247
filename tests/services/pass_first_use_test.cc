// The first uses of the pass builders in a process, when the host lacks a
// function or fails in it: nothing the builder made stays alive, and a
// function registered later is found. Its own executable, since a found
// host function stays cached for the process.
#include <gtest/gtest.h>

#include "service_host.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace pass_first_use_test {
namespace {

using services_test::Any;
using tvm::vura::stmt::PrimFunc;

TEST(PassBuildersFirstUse, HostFailuresReleaseTheBody) {
  tvm_ffi::ObjectRef tracked = tvm_test::IntImm("int32", 1).as<tvm_ffi::ObjectRef>();
  uint32_t before = tracked.use_count();
  auto build = [&] {
    return tvm_test::ErrorOf([&] {
      tvm::transform::create_prim_func_pass("vura.TestFirstUse",
                                            [tracked](PrimFunc f) { return f; });
    });
  };

  ASSERT_TRUE(tvm_test::RemoveGlobal("transform.PassInfo"));
  EXPECT_EQ(build(), "RuntimeError: global function `transform.PassInfo` is not registered");
  EXPECT_EQ(tracked.use_count(), before);

  tvm_test::ReinstallHostFunction("transform.PassInfo");
  tvm_test::SetGlobalFault("vura.transform.CreatePrimFuncPass", "RuntimeError", "no passes today");
  EXPECT_EQ(build(), "RuntimeError: no passes today");
  EXPECT_EQ(tracked.use_count(), before);
}

}  // namespace
}  // namespace pass_first_use_test
