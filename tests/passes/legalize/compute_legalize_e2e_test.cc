// The compute legalisation exports loaded with dlopen and called as a TVM
// host does: applied at once, as pass objects of their names run by the
// host, and their argument errors.
#include <gtest/gtest.h>

#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace compute_legalize_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}
// Joins kind and message so that one comparison covers both. A successful call gives an empty
// text, which makes an expected error that did not occur show up as a mismatch.
std::string ErrorText(const e2e::Outcome& outcome) {
  return outcome.rc == 0 ? "" : outcome.kind() + ": " + outcome.message();
}

// def f(): evaluate(B[0] + B[1]) over a buffer B of `dtype`
Any SumFunc(const char* dtype) {
  Any b = build::BufferVar("B", dtype, {build::IntImm("int32", 4)}, "global");
  Any sum = build::Node("prim.Add", {{"ty", build::PrimType(dtype)},
                                     {"lhs", build::TensorLoad(b, {build::IntImm("int32", 0)})},
                                     {"rhs", build::TensorLoad(b, {build::IntImm("int32", 1)})}});
  return build::PrimFunc({}, build::Evaluate(sum));
}

// Follows body, value and type, so it only suits functions whose body is a single evaluation, as
// SumFunc builds them.
std::string SumType(const Any& func) {
  return Repr(build::Field(build::Field(build::Field(func, "body"), "value"), "ty"));
}

TEST(ComputeLegalizeExports, ApplyNowAndAsHostPasses) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any bf16 = SumFunc("bfloat16"), fp8 = SumFunc("float8_e4m3fn");
  e2e::Outcome applied = library.Call("bf16_compute_legalize", {bf16});
  // A failed call has no usable result, so the test stops here instead of reading a type from it.
  ASSERT_EQ(applied.rc, 0) << ErrorText(applied);
  EXPECT_EQ(SumType(applied.result), "float32");
  // The float8 export takes the promote type as a second argument, and the sum takes on that type:
  // float16 here, against float32 for bfloat16.
  e2e::Outcome fp8_applied = library.Call("fp8_compute_legalize", {fp8, Any::Str("float16")});
  ASSERT_EQ(fp8_applied.rc, 0) << ErrorText(fp8_applied);
  EXPECT_EQ(SumType(fp8_applied.result), "float16");

  struct Case {
    const char* name;
    std::vector<Any> args;
    const char* pass_name;
    Any func;
    Any expected;
  };
  // The pass makers take only the options, none for bfloat16 and the promote type for float8. The
  // function to legalise is supplied later, when the host runs the pass. Each case expects the
  // result of the direct call above.
  const Case cases[] = {
      {"bf16_compute_legalize_pass", {}, "vura.BF16ComputeLegalize", bf16, applied.result},
      {"fp8_compute_legalize_pass", {Any::Str("float16")}, "vura.FP8ComputeLegalize", fp8,
       fp8_applied.result},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Outcome pass = library.Call(c.name, c.args);
    ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
    EXPECT_EQ(build::Field(build::Field(pass.result, "pass_info"), "name").as_str(), c.pass_name);
    Any run =
        ffi_host::CallGlobal("testhost.RunPass", {pass.result, c.func, Any(), Any::Bool(false)});
    // The pass run builds a function of its own, so it is compared with the direct result by
    // structure and not by identity.
    EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                     {run, c.expected, Any::Bool(false), Any::Bool(false)})
                    .as_bool());
  }
}

TEST(ComputeLegalizeExports, ErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  // Arguments are counted from zero in the conversion error, so the integer passed in place of the
  // function is argument 0.
  EXPECT_EQ(ErrorText(library.Call("bf16_compute_legalize", {build::IntImm("int32", 0)})),
            "TypeError: Argument #0: Cannot convert from type `ir.IntImm` to `vura.PrimFunc`");
  // The promote type has no default at this boundary: leaving it out is an error of argument
  // count.
  EXPECT_EQ(ErrorText(library.Call("fp8_compute_legalize", {SumFunc("float8_e5m2")})),
            "ValueError: Expected 2 arguments, got 1");
  EXPECT_EQ(ErrorText(library.Call("bf16_compute_legalize_pass", {Any::Str("float32")})),
            "ValueError: Expected 0 arguments, got 1");
  // int32 is a well-formed type name, so the arguments are accepted and the failure comes from
  // legalising the float8 sum.
  EXPECT_EQ(ErrorText(library.Call("fp8_compute_legalize",
                                   {SumFunc("float8_e5m2"), Any::Str("int32")})),
            "TypeError: unsupported floating-point dtype int32");
}

}  // namespace
}  // namespace compute_legalize_e2e_test
