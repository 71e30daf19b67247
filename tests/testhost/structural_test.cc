// Structural equality and hashing over IR built through the test host:
// bound variables compared by binding, free ones by identity (or mapped on
// request), ignored fields, containers, DAG pairing and type hooks. Hashing
// must agree with equality.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "talvex_testhost/build.h"

namespace structural_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// Goes through the function registered under this name, not a C++ call, so the rows test the
// registered entry point. The fourth argument stays false in every test; only the handling of free
// variables varies.
bool Equal(const Any& x, const Any& y, bool map_free_vars) {
  return CallGlobal("ffi.StructuralEqual", {x, y, Any::Bool(map_free_vars), Any::Bool(false)}).as_bool();
}

// Hashes one value by itself, so anything Equal learns by pairing two sides must be reproduced
// here without seeing the other. Pass the same map_free_vars to both when checking that they
// agree.
int64_t Hash(const Any& x, bool map_free_vars) {
  return CallGlobal("ffi.StructuralHash", {x, Any::Bool(map_free_vars), Any::Bool(false)}).as_int();
}

Any I32(int64_t v) { return b::IntImm("int32", v); }
Any Add(Any x, Any y) { return b::Binary("prim.Add", std::move(x), std::move(y)); }
// The bound variable and the used one are separate arguments so that a row can make them differ:
// LetPlusOne(y, z) binds y, but its body is z + 1 and z stays free.
Any LetPlusOne(Any var, Any use) { return b::Let(var, I32(1), Add(use, I32(1))); }
Any Loop(Any var, Any body_use) { return b::For(var, I32(0), I32(8), b::Evaluate(body_use)); }
Any Fn(std::vector<Any> params, Any use) { return b::PrimFunc(std::move(params), b::Evaluate(use)); }
// Each call makes a new object, so Gv("main") against Gv("main") can only be equal through the
// name, not through identity.
Any Gv(std::string_view name) {
  return b::Node("ir.GlobalVar", {{"ty", CallGlobal("ir.TypeMissing", std::span<const Any>())},
                                  {"name", Any::Str(name)}});
}
Any WithSpan(Any node, int32_t line) {
  Any span = b::Node("ir.Span", {{"line", Any::Int(line)}, {"column", Any::Int(1)},
                                 {"end_line", Any::Int(line)}, {"end_column", Any::Int(2)}});
  return b::Node("ir.IntImm", {{"span", span}, {"ty", b::Field(node, "ty")}, {"value", b::Field(node, "value")}});
}
// A new node per call; sharing arises only where a row puts the same returned value in two places.
Any Dag(Any value) { return b::Node("testhost.DagNode", {{"value", std::move(value)}}); }

struct Pair {
  const char* name;
  // A function and not a finished pair, so that a row is built after its trace is set and an
  // expectation inside the builder reports the row's name.
  std::function<std::pair<Any, Any>()> make;
  bool equal;
  bool equal_mapping_free_vars;
};

TEST(Structural, TableOfPairs) {
  // Shared by the rows below, which capture them by reference. The same variable may be bound on
  // one side and free, or bound elsewhere, on the other, so pairings must not leak from one
  // comparison into the next.
  Any x = b::Var("x", "int32"), y = b::Var("y", "int32"), z = b::Var("z", "int32");
  Any w = b::Var("w", "int32"), f = b::Var("f", "float32");
  const Pair pairs[] = {
      {"equal literals, two objects", [] { return std::pair{I32(7), I32(7)}; }, true, true},
      {"different values", [] { return std::pair{I32(7), I32(8)}; }, false, false},
      {"different dtypes", [] { return std::pair{I32(7), b::IntImm("int64", 7)}; }, false, false},
      {"spans are ignored", [] { return std::pair{WithSpan(I32(3), 1), WithSpan(I32(3), 9)}; }, true, true},
      {"same free variable", [&] { return std::pair{Add(x, I32(1)), Add(x, I32(1))}; }, true, true},
      {"different free variables", [&] { return std::pair{Add(x, I32(1)), Add(y, I32(1))}; }, false, true},
      {"free variables of different types", [&] { return std::pair{x, f}; }, false, false},
      {"renamed let variable", [&] { return std::pair{LetPlusOne(x, x), LetPlusOne(y, y)}; }, true, true},
      {"let body uses a free variable", [&] { return std::pair{LetPlusOne(x, x), LetPlusOne(y, z)}; }, false, false},
      {"let variables crossed", [&] {
         // Both bodies are the same object x, yet x is the outer variable on the left and the
         // inner one on the right. The outer lets pair x with y, so the final x against x must
         // fail: identity does not count for a bound variable.
         return std::pair{b::Let(x, I32(1), b::Let(y, I32(2), x)), b::Let(y, I32(1), b::Let(x, I32(2), x))};
       }, false, false},
      {"renamed loop variable", [&] { return std::pair{Loop(x, x), Loop(y, y)}; }, true, true},
      {"renamed function parameters", [&] {
         return std::pair{Fn({x, y}, Add(x, y)), Fn({z, w}, Add(z, w))};
       }, true, true},
      {"parameters used in another order", [&] {
         // Parameters pair by position, x with z and y with w. The body then meets x against w and
         // fails, although each side uses both of its parameters once.
         return std::pair{Fn({x, y}, Add(x, y)), Fn({z, w}, Add(w, z))};
       }, false, false},
      {"symbolic buffer shapes", [&] {
         // The shape variables x and y are nowhere in the parameter list, only in the buffer
         // types. The row is equal even without mapping free variables, so a parameter's type must
         // count as a place that defines them.
         Any a = b::BufferVar("A", "float32", {x}, "global");
         Any c = b::BufferVar("C", "float32", {y}, "global");
         return std::pair{Fn({a}, b::TensorLoad(a, {I32(0)})), Fn({c}, b::TensorLoad(c, {I32(0)}))};
       }, true, true},
      {"bind then use", [&] {
         // A bind has no body of its own: its variable is used by the next statement of the
         // sequence, so the pairing of x with y must outlive the bind statement.
         return std::pair{b::Seq({b::Bind(x, I32(1)), b::Evaluate(x)}), b::Seq({b::Bind(y, I32(1)), b::Evaluate(y)})};
       }, true, true},
      {"global variables by name", [] { return std::pair{Gv("main"), Gv("main")}; }, true, true},
      {"global variables of different names", [] { return std::pair{Gv("main"), Gv("other")}; }, false, false},
      {"small and heap strings", [] {
         TVMFFIAny heap{};  // data-type text always comes as a string object
         DLDataType int8{kDLInt, 8, 1};
         EXPECT_EQ(TVMFFIDataTypeToString(&int8, &heap), 0);
         // The row is only worth something if this side really is a string object; the check keeps
         // it from quietly comparing two strings of the same representation.
         EXPECT_EQ(heap.type_index, kTVMFFIStr);
         return std::pair{Any::Adopt(heap), Any::Str("int8")};
       }, true, true},
      {"array lengths", [] { return std::pair{b::Array({I32(1)}), b::Array({I32(1), I32(1)})}; }, false, false},
      {"maps in another order", [] {
         return std::pair{b::Map({{Any::Str("a"), I32(1)}, {Any::Str("b"), I32(2)}}),
                          b::Map({{Any::Str("b"), I32(2)}, {Any::Str("a"), I32(1)}})};
       }, true, true},
      {"maps keyed by equal objects", [] {
         // The keys on the two sides are different objects, so a lookup by address would find none
         // of them; entries must be matched by the structure of their keys.
         return std::pair{b::Map({{Gv("f"), I32(1)}, {Gv("g"), I32(2)}}),
                          b::Map({{Gv("g"), I32(2)}, {Gv("f"), I32(1)}})};
       }, true, true},
      {"maps of functions in another order", [&] {
         // The functions have one and two parameters, so a hash numbering variables in one running
         // count over insertion order would give y number 1 on the left and its partner w number 0
         // on the right. x and z also serve on both sides in different roles.
         return std::pair{b::Map({{Gv("f"), Fn({x}, x)}, {Gv("g"), Fn({y, z}, y)}}),
                          b::Map({{Gv("g"), Fn({w, x}, w)}, {Gv("f"), Fn({z}, z)}})};
       }, true, true},
      {"maps of functions using other parameters", [&] {
         // Only g differs: the left returns its first parameter y, the right its second, x.
         return std::pair{b::Map({{Gv("f"), Fn({x}, x)}, {Gv("g"), Fn({y, z}, y)}}),
                          b::Map({{Gv("g"), Fn({w, x}, x)}, {Gv("f"), Fn({z}, z)}})};
       }, false, false},
      {"maps with a different value", [] {
         return std::pair{b::Map({{Any::Str("a"), I32(1)}}), b::Map({{Any::Str("a"), I32(2)}})};
       }, false, false},
      {"int and bool", [] { return std::pair{Any::Int(1), Any::Bool(true)}; }, false, false},
      {"shared DAG nodes paired one to one", [] {
         // Element by element the arrays look alike, but d is paired with the first right node and
         // cannot be paired again with the second.
         Any d = Dag(Any::Int(1));
         return std::pair{b::Array({d, d}), b::Array({Dag(Any::Int(1)), Dag(Any::Int(1))})};
       }, false, false},
      {"DAG sharing alike", [] {
         Any d = Dag(Any::Int(1)), e = Dag(Any::Int(1));
         return std::pair{b::Array({d, d}), b::Array({e, e})};
       }, true, true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    auto [lhs, rhs] = p.make();
    EXPECT_EQ(Equal(lhs, rhs, false), p.equal);
    // Swapped sides must agree, which catches a pairing recorded in one direction only.
    EXPECT_EQ(Equal(rhs, lhs, false), p.equal);
    EXPECT_EQ(Equal(lhs, rhs, true), p.equal_mapping_free_vars);
    for (bool map_free : {false, true}) {
      bool eq = map_free ? p.equal_mapping_free_vars : p.equal;
      // Equal values must hash alike under the same flag; the reverse is no general rule and is
      // checked separately below.
      if (eq) {
        EXPECT_EQ(Hash(lhs, map_free), Hash(rhs, map_free)) << "map_free_vars " << map_free;
      }
    }
    // Unequal values may in principle collide, but these rows are expected to hash apart. The DAG
    // row is left out because its sides differ only in sharing. It is matched by its text, so
    // renaming the row means changing this line too.
    if (!p.equal && std::string_view(p.name) != "shared DAG nodes paired one to one") {
      EXPECT_NE(Hash(lhs, false), Hash(rhs, false));
    }
  }
}

TEST(Structural, HashIsStableAcrossCallsAndCopies) {
  Any x = b::Var("x", "int32");
  Any func = Fn({x}, LetPlusOne(b::Var("t", "int32"), x));
  EXPECT_EQ(Hash(func, false), Hash(func, false));
  // The round trip through JSON yields new objects at new addresses, so a hash that used pointers
  // would differ here even if it passed the line above.
  Any copy = CallGlobal("ffi.FromJSONGraphString", {CallGlobal("ffi.ToJSONGraphString", {func, Any()})});
  EXPECT_EQ(Hash(func, false), Hash(copy, false));
}

// An object equal only to itself hashes by what it holds, never by where it
// lies, so that a function hashes the same in every run: two objects alike
// hash alike though they are unequal. The variables of an expression hashed
// alone stand for themselves, and variables alike still hash apart there.
TEST(Structural, HashFollowsContentNotAddresses) {
  // Puts the operator inside a call, so that its hash is tested as part of a larger expression.
  auto call = [](Any op) {
    return b::Node("ir.Call", {{"ty", b::PrimType("int32")}, {"op", op}, {"args", b::Array({})},
                               {"type_list", b::Array({})}});
  };
  Any n = b::Var("n", "int32");
  struct Case {
    const char* name;
    Any lhs, rhs;
    bool same_hash;
  };
  const Case cases[] = {
      {"an operator by its name", call(CallGlobal("ir.GetOp", {Any::Str("prim.vscale")})),
       call(b::Node("ir.Op", {{"name", Any::Str("prim.vscale")}})), true},
      {"operators of other names", call(CallGlobal("ir.GetOp", {Any::Str("prim.vscale")})),
       call(b::Node("ir.Op", {{"name", Any::Str("prim.other")}})), false},
      {"a variable no definition binds, by its name and type", Fn({n}, Add(n, b::Var("base", "int32"))),
       Fn({n}, Add(n, b::Var("base", "int32"))), true},
      {"undefined variables of other names", Fn({n}, Add(n, b::Var("base", "int32"))),
       Fn({n}, Add(n, b::Var("top", "int32"))), false},
      {"undefined variables of other types", Fn({n}, Add(n, b::Var("base", "int32"))),
       Fn({n}, Add(n, b::Var("base", "int64"))), false},
      {"the variables of an expression alone", Add(b::Var("v", "int32"), I32(1)), Add(b::Var("v", "int32"), I32(1)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds for every row, also those that hash alike: equal hashes here do not imply equality.
    EXPECT_FALSE(Equal(c.lhs, c.rhs, false));
    EXPECT_EQ(Hash(c.lhs, false) == Hash(c.rhs, false), c.same_hash);
  }
}

// Each level uses the one below twice: without remembering compared pairs
// and hashed nodes, the walk would visit 2^40 nodes.
TEST(Structural, SharedSubgraphsAreWalkedOnce) {
  auto chain = [](Any leaf) {
    // Forty additions in all, but 2^40 paths from the root to the leaf. Each call of chain builds
    // its own additions, so the two sides share no node but the leaf.
    for (int k = 0; k < 40; ++k) leaf = Add(leaf, leaf);
    return leaf;
  };
  Any x = b::Var("x", "int32");
  for (bool map_free : {false, true}) {
    EXPECT_TRUE(Equal(chain(x), chain(x), map_free));
    EXPECT_EQ(Hash(chain(x), map_free), Hash(chain(x), map_free));
  }
  // The leaf pairing of x with y, once made, has to hold for every later use.
  EXPECT_TRUE(Equal(chain(x), chain(b::Var("y", "int32")), true));
  EXPECT_FALSE(Equal(chain(x), chain(b::Var("y", "int32")), false));
}

TEST(Structural, TypeHooksReplaceFieldComparison) {
  // Values compare modulo 10 through the registered hooks.
  static bool registered = [] {
    auto set = [](const char* attr, ffi_host::Body body) {
      Any fn = Any::Object(ffi_host::MakeFunction(std::move(body)));
      TVMFFIByteArray name{attr, std::strlen(attr)};
      ffi_host::Check(TVMFFITypeRegisterAttr(ffi_host::TypeIndexOf("testhost.HookedNode"), &name, &fn.raw()));
    };
    set("__s_equal__", [](ffi_host::Args a) {
      Any lhs = b::Field(Any::FromView(a[0]), "value"), rhs = b::Field(Any::FromView(a[1]), "value");
      Any cb = Any::FromView(a[2]);
      return ffi_host::Call(cb.as_obj(), {Any::Int(lhs.as_int() % 10), Any::Int(rhs.as_int() % 10),
                                          Any::Int(0), Any::Str("value")});
    });
    set("__s_hash__", [](ffi_host::Args a) {
      Any value = b::Field(Any::FromView(a[0]), "value");
      return ffi_host::Call(Any::FromView(a[2]).as_obj(),
                            {Any::Int(value.as_int() % 10), Any::FromView(a[1]), Any::Bool(false)});
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  auto node = [](int64_t v) { return b::Node("testhost.HookedNode", {{"value", Any::Int(v)}}); };
  EXPECT_TRUE(Equal(node(3), node(13), false));
  EXPECT_FALSE(Equal(node(3), node(4), false));
  EXPECT_EQ(Hash(node(3), false), Hash(node(13), false));
  EXPECT_NE(Hash(node(3), false), Hash(node(4), false));
}

TEST(Structural, ArgumentChecks) {
  // Two arguments where Equal passes four, and below one where Hash passes three: a short call
  // must raise an error.
  EXPECT_THROW(CallGlobal("ffi.StructuralEqual", {I32(1), I32(1)}), ffi_host::Error);
  EXPECT_THROW(CallGlobal("ffi.StructuralHash", {I32(1)}), ffi_host::Error);
}

}  // namespace
}  // namespace structural_test
