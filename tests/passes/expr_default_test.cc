// The default expression rebuild and the default node mutation: which
// children each expression kind offers, copy-on-write rebuilds (through the
// validating constructors for vectors), the retyping of "vura.buffer_data",
// and the errors of children of the wrong kind.
#include <string>
#include <vector>

#include "defaults_fixtures.h"
#include "lib_values.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"

namespace defaults_test {
namespace expr_default_test {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
using tvm_lib::I;
using tvm_test::Node;

// The operator is looked up by name and becomes the callee. "attrs" is not given here, yet the
// call case below still compares it between the old and the new node.
Any Call(std::string_view op, std::initializer_list<Any> args, Any ty = tvm_test::PrimType("float32")) {
  return Node("ir.Call", {{"span", tvm_test::Span(3)},
                          {"ty", std::move(ty)},
                          {"op", tvm_test::CallGlobal("ir.GetOp", {Any(op)})},
                          {"args", tvm_test::Array(args)},
                          {"type_list", tvm_test::Array({})}});
}

// The pointer type is fixed to int32 in "global", so the argument should be a buffer of that
// element type and scope for the call to start out consistent.
Any BufferData(const Any& buffer) {
  return Call("vura.buffer_data", {buffer}, tvm_test::PointerType("int32", "global"));
}

using ExprDefault = NoLeaks;

TEST_F(ExprDefault, EveryExpressionKindOffersItsChildrenAndRebuildsOnlyWhenOneChanged) {
  const Any span = tvm_test::Span(3);
  const ir::OptionalRef<ir::Span> lib_span = tvm_lib::SpanAt(3);
  // Used twice: as a case of its own and as the single vector of the shuffle, where its literals 1
  // and 4 are offered ahead of the index 2.
  const Any broadcast = Any(prim::Broadcast::with_span(I("int32", 1), I("int32", 4), lib_span));
  // A row gives the label, the node, the literals offered in order, the literal to change, the
  // field that must differ and the fields that must stay the same objects. The buffers have the
  // shape literal 5, which no row lists: a load or region must not descend into its buffer
  // variable's type. "span" is not listed as kept for the vector kinds, because their rebuilds
  // drop it.
  const RewriteCase cases[] = {
      {"load", Node("ir.TensorLoad", {{"span", span}, {"ty", tvm_test::PrimType("int32")},
                                      {"buffer", Buffer({Int(5)})}, {"indices", tvm_test::Array({Int(1)})}}),
       {1}, 1, "indices", {"span", "ty", "buffer"}},
      {"region", Region(Buffer({Int(5)}), {Range(Int(1), Int(2)), Range(Int(3), Int(4))}), {1, 2, 3, 4}, 4,
       "region", {"ty", "buffer"}},
      {"tuple", Any(ir::Tuple::with_span({I("int32", 1), I("int32", 2)}, lib_span)), {1, 2}, 2, "fields",
       {"span"}},
      {"tuple item", Node("ir.TupleGetItem", {{"span", span}, {"ty", tvm_test::PrimType("int32")},
                                              {"tuple", Any(ir::Tuple::with_span({I("int32", 1)}, {}))},
                                              {"index", Any(0)}}),
       {1}, 1, "tuple", {"span", "index"}},
      {"call", Call("prim.exp", {Int(1), Int(2)}), {1, 2}, 2, "args", {"span", "ty", "op", "attrs", "type_list"}},
      {"let", Any(prim::Let::with_span(tvm_lib::V("int32"), I("int32", 1), I("int32", 2), lib_span)), {1, 2}, 2,
       "body", {"span", "var", "value"}},
      {"ramp", Any(prim::Ramp::with_span(I("int32", 1), I("int32", 2), I("int32", 4), lib_span)), {1, 2, 4}, 2,
       "stride", {"base"}},
      {"broadcast", broadcast, {1, 4}, 1, "value"},
      {"shuffle (vectors, then indices)",
       Any(prim::Shuffle::with_span(tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array{broadcast}),
                                    tvm_ffi::TypedArray<ir::Expr>(tvm_ffi::Array{Any(I("int32", 2))}), lib_span)),
       {1, 4, 2}, 2, "indices", {"vectors"}},
      {"addition (framework default)", Bin("prim.Add", Int(1), Int(2)), {1, 2}, 2, "rhs", {"lhs", "ty"}},
      {"opaque expression", tvm_test::ExprOfType("ir.OpaqueExpr", tvm_test::PrimType("int32")), {}},
  };
  // The opaque expression gives no changed field, so both of its runs must answer the node itself.
  for (const RewriteCase& c : cases) ExpectRewrites(c);
}

TEST_F(ExprDefault, VariablesAndLiteralsAreNotOfferedAtAll) {
  for (const Any& leaf : {tvm_test::Var("x", "int32"), Int(1), Str("s"), tvm_test::FloatImm("float32", 1.5),
                          Node("testhost.DerivedVar", {{"ty", tvm_test::PrimType("int32")}, {"name", Any("d")}})}) {
    SCOPED_TRACE(leaf.type_name());
    Swapper swapper;
    // The expression default is called directly from inside a run, not through dispatch. The leaf
    // itself is therefore not recorded, and whatever shows up in `offered` would be a child of it,
    // such as its type.
    swapper.run_inside([&](uint32_t kind) {
      ir::Expr out = defaults::mutate_expr_default(swapper, leaf.as<ir::Expr>(), kind);
      EXPECT_TRUE(Same(out, leaf));
    });
    EXPECT_TRUE(swapper.offered.empty());
  }
}

TEST_F(ExprDefault, RebuiltVectorsHaveNoSpanAndOtherKindsKeepTheirs) {
  Rewriter rewriter;
  // One entry serves both nodes below: it changes the ramp's lanes and the let's body from 4 to 8.
  // Without a change the nodes would come back as they are, span included, and show nothing about
  // rebuilding.
  rewriter.replace[4] = Int(8);
  Any ramp = frame::run(rewriter, Any(prim::Ramp::with_span(I("int32", 1), I("int32", 2), I("int32", 4),
                                                            tvm_lib::SpanAt(3))));
  EXPECT_TRUE(FieldOf(ramp, "span").is_none());
  EXPECT_EQ(Describe(FieldOf(ramp, "lanes").view()), "8");
  Any let = frame::run(rewriter, Any(prim::Let::with_span(tvm_lib::V("int32"), I("int32", 1), I("int32", 4),
                                                          tvm_lib::SpanAt(3))));
  EXPECT_FALSE(FieldOf(let, "span").is_none());
}

TEST_F(ExprDefault, CallsOfferAnOpaqueCalleeFirstAndNeverAnOperator) {
  const Any opaque = tvm_test::ExprOfType("ir.OpaqueExpr", tvm_test::PrimType("int32"));
  Any with_opaque = Node("ir.Call", {{"ty", tvm_test::PrimType("int32")}, {"op", opaque},
                                     {"args", tvm_test::Array({Int(1)})}, {"type_list", tvm_test::Array({})}});
  struct Case {
    Any call;
    std::vector<std::string> offered;
  };
  // The hook records a value before its children, so the lists are in pre-order. The operator of
  // the second call leaves no entry between the call and its argument array, while the opaque
  // callee of the first does.
  const Case cases[] = {
      {with_opaque, {"ir.Call", "ir.OpaqueExpr", "ffi.Array", "1"}},
      {Call("prim.exp", {Int(1)}), {"ir.Call", "ffi.Array", "1"}},
  };
  for (const Case& c : cases) {
    Swapper swapper;
    EXPECT_TRUE(Same(frame::run(swapper, c.call), c.call));
    EXPECT_EQ(Offered(swapper), c.offered);
  }
}

TEST_F(ExprDefault, BufferDataCallsFollowTheirNewBuffer) {
  const Any buffer = tvm_test::BufferVar("A", "int32", "global");
  Swapper swapper;
  // The replacement differs in both element type and scope, so the two checks on the pointer type
  // each tell a rebuilt type from the old int32 and "global" one.
  swapper.swap(buffer, tvm_test::BufferVar("S", "float16", "shared"));
  Any call = frame::run(swapper, BufferData(buffer));
  Any pointer = FieldOf(call, "ty");
  EXPECT_EQ(pointer.type_name(), "ir.PointerType");
  EXPECT_EQ(FieldOf(FieldOf(pointer, "element_type"), "dtype").as<tvm_ffi::DataType>().str(), "float16");
  EXPECT_EQ(FieldOf(pointer, "storage_scope").as<tvm_ffi::String>().view(), "shared");

  // Any other call keeps its type.
  Swapper other;
  // Kept in a variable because swaps are keyed by address: the call must hold this very object for
  // the swap to apply.
  const Any arg = Int(1);
  other.swap(arg, Int(2));
  Any exp = Call("prim.exp", {arg});
  // The argument changed from 1 to 2, so the call is rebuilt, but its type must still be the same
  // object.
  EXPECT_TRUE(Same(FieldOf(frame::run(other, exp), "ty"), FieldOf(exp, "ty")));
}

TEST_F(ExprDefault, ChildrenOfTheWrongKindFail) {
  const Any buffer = tvm_test::BufferVar("A", "int32", "global");
  const Any data = BufferData(buffer);
  const Any tuple = Any(ir::Tuple::with_span({I("int32", 1)}, {}));
  const Any item = Node("ir.TupleGetItem", {{"ty", tvm_test::PrimType("int32")}, {"tuple", tuple}, {"index", Any(0)}});
  // The swap key for the let case. The let has to contain this same literal object, hence the
  // conversion of `value` below instead of a second Int(1).
  const Any value = Int(1);
  const Any let = Any(prim::Let::with_span(tvm_lib::V("int32"), value.as<ir::Expr>(), I("int32", 2), {}));
  struct Case {
    const char* label;
    Any node;
    Any from;
    Any to;
    std::string error;
  };
  // Each row replaces a single child and leaves its parent to find the mismatch on rebuilding. A
  // buffer-data call is hit at two depths: `buffer` swaps the variable inside the argument array,
  // FieldOf(data, "args") the whole array. In the shortened tuple the item keeps index 0 while the
  // length drops from 1 to 0, so the lookup fails.
  const Case cases[] = {
      {"a buffer-data argument to a scalar", data, buffer, tvm_test::Var("x", "int32"),
       "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`"},
      {"buffer-data arguments to none", data, FieldOf(data, "args"), tvm_test::Array({}),
       "ValueError: vura.buffer_data requires a buffer variable argument"},
      {"a tuple to one without the item", item, tuple, Any(ir::Tuple::with_span({}, {})),
       "IndexError: tuple of length 0 cannot be accessed at index 0"},
      {"a let value to a statement", let, value, Eval(1),
       "TypeError: Cannot convert from type `vura.Evaluate` to `TypedExpr<ir.PrimType>`"},
      {"a tuple item's tuple to a statement", item, tuple, Eval(1),
       "TypeError: Cannot convert from type `vura.Evaluate` to `ir.Expr`"},
      {"call arguments to a literal", data, FieldOf(data, "args"), Int(1),
       "TypeError: Cannot convert from type `ir.IntImm` to `Array<ir.Expr>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Swapper swapper;
    swapper.swap(c.from, c.to);
    // The whole text is compared, so a failure from a different check would not pass for the
    // expected one.
    EXPECT_EQ(ErrorOf([&] { frame::run(swapper, c.node); }), c.error);
  }
}

TEST_F(ExprDefault, TheDefaultHookSendsOtherValuesToTheFrameworkDefault) {
  // A range is neither an expression nor a statement: its fields are rebuilt
  // by the framework and still reach the mutator.
  Rewriter rewriter;
  // Changes the extent from 2 to 3 and leaves the minimum, 1, to be kept as the same object.
  rewriter.replace[2] = Int(3);
  const Any range = Range(Int(1), Int(2));
  Any out = frame::run(rewriter, range);
  EXPECT_EQ(out.type_name(), "ir.Range");
  EXPECT_EQ(Describe(FieldOf(out, "extent").view()), "3");
  EXPECT_TRUE(Same(FieldOf(out, "min"), FieldOf(range, "min")));
  // Values that are not IR nodes: an integer, a string and none. The plain 5 is not an
  // "ir.IntImm", so the literal override does not apply and the value passes through unchanged.
  for (const Any& plain : {Any(int64_t{5}), Any("text"), Any()}) {
    Rewriter none;
    Any same = frame::run(none, plain);
    EXPECT_TRUE(Same(same, plain)) << plain.type_name();
  }
}

}  // namespace
}  // namespace expr_default_test
}  // namespace defaults_test
