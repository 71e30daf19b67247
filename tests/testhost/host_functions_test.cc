// Host global functions of the test host and its fault switches.
#include <gtest/gtest.h>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace host_functions_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// Runs `body` and gives "kind: message" of the host error it throws, or an empty string when it
// returns normally. Any expected text that is not empty therefore also proves that something was
// thrown.
std::string ErrorKind(const std::function<void()>& body) {
  try {
    body();
  } catch (const ffi_host::Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "";
}

TEST(HostFunctions, MissingTypeIsAFreshBaseTypeNode) {
  Any t1 = CallGlobal("ir.TypeMissing", std::span<const Any>());
  Any t2 = CallGlobal("ir.TypeMissing", std::span<const Any>());
  // Comparing the exact type index rules out a node of some derived type.
  EXPECT_EQ(t1.type_index(), ffi_host::TypeIndexOf("ir.Type"));
  EXPECT_NE(t1.as_obj(), t2.as_obj());
  EXPECT_TRUE(b::Field(t1, "span").is_none());
}

TEST(HostFunctions, OperatorsAreOneObjectPerName) {
  Any op = CallGlobal("ir.GetOp", {Any::Str("prim.vscale")});
  EXPECT_EQ(op.type_index(), ffi_host::TypeIndexOf("ir.Op"));
  // Compares object addresses: a second lookup of the name must return the very same operator, not
  // an equal copy.
  EXPECT_EQ(op.as_obj(), CallGlobal("ir.GetOp", {Any::Str("prim.vscale")}).as_obj());
  EXPECT_EQ(b::Field(op, "name").as_str(), "prim.vscale");
  // An attribute that was not set reads as None and is no error, unlike an unknown operator name
  // below.
  EXPECT_TRUE(CallGlobal("ir.OpGetAttr", {op, Any::Str("NoSuchAttr")}).is_none());
  EXPECT_EQ(ErrorKind([] { CallGlobal("ir.GetOp", {Any::Str("no.such_op")}); }),
            "ValueError: Operator `no.such_op` is not registered");
  // The first ten characters are exactly "TypeError:", so the check fixes the error kind and
  // leaves the message wording free.
  EXPECT_EQ(ErrorKind([] { CallGlobal("ir.GetOp", {Any::Int(1)}); }).substr(0, 10), "TypeError:");
  EXPECT_EQ(ErrorKind([] { CallGlobal("ir.OpGetAttr", {b::PrimType("int32"), Any::Str("x")}); }).substr(0, 10),
            "TypeError:");
  EXPECT_EQ(ErrorKind([] { CallGlobal("ir.GetOp", std::span<const Any>()); }).substr(0, 10), "TypeError:");
}

// Literals fold at once when the target type can hold the value; everything else stays a
// `prim.Cast` node.
TEST(HostFunctions, CastsFoldLiteralsAndWrapNonLiterals) {
  auto cast = [](std::string_view dtype, Any value) {
    return CallGlobal("prim._cast", {b::PrimType(dtype), std::move(value), Any()});
  };
  struct Case {
    const char* dtype;
    Any value;
    const char* key;
    int64_t int_result;
  };
  // 300 mod 256 is 44 and -1 becomes 255, while -2.75 is cut toward zero to -2. 1.5e19 fits uint64
  // but not int64, so the expected field is its bit pattern as a signed number. 1e30 is beyond
  // int64, so that cast stays a node, as does the cast of a variable.
  const Case cases[] = {
      {"int8", b::IntImm("int32", 300), "ir.IntImm", 44},
      {"uint8", b::IntImm("int32", -1), "ir.IntImm", 255},
      {"int32", b::FloatImm("float32", -2.75), "ir.IntImm", -2},
      {"uint64", b::FloatImm("float64", 1.5e19), "ir.IntImm", static_cast<int64_t>(15000000000000000000ULL)},
      {"int64", b::FloatImm("float64", 1e30), "prim.Cast", 0},
      {"int64", b::Var("x", "int32"), "prim.Cast", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    Any result = cast(c.dtype, c.value);
    EXPECT_EQ(b::KeyOf(result), c.key);
    // A row that expects a cast node has no folded value, and its `int_result` of 0 is a filler.
    if (std::string_view(c.key) == "ir.IntImm") {
      EXPECT_EQ(b::Field(result, "value").as_int(), c.int_result);
    }
  }
  Any f = cast("float32", b::IntImm("int32", 3));
  EXPECT_EQ(b::KeyOf(f), "ir.FloatImm");
  EXPECT_EQ(b::Field(f, "value").as_float(), 3.0);
  // `prim.Cast` builds the node directly: the same kind of literal that `prim._cast` folds stays
  // wrapped.
  Any c = CallGlobal("prim.Cast", {b::PrimType("int64"), b::IntImm("int32", 3), Any()});
  EXPECT_EQ(b::KeyOf(c), "prim.Cast");
}

TEST(HostFunctions, IterVarIsBuiltFromItsParts) {
  Any var = b::Var("tx", "int32");
  Any dom = b::Node("ir.Range", {{"min", b::IntImm("int32", 0)}, {"extent", b::IntImm("int32", 32)}});
  Any iv = CallGlobal("vura.IterVar", {dom, var, Any::Int(1), Any::Str("threadIdx.x"), Any()});
  EXPECT_EQ(b::Field(iv, "var").as_obj(), var.as_obj());
  EXPECT_EQ(b::Field(iv, "iter_type").as_int(), 1);
  EXPECT_EQ(b::Field(iv, "thread_tag").as_str(), "threadIdx.x");
  // A range in the place of the variable is rejected by kind.
  EXPECT_EQ(ErrorKind([&] { CallGlobal("vura.IterVar", {dom, dom, Any::Int(1), Any::Str(""), Any()}); }).substr(0, 10),
            "TypeError:");
}

TEST(HostFunctions, SpecializeReplacesParametersAndDropsThem) {
  Any x = b::Var("x", "int32"), y = b::Var("y", "int32"), t = b::Var("t", "int32");
  Any sum = b::Binary("prim.Add", x, y);
  // `sum` is one object used in two statements, so the checks below can tell whether substitution
  // keeps sharing.
  Any func = b::PrimFunc({x, y}, b::Seq({b::Bind(t, sum), b::Evaluate(b::Binary("prim.Mul", sum, t))}));
  Any specialized = CallGlobal("vura.Specialize", {func, b::Map({{x, b::IntImm("int32", 3)}})});
  Any params = b::Field(specialized, "params");
  // `x` was given a value and leaves the parameter list; `y` stays as the same variable object, so
  // uses of it in the body still refer to it.
  ASSERT_EQ(ffi_host::ArraySize(params.as_obj()), 1);
  EXPECT_EQ(ffi_host::ArrayAt(params.as_obj(), 0).v_obj, y.as_obj());
  EXPECT_EQ(CallGlobal("ffi.ReprPrint", {b::Field(specialized, "body")}).as_str(),
            "t = 3 + y\nT.evaluate((3 + y) * t)");
  // The shared sum stays one object; the bound variable is kept.
  Any stmts = b::Field(b::Field(specialized, "body"), "stmts");
  Any bind = Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 0));
  Any product = b::Field(Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 1)), "value");
  // Compares addresses, as two equal copies of `3 + y` would print alike and hide a lost sharing.
  EXPECT_EQ(b::Field(bind, "value").as_obj(), b::Field(product, "lhs").as_obj());
  EXPECT_EQ(b::Field(bind, "var").as_obj(), t.as_obj());
  // `t` does occur in the function, but it is bound in the body and not a parameter.
  EXPECT_EQ(ErrorKind([&] { CallGlobal("vura.Specialize", {func, b::Map({{t, b::IntImm("int32", 3)}})}); }),
            "ValueError: vura.Specialize: a key of the map is not a parameter of the function");
}

// Each switch is global state and is turned off before the results are checked, so a failed check
// cannot leave it on for later tests. The wrong kind depends on the function: a string from
// `ir.GetOp`, an array from `ir.OpGetAttr`.
TEST(FaultSwitches, WrongKindResults) {
  testhost::SetWrongKind("ir.GetOp", true);
  Any wrong = CallGlobal("ir.GetOp", {Any::Str("prim.vscale")});
  testhost::SetWrongKind("ir.GetOp", false);
  EXPECT_EQ(wrong.as_str(), "wrong kind");
  Any op = CallGlobal("ir.GetOp", {Any::Str("prim.vscale")});
  testhost::SetWrongKind("ir.OpGetAttr", true);
  Any attr = CallGlobal("ir.OpGetAttr", {op, Any::Str("NoSuchAttr")});
  testhost::SetWrongKind("ir.OpGetAttr", false);
  EXPECT_EQ(attr.type_index(), kTVMFFIArray);
  EXPECT_TRUE(CallGlobal("ir.OpGetAttr", {op, Any::Str("NoSuchAttr")}).is_none());
  EXPECT_EQ(ErrorKind([] { testhost::SetWrongKind("no.such_function", true); }).substr(0, 9), "KeyError:");
  // The same switch, reached through its global function instead of the C++ call.
  CallGlobal("testhost.SetWrongKind", {Any::Str("ir.TypeMissing"), Any::Bool(true)});
  EXPECT_TRUE(CallGlobal("ir.TypeMissing", std::span<const Any>()).is_string());
  CallGlobal("testhost.SetWrongKind", {Any::Str("ir.TypeMissing"), Any::Bool(false)});
}

// Each removal is followed by a reinstall, since later tests look up the same global table.
TEST(FaultSwitches, MissingFunctionAndRaisedErrors) {
  EXPECT_TRUE(testhost::RemoveGlobal("ir.TypeMissing"));
  EXPECT_FALSE(ffi_host::GetGlobal("ir.TypeMissing"));
  testhost::ReinstallHostFunction("ir.TypeMissing");
  EXPECT_TRUE(ffi_host::GetGlobal("ir.TypeMissing"));
  EXPECT_TRUE(testhost::RemoveGlobal("ir.TypeMissing"));
  CallGlobal("testhost.ReinstallHostFunction", {Any::Str("ir.TypeMissing")});
  EXPECT_TRUE(ffi_host::GetGlobal("ir.TypeMissing"));

  testhost::SetGlobalFault("ir.GetOp", "RuntimeError", "operator table is gone");
  EXPECT_EQ(ErrorKind([] { CallGlobal("ir.GetOp", {Any::Str("prim.vscale")}); }),
            "RuntimeError: operator table is gone");
  // Clearing the fault brings the working function back with no reinstall.
  testhost::ClearGlobalFault("ir.GetOp");
  EXPECT_NO_THROW(CallGlobal("ir.GetOp", {Any::Str("prim.vscale")}));
}

TEST(FaultSwitches, HiddenTypeKey) {
  testhost::HideTypeKey("vura.Stmt", true);
  // The byte array carries its own length: "vura.Stmt" has 9 characters.
  TVMFFIByteArray key{"vura.Stmt", 9};
  int32_t index = 0;
  EXPECT_NE(TVMFFITypeKeyToIndex(&key, &index), 0);
  // The C call reports failure by a nonzero code and leaves the error pending; ThrowRaised turns
  // it into a C++ exception that ErrorKind can read.
  EXPECT_EQ(ErrorKind([] { ffi_host::ThrowRaised(); }), "InternalError: Cannot find type `vura.Stmt`");
  testhost::HideTypeKey("vura.Stmt", false);
  EXPECT_EQ(TVMFFITypeKeyToIndex(&key, &index), 0);
}

// Functions registered by a test go through the same switch layer as the built-in ones: the call
// gives 2 * 21 = 42, then an array once the switch is on.
TEST(FaultSwitches, NewHostFunctionsObeyTheSwitches) {
  testhost::RegisterHostFunction("testhost.test.Double", [](ffi_host::Args args) {
    ffi_host::CheckArgCount(args, 1, "testhost.test.Double");
    return Any::Int(2 * Any::FromView(args[0]).as_int());
  });
  EXPECT_EQ(CallGlobal("testhost.test.Double", {Any::Int(21)}).as_int(), 42);
  testhost::SetWrongKind("testhost.test.Double", true);
  EXPECT_EQ(CallGlobal("testhost.test.Double", {Any::Int(21)}).type_index(), kTVMFFIArray);
  testhost::SetWrongKind("testhost.test.Double", false);
}

}  // namespace
}  // namespace host_functions_test
