// Target handles and the unique-name supply against the test host's target
// table and name supplies.
#include "tvm/target/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/string.h"
#include "service_host.h"
#include "tvm/ir/reflection.h"
#include "tvm/ir/unique_name_supply.h"

namespace target_test {
namespace {

using services_test::Any;
using services_test::Recording;
using tvm::target::Target;

// The kinds and values of the arguments of each recorded call.
std::vector<std::vector<std::string>> ArgumentsOf(const Recording& recording) {
  std::vector<std::vector<std::string>> out;
  for (const services_test::Call& call : recording.calls()) {
    std::vector<std::string> args;
    for (tvm_ffi::AnyView arg : call.args) {
      std::string text = arg.type_name();
      if (arg.type_index() == kTVMFFIBool) text += arg.as<bool>() ? " true" : " false";
      if (auto s = arg.try_as<tvm_ffi::String>()) text += " " + s->str();
      args.push_back(text);
    }
    out.push_back(args);
  }
  return out;
}

TEST(Target, KindKeysAndDeviceType) {
  Target cuda = Target::new_("cuda");
  EXPECT_EQ(cuda.kind_name().str(), "cuda");
  EXPECT_TRUE(cuda.has_key("gpu"));
  EXPECT_FALSE(cuda.has_key("cpu"));
  EXPECT_FALSE(cuda.has_key("gp"));
  EXPECT_EQ(cuda.device_type(), 2);
  EXPECT_EQ(cuda.export_().at(tvm_ffi::String("thread_warp_size")).as<int64_t>(), 32);
  EXPECT_EQ(Target::new_("llvm").device_type(), 1);

  // Keys longer than seven bytes are string objects, shorter ones inline.
  Target custom = Target::new_("cuda -keys=gpu,tensorcore_gen5");
  EXPECT_TRUE(custom.has_key("gpu"));
  EXPECT_TRUE(custom.has_key("tensorcore_gen5"));
  EXPECT_FALSE(custom.has_key("tensorcore"));
  EXPECT_FALSE(Target::new_("cuda -keys=").has_key("cuda"));
}

TEST(Target, DeviceTypesOutsideI32AreRefused) {
  EXPECT_EQ(Target::new_("cuda -device_type=-1").device_type(), -1);
  EXPECT_EQ(tvm_test::ErrorOf([] { Target::new_("cuda -device_type=4294967296").device_type(); }),
            "ValueError: target device type does not fit i32");
  tvm_test::SetWrongKind("target.TargetGetDeviceType", true);
  std::string error = tvm_test::ErrorOf([] { Target::new_("cuda").device_type(); });
  tvm_test::SetWrongKind("target.TargetGetDeviceType", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.Array` to `int`");
}

TEST(Target, HostsAreAttachedAndRemovedByTheHost) {
  Target cuda = Target::new_("cuda");
  EXPECT_FALSE(cuda.host());
  {
    // Without a host, the target itself comes back and the host is not asked.
    Recording recording({"target.WithHost"});
    Target same = cuda.without_host();
    EXPECT_TRUE(same.same_as(cuda));
    EXPECT_TRUE(recording.calls().empty());
  }
  Target llvm = Target::new_("llvm");
  Target with_host = cuda.with_host(llvm);
  ASSERT_TRUE(with_host.host());
  EXPECT_TRUE(with_host.host()->same_as(llvm));
  EXPECT_FALSE(cuda.host());  // unchanged

  Recording recording({"target.WithHost"});
  Target without = with_host.without_host();
  EXPECT_FALSE(without.host());
  EXPECT_FALSE(without.same_as(with_host));
  EXPECT_EQ(ArgumentsOf(recording),
            (std::vector<std::vector<std::string>>{{"target.Target", "None"}}));
}

TEST(Target, TheCurrentTargetIsAskedWithFalse) {
  Recording recording({"target.TargetCurrent"});
  EXPECT_FALSE(Target::current());
  Target rocm = Target::new_("rocm");
  tvm_test::CallGlobal("testhost.SetCurrentTarget", {Any(rocm)});
  std::optional<Target> current = Target::current();
  tvm_test::CallGlobal("testhost.SetCurrentTarget", {Any()});
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->same_as(rocm));
  EXPECT_EQ(ArgumentsOf(recording),
            (std::vector<std::vector<std::string>>{{"bool false"}, {"bool false"}}));
}

TEST(Target, FailuresOfTheHostAndOfItsAnswers) {
  // A target object without a "kind" attribute exports none.
  Any kindless = tvm_test::Node("target.Target",
                                {{"keys", tvm_test::Array({})}, {"attrs", Any(tvm_ffi::Map())}});
  EXPECT_EQ(tvm_test::ErrorOf([&] { kindless.as<Target>().kind_name(); }),
            "ValueError: canonical target has no kind");
  EXPECT_EQ(tvm_test::ErrorOf([] { Target::new_("nosuchkind"); }),
            "ValueError: unknown target kind `nosuchkind`");
  tvm_test::SetWrongKind("target.Target", true);
  std::string error = tvm_test::ErrorOf([] { Target::new_("cuda"); });
  tvm_test::SetWrongKind("target.Target", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.String` to `target.Target`");
  tvm_test::SetWrongKind("target.TargetExport", true);
  error = tvm_test::ErrorOf([] { Target::new_("cuda").kind_name(); });
  tvm_test::SetWrongKind("target.TargetExport", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.String` to `Map<Any, Any>`");
  EXPECT_EQ(tvm_test::ErrorOf([] {
              tvm::ir::read_reflected_field(tvm_test::IntImm("int32", 1).as<tvm_ffi::ObjectRef>(),
                                            "keys");
            }),
            "TypeError: Cannot find reflected field `keys` in type `ir.IntImm`");
}

TEST(UniqueNameSupply, ReservedNamesAreNotHandedOutAgain) {
  using tvm::ir::unique_name_supply::UniqueNameSupply;
  Recording recording(
      {"ir.UniqueNameSupply", "ir.UniqueNameSupply_ReserveName", "ir.UniqueNameSupply_FreshName"});
  UniqueNameSupply supply = UniqueNameSupply::new_("");
  EXPECT_EQ(supply.reserve_name("main", false).str(), "main");
  EXPECT_EQ(supply.fresh_name("main", false, true).str(), "main_1");
  EXPECT_EQ(supply.fresh_name("main", false, true).str(), "main_2");
  EXPECT_EQ(supply.fresh_name("main_kernel_with_a_long_name", false, true).str(),
            "main_kernel_with_a_long_name");
  EXPECT_EQ(supply.fresh_name("main", false, false).str(), "main1");
  using Args = std::vector<std::string>;
  std::vector<Args> args = ArgumentsOf(recording);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], Args{"ffi.String "});
  EXPECT_EQ(args[1], (Args{"ir.UniqueNameSupply", "ffi.String main", "bool false"}));
  EXPECT_EQ(args[2], (Args{"ir.UniqueNameSupply", "ffi.String main", "bool false", "bool true"}));

  UniqueNameSupply prefixed = UniqueNameSupply::new_("kernel_");
  EXPECT_EQ(prefixed.fresh_name("main", true, true).str(), "kernel_main");
  EXPECT_EQ(prefixed.reserve_name("main", true).str(), "kernel_main");
}

}  // namespace
}  // namespace target_test
