// The "vura.LowerVURa" pipeline: its members, the IR printer the
// environment asks for, and a kernel lowered through both passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ir_values.h"
#include "passes/tile/lower_vura.h"
#include "tile_fixtures.h"

namespace lower_vura_pipeline_test {
namespace {

using namespace tile_test;  // NOLINT: the tile tests' vocabulary
using tvm_test::CallGlobal;

constexpr const char* kPrintVariable = "TVM_PRINT_AFTER_VURA_DISPATCH_OPS";

class LowerVuraPipeline : public TileDispatchTest {
 protected:
  // The environment belongs to the whole process, so a variable left set would change pipelines
  // built by later tests. Clearing it here also covers a test that stops early at a failed
  // assertion.
  void TearDown() override {
    unsetenv(kPrintVariable);
    CallGlobal("testhost.PrintedIR");
    TileDispatchTest::TearDown();
  }
};

std::string NameOf(const Any& pass) {
  return CallGlobal("testhost.PassName", {pass}).as<tvm_ffi::String>().str();
}

std::vector<std::string> MemberNames(const Any& pass) {
  std::vector<std::string> names;
  for (tvm_ffi::AnyView member : CallGlobal("testhost.PassMembers", {pass}).as<tvm_ffi::Array>()) {
    names.push_back(NameOf(Any(member)));
  }
  return names;
}

std::vector<std::string> Printed() {
  std::vector<std::string> texts;
  for (tvm_ffi::AnyView text : CallGlobal("testhost.PrintedIR").as<tvm_ffi::Array>()) {
    texts.push_back(text.as<tvm_ffi::String>().str());
  }
  return texts;
}

TEST_F(LowerVuraPipeline, DispatchThenCleanup) {
  // The variable may already be set where the tests are run, and the pipeline would then have
  // three members instead of two.
  unsetenv(kPrintVariable);
  Any pass = Any(passes::tile::lower_vura_pass());
  EXPECT_EQ(NameOf(pass), "vura.LowerVURa");
  EXPECT_EQ(MemberNames(pass),
            (std::vector<std::string>{"vura.TilePrimitiveDispatch", "vura.LowerVURaCleanup"}));
  Any a = Buffer("A", 16);
  Any module = RunPassObject(pass.as<tvm_ffi::ObjectRef>(), Func(Seq({Fill(a, 8)})));
  // The runner was given one function and returns a module, so the first entry of the map is that
  // function.
  Any lowered = tvm_test::Field(module, "functions").as<tvm_ffi::Map>().items()[0].second;
  // The fill covers 8 of the 16 elements, which is why the loop stops at 8.
  EXPECT_EQ(Repr(BodyOf(lowered)), "for i0 in range(8):\n  A[i0] = 7");
  EXPECT_TRUE(Printed().empty());
}

TEST_F(LowerVuraPipeline, ThePrinterRunsBetweenWhenTheEnvironmentAsks) {
  setenv(kPrintVariable, "", 1);
  Any pass = Any(passes::tile::lower_vura_pass());
  unsetenv(kPrintVariable);
  EXPECT_EQ(MemberNames(pass), (std::vector<std::string>{"vura.TilePrimitiveDispatch", "PrintIR",
                                                         "vura.LowerVURaCleanup"}));
  // The variable is read when the pass is built, not when it runs.
  EXPECT_EQ(MemberNames(Any(passes::tile::lower_vura_pass())).size(), 2u);
  RunPassObject(pass.as<tvm_ffi::ObjectRef>(), Func(Seq({Fill(Buffer("A", 16), 8)})));
  std::vector<std::string> printed = Printed();
  ASSERT_EQ(printed.size(), 1u);
  // The index still reads 0 + i0 here, while the finished kernel in the test above has A[i0]. The
  // printed text is thus the state after the dispatch and before the cleanup.
  EXPECT_NE(printed[0].find("A[0 + i0] = 7"), std::string::npos) << printed[0];
}

TEST_F(LowerVuraPipeline, APrinterThatIsNoPass) {
  setenv(kPrintVariable, "1", 1);
  // The error appears while the pipeline is being built, before any module is run. The variable
  // stays set until the teardown removes it.
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("transform.PrintIR", [] { passes::tile::lower_vura_pass(); }),
            "TypeError: Cannot convert from type `ffi.String` to `transform.Pass`");
}

}  // namespace
}  // namespace lower_vura_pipeline_test
