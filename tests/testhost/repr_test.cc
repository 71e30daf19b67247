// "ffi.ReprPrint": script-like IR through the test host's hooks, the generic
// form of other objects, POD values, containers and cycles.
#include <gtest/gtest.h>

#include "talvex_testhost/build.h"

namespace repr_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// Copies the text within the same expression, so the result does not depend on the temporary value
// returned by the call.
std::string Repr(const Any& v) { return std::string(CallGlobal("ffi.ReprPrint", {v}).as_str()); }

// An int32 literal prints as a bare number, which keeps the expected texts short; other integer
// types print with their name, as in int64(-5).
Any I32(int64_t v) { return b::IntImm("int32", v); }

TEST(Repr, Expressions) {
  Any x = b::Var("x", "int32"), y = b::Var("y", "int32");
  Any x1 = b::Binary("prim.Add", x, I32(1));
  struct Case {
    Any value;
    const char* text;
  };
  // A binary operand inside another operator is put in parentheses, but the outermost expression
  // is not: the same x1 prints as x + 1 alone and as (x + 1) * y below the product.
  const Case cases[] = {
      {x1, "x + 1"},
      {b::Binary("prim.Mul", x1, y), "(x + 1) * y"},
      {b::Binary("prim.LT", x, I32(8)), "x < 8"},
      {b::Binary("prim.FloorDiv", x, I32(2)), "floordiv(x, 2)"},
      {b::Node("prim.Not", {{"ty", b::PrimType("bool")}, {"operand", b::Binary("prim.EQ", x, y)}}), "not (x == y)"},
      {b::Let(x, I32(1), x1), "let x = 1 in x + 1"},
      {b::Call("prim.vscale", {}, b::PrimType("int32")), "prim.vscale()"},
      {b::IntImm("int64", -5), "int64(-5)"},
      {b::IntImm("bool", 1), "True"},
      {b::FloatImm("float32", 2.5), "float32(2.5)"},
      {b::StringImm("hi"), "\"hi\""},
      {CallGlobal("prim.Cast", {b::PrimType("int64"), x, Any()}), "cast(int64, x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Repr(c.value), c.text);
}

TEST(Repr, StatementsAndFunctions) {
  Any n = b::Var("n", "int32"), i = b::Var("i", "int32");
  Any a = b::BufferVar("A", "float32", {n}, "global");
  Any store = b::BufferStore(a, b::Binary("prim.Add", b::TensorLoad(a, {i}), b::FloatImm("float32", 1.0)), {i});
  Any loop = b::For(i, I32(0), n, store);
  Any branch = b::IfThenElse(b::Binary("prim.GT", n, I32(0)), loop, b::Evaluate(I32(0)));
  EXPECT_EQ(Repr(loop), "for i in range(n):\n  A[i] = A[i] + float32(1.0)");
  // The third argument of For is an extent and not an end, so a loop from 2 with extent n ends at
  // 2 + n. With a start of 0 only the extent is printed.
  EXPECT_EQ(Repr(b::For(i, I32(2), n, b::Evaluate(i))), "for i in range(2, 2 + n):\n  T.evaluate(i)");
  // Each nested block is indented by two more spaces, which puts the store six deep. The buffer
  // prints with its full type in the signature but only as A in the body.
  EXPECT_EQ(Repr(b::PrimFunc({n, a}, b::Seq({b::Bind(b::Var("t", "int32"), n), branch}))),
            "def prim_func(n: int32, A: Buffer((n), float32, \"global\")):\n"
            "  t = n\n"
            "  if n > 0:\n"
            "    for i in range(n):\n"
            "      A[i] = A[i] + float32(1.0)\n"
            "  else:\n"
            "    T.evaluate(0)");
}

TEST(Repr, GenericObjectsValuesAndContainers) {
  Any bound = b::Node("sym.ConstIntBound", {{"lower_bound", Any::Int(1)}, {"upper_bound", Any::Int(5)}});
  EXPECT_EQ(Repr(bound), "sym.ConstIntBound(lower_bound=1, upper_bound=5)");
  // Each element shows how a value stays recognizable: 1.0 keeps its point, the quote in the
  // string is escaped, and the unprintable byte becomes \x01. The bytes are given with length 2,
  // the control byte and z.
  EXPECT_EQ(Repr(b::Array({Any::Int(1), Any::Str("a\"b"), Any(), Any::Float(1.0), Any::Bool(true),
                           Any::DType("int32"), Any::Bytes(std::string_view("\x01z", 2))})),
            "[1, \"a\\\"b\", None, 1.0, True, int32, b\"\\x01z\"]");
  EXPECT_EQ(Repr(b::Map({{Any::Str("k"), Any::Int(2)}})), "{\"k\": 2}");
  EXPECT_EQ(Repr(CallGlobal("ffi.Shape", {Any::Int(2), Any::Int(3)})), "Shape(2, 3)");
}

TEST(Repr, CyclesPrintAsEllipsis) {
  Any list = CallGlobal("ffi.List", {Any::Int(1)});
  CallGlobal("ffi.ListAppend", {list, list});
  // The list is printed once, and only the inner meeting with itself is cut.
  EXPECT_EQ(Repr(list), "[1, ...]");
  // The list holds a reference to itself, so counting alone would never free it; clearing it
  // breaks the cycle.
  CallGlobal("ffi.ListClear", {list});
}

// An object met several times prints the same each time: once printed,
// again printed, then its text reused; a cycle through it is cut each time,
// whether the runtime's printer or a node's hook meets it again.
TEST(Repr, SharedObjectsPrintTheSameEveryTime) {
  Any cyclic = CallGlobal("ffi.List", {Any::Int(1)});
  CallGlobal("ffi.ListAppend", {cyclic, cyclic});
  Any x = b::Var("x", "int32");
  Any shared = b::Binary("prim.Mul", x, I32(2));
  // Holds the same shared object three times, at two different depths.
  Any sum = b::Binary("prim.Add", b::Binary("prim.Add", shared, shared), shared);
  Any self_sum = b::Binary("prim.Add", x, I32(1));
  // Makes the node its own left operand, a cycle through a field and not through a container, so
  // the hook for binary nodes has to meet it.
  b::SetFieldUnchecked(self_sum, "lhs", self_sum);
  // Places shared directly in both arrays and again inside sum. It prints without parentheses as
  // an array element and with them as an operand, so reused text must not carry the parentheses of
  // the place where it was first printed.
  Any shuffle = b::Node("prim.Shuffle", {{"ty", b::PrimType("int32")},
                                         {"vectors", b::Array({shared, sum})},
                                         {"indices", b::Array({I32(0), shared})}});
  struct Case {
    const char* label;
    Any value;
    const char* printed;
  };
  // In the first row the cut form must not be kept as the text of the list: if it were, the second
  // and third elements would print as a bare ellipsis.
  const Case cases[] = {
      {"a cycle met three times", b::Array({cyclic, cyclic, cyclic}), "[[1, ...], [1, ...], [1, ...]]"},
      {"an expression met three times", sum, "((x * 2) + (x * 2)) + (x * 2)"},
      {"an expression that holds itself", self_sum, "(...) + 1"},
      {"expressions met in arrays and below each other", shuffle,
       "shuffle([x * 2, ((x * 2) + (x * 2)) + (x * 2)], [0, x * 2])"},
      {"the same expressions in an array", b::Array({shuffle, sum, shared}),
       "[shuffle([x * 2, ((x * 2) + (x * 2)) + (x * 2)], [0, x * 2]), ((x * 2) + (x * 2)) + (x * 2), x * 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Repr(c.value), c.printed);
  }
  CallGlobal("ffi.ListClear", {cyclic});
  // Putting x back drops the reference the node holds to itself; without this it would never be
  // freed.
  b::SetFieldUnchecked(self_sum, "lhs", x);
}

}  // namespace
}  // namespace repr_test
