// The storage legalisation exports loaded with dlopen and called as a TVM
// host does: applied at once, as pass objects of their names, and their
// argument errors.
#include <gtest/gtest.h>

#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace storage_legalize_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

// Calls the storage legalisation exports by name on the loaded library, and reads back an Outcome
// whose rc is zero on success and which otherwise carries an error kind and message. The same
// small float8 function goes through the exports that apply at once and through the pass object
// run by the test host, and the two results are compared. Results are inspected through the host's
// own globals and field access, with no C++ types of the passes involved.
std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}
// Empty on success and "kind: message" on failure, so one helper serves both as the text of a
// failed assertion and as the value the error test compares.
std::string ErrorText(const e2e::Outcome& outcome) {
  return outcome.rc == 0 ? "" : outcome.kind() + ": " + outcome.message();
}

// def f(p: T.handle("float8_e5m2", "global")): A = decl_buffer over p; evaluate(A[0])
Any Float8Func() {
  // This one variable object is used twice, as the function's parameter and as the data of the
  // declaration. Its element type and scope match those of the buffer declared over it.
  Any p = build::Node(
      "ir.Var",
      {{"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("float8_e5m2")},
                                             {"storage_scope", Any::Str("global")}})},
       {"name", Any::Str("p")}});
  Any a = build::BufferVar("A", "float8_e5m2", {build::IntImm("int32", 4)}, "global");
  Any decl = build::Node("vura.DeclBuffer", {{"buffer", a}, {"data", p}});
  // The declaration must come before the load, since a load of a low precision buffer that was not
  // declared earlier is an error.
  return build::PrimFunc(
      {p}, build::Seq({decl, build::Evaluate(build::TensorLoad(a, {build::IntImm("int32", 0)}))}));
}

TEST(StorageLegalizeExports, ApplyNowAndAsHostPasses) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any func = Float8Func();
  e2e::Outcome applied = library.Call("fp8_storage_legalize", {func});
  ASSERT_EQ(applied.rc, 0) << ErrorText(applied);
  EXPECT_EQ(Repr(build::Field(applied.result, "body")), "decl_buffer(A, p)\nT.evaluate(A[0])");
  // The function holds float8 storage only, so the bf16 flavour finds nothing to re-type and has
  // to hand back the very same body object, which the pointer comparison below checks.
  e2e::Outcome untouched = library.Call("bf16_storage_legalize", {func});
  ASSERT_EQ(untouched.rc, 0) << ErrorText(untouched);
  EXPECT_EQ(build::Field(untouched.result, "body").as_obj(), build::Field(func, "body").as_obj());

  const std::pair<const char*, const char*> passes[] = {
      {"bf16_storage_legalize_pass", "vura.BF16StorageLegalize"},
      {"fp8_storage_legalize_pass", "vura.FP8StorageLegalize"},
  };
  for (const auto& [name, pass_name] : passes) {
    SCOPED_TRACE(name);
    e2e::Outcome pass = library.Call(name, {});
    ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
    EXPECT_EQ(build::Field(build::Field(pass.result, "pass_info"), "name").as_str(), pass_name);
  }
  e2e::Outcome pass = library.Call("fp8_storage_legalize_pass", {});
  Any run = ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, Any(), Any::Bool(false)});
  // Each run makes its own new variables for the re-typed pointer and buffer, so the results are
  // compared by structure and not by identity.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                   {run, applied.result, Any::Bool(false), Any::Bool(false)})
                  .as_bool());
}

TEST(StorageLegalizeExports, ArgumentErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  EXPECT_EQ(ErrorText(library.Call("bf16_storage_legalize", {build::IntImm("int32", 0)})),
            "TypeError: Argument #0: Cannot convert from type `ir.IntImm` to `vura.PrimFunc`");
  // An export that applies at once takes exactly the function, while one that makes a pass takes
  // nothing. A wrong count is a ValueError; a wrong kind of argument is a TypeError that gives its
  // position.
  EXPECT_EQ(ErrorText(library.Call("fp8_storage_legalize", {})),
            "ValueError: Expected 1 arguments, got 0");
  EXPECT_EQ(ErrorText(library.Call("fp8_storage_legalize_pass", {Float8Func()})),
            "ValueError: Expected 0 arguments, got 1");
}

}  // namespace
}  // namespace storage_legalize_e2e_test
