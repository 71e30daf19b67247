// A loop the library builds, read back by the test host through reflection
// and compared with a twin the host builds through its creators.
#include <gtest/gtest.h>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace readback_test {
namespace {

using tvm_test::Any;
using tvm_test::Field;
using tvm_test::Node;
namespace lib = tvm_lib;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

// for i: int32 in [0, 128:int64):
//   v = i + 1
//   if select(i < 64, v < 10, false): evaluate ramp(0, 1, 4 * vscale())
tvm::vura::For LibraryLoop() {
  // The same two handles are used for the definition and for every use, so the `v` in the
  // condition is the very variable that the bind defines.
  tvm::ir::Var i = lib::V("int32", "i"), v = lib::V("int32", "v");
  vura::Bind bind = vura::Bind::with_span(v, prim::Add::with_span(i, lib::I("int32", 1), std::nullopt), std::nullopt);
  // The select acts as a logical and: when `i < 64` is false the result is the literal false,
  // whatever `v` holds.
  prim::Select condition = prim::Select::with_span(prim::LT::with_span(i, lib::I("int32", 64), std::nullopt),
                                                   prim::LT::with_span(v, lib::I("int32", 10), std::nullopt),
                                                   lib::I("bool", 0), std::nullopt);
  // Written with the literal on the left. The finished ramp holds the product the other way round,
  // with the call first, and both tests below depend on that.
  prim::Mul lanes = prim::Mul::with_span(lib::I("int32", 4), lib::VscaleCall(), std::nullopt);
  prim::Ramp ramp = prim::Ramp::with_span(lib::I("int32", 0), lib::I("int32", 1), lanes, std::nullopt);
  vura::IfThenElse branch =
      vura::IfThenElse::with_span(condition, vura::Evaluate::new_(ramp), std::nullopt, std::nullopt);
  vura::SeqStmt body = vura::SeqStmt::with_span({bind, branch}, std::nullopt);
  // The extent is deliberately int64 while the loop variable is int32. The finished loop has an
  // int32 extent of 128.
  return vura::For::new_(i, lib::I("int32", 0), lib::I("int64", 128), body);
}

// The host's creators take named fields, so the result type is passed in by the caller: bool for
// `prim.LT`, int32 for `prim.Add` and `prim.Mul`.
Any Binary(const char* key, Any ty, Any lhs, Any rhs) {
  return Node(key, {{"ty", ty}, {"lhs", lhs}, {"rhs", rhs}});
}

// The defaults describe the loop as the library should leave it: an int32 extent and the vscale
// call on the left. Overriding one member gives a twin that differs in that one place.
struct TwinOptions {
  const char* extent_dtype = "int32";
  bool call_on_left = true;
};

// Builds the loop from the leaves up, with every field written out instead of derived by the
// library. `i` and `v` are each created once and reused, so definitions and uses link up in the
// same pattern as in the library's loop.
Any HostLoop(TwinOptions options) {
  Any i = tvm_test::Var("i", "int32"), v = tvm_test::Var("v", "int32");
  Any i32 = tvm_test::PrimType("int32"), boolean = tvm_test::PrimType("bool");
  Any bind = Node("vura.Bind", {{"var", v}, {"value", Binary("prim.Add", i32, i, tvm_test::IntImm("int32", 1))}});
  Any condition = Node("prim.Select", {{"ty", boolean},
                                       {"condition", Binary("prim.LT", boolean, i, tvm_test::IntImm("int32", 64))},
                                       {"true_value", Binary("prim.LT", boolean, v, tvm_test::IntImm("int32", 10))},
                                       {"false_value", tvm_test::IntImm("bool", 0)}});
  Any call = tvm_test::CallOf("prim.vscale", i32);
  Any four = tvm_test::IntImm("int32", 4);
  Any lanes = options.call_on_left ? Binary("prim.Mul", i32, call, four) : Binary("prim.Mul", i32, four, call);
  // The type is spelled out here. Lanes of 4 times vscale become -4 in the data type, and the
  // `lanes` field holds the product itself.
  Any ramp = Node("prim.Ramp", {{"ty", Node("ir.PrimType", {{"dtype", Any(tvm_ffi::DataType(kDLInt, 32, -4))}})},
                                {"base", tvm_test::IntImm("int32", 0)},
                                {"stride", tvm_test::IntImm("int32", 1)},
                                {"lanes", lanes}});
  Any branch = Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", tvm_test::Evaluate(ramp)}});
  Any body = Node("vura.SeqStmt", {{"stmts", tvm_test::Array({bind, branch})}});
  // `step` and `thread_binding` are left out, as are the spans and the branch's `else_branch`. The
  // library's loop reads back as none in the optional fields that the test checks, so the twin has
  // to agree there.
  return Node("vura.For", {{"loop_var", i},
                           {"min", tvm_test::IntImm("int32", 0)},
                           {"extent", tvm_test::IntImm(options.extent_dtype, 128)},
                           {"kind", Any(0)},
                           {"body", body},
                           {"annotations", Any(tvm_ffi::Map())}});
}

// Goes through two fields, the expression's type and then that type's `dtype`, so it suits
// expressions with a primitive type and not, for instance, a pointer.
tvm_ffi::DataType DTypeField(const Any& expr) { return Field(Field(expr, "ty"), "dtype").as<tvm_ffi::DataType>(); }

TEST(HostReadback, LoopReadThroughReflection) {
  Any loop(LibraryLoop());
  Any extent = Field(loop, "extent");
  EXPECT_EQ(extent.type_name(), "ir.IntImm");
  // The 128 was handed over as int64. Here it has the loop variable's type with its value intact,
  // and the conversion has not invented a span.
  EXPECT_EQ(DTypeField(extent), tvm_ffi::DataType(kDLInt, 32));
  EXPECT_EQ(Field(extent, "value").as<int64_t>(), 128);
  EXPECT_TRUE(Field(extent, "span").is_none());
  EXPECT_EQ(Field(loop, "kind").as<int64_t>(), 0);
  EXPECT_TRUE(Field(loop, "step").is_none());
  EXPECT_TRUE(Field(loop, "thread_binding").is_none());

  auto stmts = Field(Field(loop, "body"), "stmts").as<tvm_ffi::Array>();
  // An assertion rather than an expectation, because the second element is read below.
  ASSERT_EQ(stmts.size(), 2);
  EXPECT_EQ(stmts[0].type_name(), "vura.Bind");
  Any branch(stmts[1]);
  EXPECT_TRUE(Field(branch, "else_branch").is_none());
  // The branch body is an evaluate statement, so its `value` field is the ramp.
  Any ramp = Field(Field(branch, "then_branch"), "value");
  EXPECT_EQ(DTypeField(ramp), tvm_ffi::DataType(kDLInt, 32, -4));

  // The lanes are the canonical product: the vscale call on the left.
  Any lanes = Field(ramp, "lanes");
  EXPECT_EQ(lanes.type_name(), "prim.Mul");
  Any call = Field(lanes, "lhs");
  EXPECT_EQ(call.type_name(), "ir.Call");
  // The operator is compared by identity with the host's own entry for that name, not merely by
  // its name.
  EXPECT_EQ(Field(call, "op").object(), tvm_test::CallGlobal("ir.GetOp", {Any("prim.vscale")}).object());
  EXPECT_EQ(Field(call, "args").as<tvm_ffi::Array>().size(), 0);
  EXPECT_TRUE(Field(call, "attrs").is_none());
  EXPECT_EQ(Field(Field(lanes, "rhs"), "value").as<int64_t>(), 4);
  EXPECT_EQ(DTypeField(Field(lanes, "rhs")), tvm_ffi::DataType(kDLInt, 32));
}

TEST(HostReadback, EqualToTheHostsTwin) {
  Any loop(LibraryLoop());
  EXPECT_TRUE(tvm_test::StructurallyEqual(loop, HostLoop({})));
  // The unequal twins show that the comparison notices such details. Here 128:int32 meets
  // 128:int64; in the next line `call * 4` meets `4 * call`. Without them, the match above could
  // come from a comparison that ignores types or operand order.
  EXPECT_FALSE(tvm_test::StructurallyEqual(loop, HostLoop({.extent_dtype = "int64"})));
  EXPECT_FALSE(tvm_test::StructurallyEqual(loop, HostLoop({.call_on_left = false})));
}

}  // namespace
}  // namespace readback_test
