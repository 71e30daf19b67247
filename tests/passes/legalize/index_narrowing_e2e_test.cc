// The index-narrowing exports loaded with dlopen and called as a TVM host
// does, over functions built by the test host.
#include <gtest/gtest.h>

#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace index_narrowing_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I64(int64_t v) { return build::IntImm("int64", v); }

// def f(A: Buffer((1024), float32), n: int64):
//   for i in range(n): A[i + 1] = 0
Any IndexFunc(Any* n_out = nullptr) {
  Any a = build::BufferVar("A", "float32", {build::IntImm("int32", 1024)}, "global");
  Any n = build::Var("n", "int64");
  Any i = build::Var("i", "int64");
  if (n_out != nullptr) *n_out = n;
  Any index = build::Binary("prim.Add", i, I64(1));
  Any store = build::BufferStore(a, build::Node("ir.FloatImm", {{"ty", build::PrimType("float32")},
                                                                {"value", Any::Float(0)}}),
                                 {index});
  return build::PrimFunc({a, n}, build::For(i, I64(0), n, store));
}

std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}

std::string ErrorText(const e2e::Outcome& outcome) {
  return outcome.rc == 0 ? "" : outcome.kind() + ": " + outcome.message();
}

std::string DtypeText(const Any& expr) {
  return Repr(build::Field(build::Field(expr, "ty"), "dtype"));
}

TEST(IndexNarrowingExports, ApplyNowAndAsAHostPass) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  struct Case {
    const char* apply;
    const char* pass;
    std::vector<Any> options;
    const char* param_dtype;  // of n afterwards
  };
  const Case cases[] = {
      {"force_narrow_index_to_int32", "force_narrow_index_to_int32_pass", {}, "int32"},
      {"narrow_data_type", "narrow_data_type_pass", {Any::Int(32)}, "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apply);
    Any n;
    Any func = IndexFunc(&n);
    std::vector<Any> args{func};
    args.insert(args.end(), c.options.begin(), c.options.end());
    e2e::Outcome applied = library.Call(c.apply, args);
    ASSERT_EQ(applied.rc, 0) << ErrorText(applied);
    EXPECT_NE(applied.result.as_obj(), func.as_obj());
    Any params = build::Field(applied.result, "params");
    EXPECT_EQ(DtypeText(Any::FromView(ffi_host::ArrayAt(params.as_obj(), 1))), c.param_dtype);

    e2e::Outcome pass = library.Call(c.pass, c.options);
    ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
    EXPECT_EQ(build::Field(build::Field(pass.result, "pass_info"), "name").as_str(),
              "vura.NarrowDataType");
    Any run = ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, Any(), Any::Bool(false)});
    EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                     {run, applied.result, Any::Bool(false), Any::Bool(false)})
                    .as_bool());
  }
}

TEST(IndexNarrowingExports, ErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any wide = build::PrimFunc({build::BufferVar("A", "int64", {I64(4)}, "global")},
                             build::Evaluate(build::IntImm("int32", 0)));
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32", {wide})),
            "TypeError: buffer parameter A has dtype int64; ForceNarrowIndexToInt32 only narrows "
            "indices");
  Any too_big = build::PrimFunc({}, build::Evaluate(I64(int64_t{1} << 31)));
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32", {too_big})),
            "ValueError: int64 index literal does not fit in int32");
  // A full integer, never wrapped to 8 bits: 288 is not 32.
  for (int64_t bits : {int64_t{0}, int64_t{65}, int64_t{288}}) {
    const std::string refused =
        "ValueError: target_bits must be between 1 and 64, got " + std::to_string(bits);
    EXPECT_EQ(ErrorText(library.Call("narrow_data_type", {IndexFunc(), Any::Int(bits)})), refused);
    EXPECT_EQ(ErrorText(library.Call("narrow_data_type_pass", {Any::Int(bits)})), refused);
  }
  EXPECT_EQ(ErrorText(library.Call("narrow_data_type", {IndexFunc()})),
            "ValueError: Expected 2 arguments, got 1");
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32_pass", {Any::Int(1)})),
            "ValueError: Expected 0 arguments, got 1");
}

}  // namespace
}  // namespace index_narrowing_e2e_test
