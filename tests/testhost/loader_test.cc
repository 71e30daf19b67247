// Kernels stored as JSON graph files: the example file decodes to the
// kernel it was written from. Set TALVEX_REGENERATE_EXAMPLES=1 to write the
// file again (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>

#include "example_kernel.h"
#include "talvex_testhost/testhost.h"

namespace loader_test {
namespace {

using ffi_host::Any;

const std::string kExample = std::string(TALVEX_EXAMPLES_DIR) + "/loop_let_kernel.json";

TEST(Loader, ExampleFileIsTheExampleKernel) {
  testhost_tests::ExampleKernel k;
  if (std::getenv("TALVEX_REGENERATE_EXAMPLES") != nullptr) {
    testhost::SaveJSONGraphFile(kExample, k.func, Any());
  }
  Any loaded = testhost::LoadJSONGraphFile(kExample);
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                   {loaded, k.func, Any::Bool(false), Any::Bool(false)})
                  .as_bool());
  EXPECT_EQ(testhost::build::KeyOf(loaded), "vura.PrimFunc");
}

TEST(Loader, UnreadableFileIsAnError) {
  try {
    testhost::LoadJSONGraphFile(std::string(TALVEX_EXAMPLES_DIR) + "/no_such_file.json");
    FAIL() << "no error";
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_NE(e.message().find("no_such_file.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace loader_test
