// "vura.VectorizeLoop" through its exports: the plain export with its flag
// and the pass object run by the test host's pipeline, over kernels built by
// the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssa_host.h"

namespace ssa_e2e {
namespace vectorize_loop_test {
namespace {

constexpr int64_t kVectorized = 2;

struct Kernel {
  Any i = build::Var("i", "int32");
  Any j = build::Var("j", "int32");
  Any n = build::Var("n", "int32");
  Any x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any b = build::BufferVar("B", "int32", {I32(16)}, "global");
  Any c = build::BufferVar("C", "int32", {I32(16)}, "global");
  // A loop over i of `lanes` lanes, vectorized.
  Any Vec(Any body, int64_t lanes = 4) const { return Loop(i, I32(0), I32(lanes), std::move(body), kVectorized); }
  Any Func(Any body) const { return ssa_e2e::Func({n, a, b, c}, std::move(body)); }
  // An operator without "TVectorizable", of call-effect kind 3.
  Any Opaque(Any arg) const { return CallOp("vura.cuda.printf", {std::move(arg)}); }
};

Any Vectorize(const Any& func, bool enable = true) { return Export("vectorize_loop", {func, Any::Bool(enable)}); }
// The vectorized body's text, or the error's.
std::string Vectorized(const Kernel& k, Any body) {
  std::string text;
  std::string error = ErrorOf([&] { text = Text(BodyOf(Vectorize(k.Func(std::move(body))))); });
  return error.empty() ? text : error;
}

Any IfThenElseCall(Any condition, Any a, Any b) {
  return CallOp("prim.if_then_else", {std::move(condition), std::move(a), std::move(b)});
}
// Of int32 scalars.
Any Ramp(Any base, Any stride, int64_t lanes) {
  Any ty = build::PrimType("int32x" + std::to_string(lanes));
  return build::Node("prim.Ramp", {{"ty", ty}, {"base", base}, {"stride", stride}, {"lanes", I32(lanes)}});
}
Any Broadcast(Any value, int64_t lanes) {
  return build::Node("prim.Broadcast",
                     {{"ty", build::PrimType("int32x" + std::to_string(lanes))}, {"value", value}, {"lanes", I32(lanes)}});
}
Any Cast(std::string_view dtype, Any value) {
  return build::Node("prim.Cast", {{"ty", build::PrimType(dtype)}, {"value", value}});
}

TEST(VectorizeLoop, CopyBecomesOneStoreAtARamp) {
  Kernel k;
  Any func = k.Func(k.Vec(Store(k.a, Load(k.b, {k.i}), {k.i})));
  Any result = Vectorize(func);
  EXPECT_FALSE(Same(result, func));
  Any store = BodyOf(result);
  EXPECT_EQ(Text(store), "A[ramp(0, 1, 4)] = B[ramp(0, 1, 4)]");
  Any index = Any::FromView(ffi_host::ArrayAt(FieldOf(store, "indices").as_obj(), 0));
  EXPECT_EQ(build::KeyOf(index), "prim.Ramp");
  EXPECT_EQ(Text(FieldOf(FieldOf(store, "value"), "ty")), "int32x4");
}

TEST(VectorizeLoop, Expressions) {
  Kernel k;
  Any k_var = build::Var("k", "int32");
  struct Case {
    const char* name;
    Any value;
    std::string expected;
  };
  const Case cases[] = {
      {"i + 1 stays a ramp", Add(k.i, I32(1)), "ramp(0 + 1, 1, 4)"},
      {"1 - i negates the stride", Sub(I32(1), k.i), "ramp(1 - 0, 0 - 1, 4)"},
      {"i * 2 stays a ramp", Mul(k.i, I32(2)), "ramp(0 * 2, 1 * 2, 4)"},
      {"i * k, k not provably positive", Mul(k.i, k_var), "ramp(0, 1, 4) * broadcast(k, 4)"},
      {"i / 2", build::Binary("prim.Div", k.i, I32(2)), "ramp(0, 1, 4) / broadcast(2, 4)"},
      {"i < n", Lt(k.i, k.n), "ramp(0, 1, 4) < broadcast(n, 4)"},
      {"a load at i", Load(k.b, {k.i}), "B[ramp(0, 1, 4)]"},
      {"a load at 0 stays, broadcast", Load(k.b, {I32(0)}), "broadcast(B[0], 4)"},
      {"a cast", Cast("float32", k.i), "cast(float32x4, ramp(0, 1, 4))"},
      {"a vectorizable call", CallOp("vura.exp", {Load(k.b, {k.i}), I32(2)}),
       "vura.exp(B[ramp(0, 1, 4)], broadcast(2, 4))"},
      {"a conditional call with a scalar condition", IfThenElseCall(Lt(k.n, I32(2)), Load(k.b, {k.i}), I32(0)),
       "prim.if_then_else(n < 2, B[ramp(0, 1, 4)], broadcast(0, 4))"},
      {"a let of i binds a vector variable", build::Let(k.x, k.i, Add(k.x, I32(1))),
       "let x = ramp(0, 1, 4) in x + broadcast(1, 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Vectorized(k, k.Vec(Store(k.a, c.value, {k.i})));
    EXPECT_EQ(text, "A[ramp(0, 1, 4)] = " + c.expected);
  }
}

TEST(VectorizeLoop, Statements) {
  Kernel k;
  Any a2 = build::BufferVar("A2", "int32", {I32(16), I32(16)}, "global");
  Any pairs = build::BufferVar("P", "int32x2", {I32(16)}, "global");
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"a ramp over i * 4 of the ramp's stride is one ramp", Store(k.a, I32(0), {Ramp(Mul(k.i, I32(4)), I32(1), 4)}),
       "A[ramp(0 * 4, 1, 16)] = broadcast(0, 16)"},
      {"a scalar index is broadcast", Store(k.a, Load(k.b, {k.i}), {I32(0)}),
       "A[broadcast(0, 4)] = B[ramp(0, 1, 4)]"},
      {"a uniform last index stays scalar", Store(a2, Load(k.b, {k.i}), {k.i, k.j}),
       "A2[ramp(0, 1, 4), j] = B[ramp(0, 1, 4)]"},
      {"2-lane elements: the value is broadcast to 8 lanes", Store(pairs, k.n, {k.i}),
       "P[ramp(0, 1, 4)] = broadcast(n, 8)"},
      {"a call of an operator that is not vectorizable scalarizes its statement",
       Store(k.a, k.Opaque(Load(k.b, {k.i})), {k.i}),
       "for i.s in range(4):\n  A[i.s] = vura.cuda.printf(B[i.s])"},
      {"only the statement that needs it is scalarized",
       Seq({Store(k.a, k.Opaque(Load(k.b, {k.i})), {k.i}),
            Loop(k.j, I32(0), I32(2), Store(k.c, Load(k.b, {k.i}), {k.j})), Store(k.c, I32(1), {k.i})}),
       "for i.s in range(4):\n  A[i.s] = vura.cuda.printf(B[i.s])\n"
       "for j in range(2):\n  C[broadcast(j, 4)] = B[ramp(0, 1, 4)]\nC[ramp(0, 1, 4)] = broadcast(1, 4)"},
      {"a conditional call with a vector condition", Store(k.a, IfThenElseCall(Lt(k.i, I32(2)), k.n, I32(0)), {k.i}),
       "for i.s in range(4):\n  A[i.s] = prim.if_then_else(i.s < 2, n, 0)"},
      {"a broadcast of a vector", Store(k.a, Broadcast(Load(k.b, {k.i}), 4), {k.j}),
       "for i.s in range(4):\n  A[j] = broadcast(B[i.s], 4)"},
      {"a nested loop of constant extent", Loop(k.j, I32(0), I32(2), Store(k.a, k.i, {k.i})),
       "for j in range(2):\n  A[ramp(0, 1, 4)] = ramp(0, 1, 4)"},
      {"a nested loop whose extent depends on the lane",
       Loop(k.j, I32(0), build::Binary("prim.Min", k.i, I32(3)), Store(k.a, k.j, {k.j})),
       "for i.s in range(4):\n  for j in range(min(i.s, 3)):\n    A[j] = j"},
      {"a condition that depends on the lane", If(Lt(k.i, I32(2)), Store(k.a, I32(1), {k.i})),
       "for i.s in range(4):\n  if i.s < 2:\n    A[i.s] = 1"},
      {"a uniform condition", If(Lt(k.n, I32(2)), Store(k.a, I32(1), {k.i})),
       "if n < 2:\n  A[ramp(0, 1, 4)] = broadcast(1, 4)"},
      {"a Bind of i binds a vector variable", Seq({build::Bind(k.x, k.i), Store(k.a, k.x, {k.x})}),
       "x = ramp(0, 1, 4)\nA[x] = x"},
      {"a Bind of a uniform value", Seq({build::Bind(k.x, Add(k.n, I32(1))), Store(k.a, k.x, {k.i})}),
       "x = n + 1\nA[ramp(0, 1, 4)] = broadcast(x, 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vectorized(k, k.Vec(c.body)), c.expected);
  }
}

TEST(VectorizeLoop, Errors) {
  Kernel k;
  Any quads = build::BufferVar("Q", "int32x4", {I32(16)}, "global");
  Any copy = Store(k.a, Load(k.b, {k.i}), {k.i});
  Any shuffle = build::Node("prim.Shuffle", {{"ty", build::PrimType("int32x2")},
                                             {"vectors", build::Array({k.n, k.n})},
                                             {"indices", build::Array({I32(0), I32(1)})}});
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"min 1", Loop(k.i, I32(1), I32(4), copy, kVectorized), "ValueError: a vectorized loop must start at zero"},
      {"extent n", Loop(k.i, I32(0), k.n, copy, kVectorized),
       "ValueError: a fixed-width vectorized loop requires a constant integer extent"},
      {"extent 0", Loop(k.i, I32(0), I32(0), copy, kVectorized), "ValueError: a vectorized loop extent must be positive"},
      {"extent 1", Loop(k.i, I32(0), I32(1), copy, kVectorized),
       "ValueError: Vector lane count must be greater than one"},
      {"a while loop inside", k.Vec(While(Lt(k.n, I32(4)), copy)),
       "ValueError: a while loop inside a vectorized loop is not supported"},
      {"a nested loop from 1", k.Vec(Loop(k.j, I32(1), I32(2), copy)),
       "ValueError: a loop nested inside vectorization must start at zero"},
      {"a Bind defined twice", k.Vec(Seq({build::Bind(k.x, k.i), build::Bind(k.x, k.i), copy})),
       "ValueError: a Bind variable may only be defined once"},
      {"6 lanes into 4-lane elements", k.Vec(Store(quads, k.i, {I32(0)}), 6),
       "ValueError: vectorized store lanes cannot be represented by its final index"},
      {"a pure intrinsic without arguments", k.Vec(build::Evaluate(CallOp("vura.call_llvm_pure_intrin", {}))),
       "IndexError: Array get index out of bound"},
      {"a call of a type that is not primitive",
       k.Vec(build::Evaluate(CallOp("vura.exp", {k.i}, build::Node("ir.TupleType", {{"fields", build::Array({})}})))),
       "TypeError: Cannot convert from type `ir.TupleType` to `ir.PrimType`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Vectorize(k.Func(c.body)); }), c.expected);
  }
  Any two_vectors = k.Vec(build::Evaluate(shuffle));
  EXPECT_EQ(ErrorOf([&] { Vectorize(k.Func(two_vectors)); }),
            "ValueError: vectorizing Shuffle with multiple vectors or indices is not supported");
}

// A reinterpretation keeps the argument's total bit width.
TEST(VectorizeLoop, ReinterpretKeepsTheBitWidth) {
  Kernel k;
  Any halves = build::BufferVar("H", "float16x2", {I32(16)}, "global");
  Any value = CallOp("vura.reinterpret", {Load(k.b, {k.i})}, build::PrimType("float16x2"));
  Any store = BodyOf(Vectorize(Func({k.b, halves}, k.Vec(Store(halves, value, {k.i})))));
  EXPECT_EQ(Text(store), "H[ramp(0, 1, 4)] = vura.reinterpret(B[ramp(0, 1, 4)])");
  EXPECT_EQ(Text(FieldOf(FieldOf(store, "value"), "ty")), "float16x8");
}

TEST(VectorizeLoop, FunctionWithoutVectorizedLoopsKeepsItsBody) {
  Kernel k;
  Any body = Loop(k.i, I32(0), I32(4), Store(k.a, I32(1), {k.i}));
  Any func = k.Func(body);
  Any result = Vectorize(func);
  EXPECT_FALSE(Same(result, func));
  EXPECT_TRUE(Same(BodyOf(result), body));
}

TEST(VectorizeLoop, NestedLoops) {
  Kernel k;
  Any inner = Loop(k.j, I32(0), I32(2), Store(k.a, Load(k.b, {k.j}), {k.j}), kVectorized);
  EXPECT_EQ(Text(BodyOf(Vectorize(k.Func(Loop(k.i, I32(0), k.n, inner))))),
            "for i in range(n):\n  A[ramp(0, 1, 2)] = B[ramp(0, 1, 2)]");
  // Inside a vectorized body a vectorized loop keeps its kind.
  Any in_vectorized = k.Vec(Loop(k.j, I32(0), I32(2), Store(k.a, k.i, {k.j}), kVectorized));
  EXPECT_EQ(Text(BodyOf(Vectorize(k.Func(in_vectorized)))),
            "for j in vectorized(2):\n  A[broadcast(j, 4)] = ramp(0, 1, 4)");
}

// With the flag clear every vectorized loop, nested ones included, becomes
// serial and nothing else changes.
TEST(VectorizeLoop, DisabledTurnsVectorizedLoopsSerial) {
  Kernel k;
  Any store = Store(k.a, Load(k.b, {k.i}), {k.j});
  Any inner = Loop(k.j, I32(0), I32(2), store, kVectorized);
  Any parallel = Loop(k.x, I32(0), I32(2), k.Vec(inner), 1);
  Any body = Seq({parallel, Loop(k.n, I32(0), I32(3), Nop())});
  Any result = BodyOf(Vectorize(k.Func(body), /*enable=*/false));
  EXPECT_EQ(Text(result),
            "for x in parallel(2):\n  for i in range(4):\n    for j in range(2):\n      A[j] = B[i]\n"
            "for n in range(3):\n  T.evaluate(0)");
  Any first = Any::FromView(ffi_host::ArrayAt(FieldOf(result, "stmts").as_obj(), 0));
  Any result_inner = FieldOf(FieldOf(first, "body"), "body");
  EXPECT_TRUE(Same(FieldOf(result_inner, "body"), store));
  EXPECT_TRUE(Same(FieldOf(result_inner, "annotations"), FieldOf(inner, "annotations")));
}

TEST(VectorizeLoop, PassObjectCarriesItsFlag) {
  Kernel k;
  Any func = k.Func(k.Vec(Store(k.a, Load(k.b, {k.i}), {k.i})));
  EXPECT_EQ(Text(BodyOf(RunPass("vectorize_loop_pass", func, Any(), {Any::Bool(true)}))),
            "A[ramp(0, 1, 4)] = B[ramp(0, 1, 4)]");
  EXPECT_EQ(Text(BodyOf(RunPass("vectorize_loop_pass", func, Any(), {Any::Bool(false)}))),
            "for i in range(4):\n  A[i] = B[i]");
}

// A statement scalarized after a Bind of a lane-dependent value binds that
// value again, per lane, inside its serial loop; the result stays in SSA
// form.
TEST(VectorizeLoop, ScalarizedStatementBindsWidenedValuesAgain) {
  Kernel k;
  Any y = build::Var("y", "int32");
  Any body = k.Vec(Seq({build::Bind(k.x, k.i), build::Bind(y, Add(k.x, I32(1))), Store(k.a, k.Opaque(y), {k.x})}));
  Any result = Vectorize(k.Func(body));
  EXPECT_EQ(Text(BodyOf(result)),
            "x = ramp(0, 1, 4)\ny = x + broadcast(1, 4)\n"
            "for i.s in range(4):\n  x = i.s\n  y = x + 1\n  A[x] = vura.cuda.printf(y)");
  EXPECT_TRUE(Export("verify_ssa", {result}).as_bool());
}

// A Bind that must itself be scalarized binds its variable inside its own
// serial loop only, so every statement that reads it is scalarized too.
TEST(VectorizeLoop, ReadersOfAScalarizedBindAreScalarized) {
  Kernel k;
  Any body = k.Vec(Seq({build::Bind(k.x, k.Opaque(Load(k.b, {k.i}))), Store(k.a, Add(k.x, I32(1)), {k.i})}));
  Any result = Vectorize(k.Func(body));
  EXPECT_EQ(Text(BodyOf(result)),
            "for i.s in range(4):\n  x = vura.cuda.printf(B[i.s])\n"
            "for i.s in range(4):\n  x = vura.cuda.printf(B[i.s])\n  A[i.s] = x + 1");
  EXPECT_TRUE(Export("verify_ssa", {result}).as_bool());
}

// The shuffle form that is built: one 2-lane vector whose lanes the index
// reads in order, the same vector for each pair of loop lanes.
// One statement object placed twice that has to be scalarized: two serial
// loops, each over a lane variable of its own, as for two copies.
TEST(VectorizeLoop, ASharedScalarizedStatementLoopsOverLanesOfItsOwn) {
  Kernel k;
  Any store = Store(k.a, k.Opaque(Load(k.b, {k.i})), {k.i});
  Any body = BodyOf(Vectorize(k.Func(k.Vec(Seq({store, store})))));
  EXPECT_EQ(Text(body),
            "for i.s in range(4):\n  A[i.s] = vura.cuda.printf(B[i.s])\n"
            "for i.s in range(4):\n  A[i.s] = vura.cuda.printf(B[i.s])");
  Any loops = FieldOf(body, "stmts");
  auto lane_of = [&](int64_t i) {
    return FieldOf(Any::FromView(ffi_host::ArrayAt(loops.as_obj(), i)), "loop_var").as_obj();
  };
  EXPECT_NE(lane_of(0), lane_of(1));
}

TEST(VectorizeLoop, Shuffles) {
  Kernel k;
  Any pair_base = Mul(build::Binary("prim.FloorDiv", k.i, I32(2)), I32(2));
  // A load typed by the host: two lanes.
  Any pair = ffi_host::CallGlobal("vura.BufferLoad", {k.b, build::Array({Ramp(pair_base, I32(1), 2)}), Any()});
  auto shuffle = [&](Any vector, Any index) {
    return build::Node("prim.Shuffle", {{"ty", build::PrimType("int32")},
                                        {"vectors", build::Array({std::move(vector)})},
                                        {"indices", build::Array({std::move(index)})}});
  };
  Any in_order = shuffle(pair, build::Binary("prim.FloorMod", k.i, I32(2)));
  // In 8 lanes: the vector over the even loop lanes, 8 lanes in all.
  Any store = BodyOf(Vectorize(k.Func(k.Vec(Store(k.a, in_order, {k.i}), 8))));
  EXPECT_EQ(build::KeyOf(store), "vura.BufferStore");
  EXPECT_EQ(Text(FieldOf(FieldOf(store, "value"), "ty")), "int32x8");
  EXPECT_EQ(Vectorized(k, k.Vec(Store(k.a, in_order, {k.i}), 2)),
            "A[ramp(0, 1, 2)] = B[ramp(floordiv(0, 2) * 2, 1, 2)]");
  // Lane 0 of each loop lane's vector: not the form, scalarized.
  EXPECT_EQ(Vectorized(k, k.Vec(Store(k.a, shuffle(pair, I32(0)), {k.i}), 2)),
            "for i.s in range(2):\n  A[i.s] = shuffle([B[ramp(floordiv(i.s, 2) * 2, 1, 2)]], [0])");
}

}  // namespace
}  // namespace vectorize_loop_test
}  // namespace ssa_e2e
