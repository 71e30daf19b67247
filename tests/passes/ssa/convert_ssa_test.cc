// SSA conversion: which definitions get fresh variables, how far a renaming
// reaches, buffer variables that follow renamed shape variables, and the
// entries.
#include <gtest/gtest.h>

#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/verify_ssa.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace convert_ssa_test {
namespace {

namespace ssa = passes::ssa;

using ConvertSsa = NoLeaks;

// Children of statements and expressions, read through the host.
Any Body(const ObjectRef& node) { return FieldOf(node, "body"); }
// The index is not checked against the statement count here, so a test has to build a sequence
// with enough statements. The cast to ObjectRef expects a node, not a plain value.
Any Item(const Any& seq, int64_t i) {
  return Any(FieldOf(seq.as<ObjectRef>(), "stmts").as<tvm_ffi::Array>()[i]);
}
Any At(const Any& node, std::string_view field) { return FieldOf(node.as<ObjectRef>(), field); }
// Serves stores and loads alike, since it goes only by the "indices" field; the access needs at
// least one index.
Any Index0(const Any& access) { return Any(At(access, "indices").as<tvm_ffi::Array>()[0]); }

TEST_F(ConvertSsa, SecondLoopOverOneVariableGetsAFreshOneUsedInItsBody) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // All three stores index with the same `i` object, and the last one stands outside both loops.
  // The stored values 0, 1 and 2 only tell the stores apart.
  Stmt body = Seq({Loop(i, Int(0), Int(4), Store(a, Int(0), {i})),
                   Loop(i, Int(0), Int(4), Store(a, Int(1), {i})), Store(a, Int(2), {i})});
  PrimFunc func = Func({a}, body);
  PrimFunc out = ssa::convert_ssa_prim_func(func);

  Any first = Item(Body(out), 0), second = Item(Body(out), 1), after = Item(Body(out), 2);
  // The first definition met keeps the input's variable object; only a later one is replaced.
  EXPECT_TRUE(Same(At(first, "loop_var"), i));
  EXPECT_TRUE(Same(Index0(Body(first.as<ObjectRef>())), i));
  Any fresh = At(second, "loop_var");
  EXPECT_FALSE(Same(fresh, i));
  // Variables are told apart by object, not by name: the fresh one repeats the name and type and
  // carries no span, so printed output alone would not show the renaming.
  EXPECT_EQ(At(fresh, "name").as<tvm_ffi::String>().str(), "i");
  EXPECT_TRUE(At(fresh, "span").is_none());
  EXPECT_TRUE(Same(At(fresh, "ty"), i->ty));
  // The use must be the very object the loop defines. A second variable of the same name and type
  // would leave the index without a definition.
  EXPECT_EQ(Index0(Body(second.as<ObjectRef>())).object(), fresh.object());
  EXPECT_TRUE(Same(Index0(after), i)) << "uses after the loop read the input variable";
}

TEST_F(ConvertSsa, InputInSsaFormComesBackAsTheSameObjects) {
  ir::Var i = Var("i"), j = Var("j"), n = Var("n");
  vura::BufferVar a = Buffer("A", {n});
  // `n` is a parameter, the extent in A's type and the loop's extent, yet it is defined once. Uses
  // inside a buffer type must not count as definitions, or this input would be rebuilt.
  PrimFunc func = Func({n, a}, Loop(i, Int(0), n, Loop(j, Int(0), Int(2), Store(a, j, {i}))));
  ir::IRModule module = Module({func});
  EXPECT_TRUE(ssa::convert_ssa_prim_func(func).same_as(func));
  EXPECT_TRUE(ssa::convert_ssa_module(module).same_as(module));
  // The pass object has to keep identity as well, not just the two direct entries.
  EXPECT_TRUE(Same(RunPass(ssa::convert_ssa(), Any(module)), module));
}

// Binds, lets and branches: what each redefinition governs.
TEST_F(ConvertSsa, RedefinitionsGovernTheRestOfTheirScope) {
  ir::Var x = Var("x"), c = Var("c");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // A second Bind of x: the uses after it read the fresh x.
  Stmt binds = Seq({Bind(x, Int(1)), Store(a, x, {Int(0)}), Bind(x, Int(2)), Store(a, x, {Int(1)})});
  // `x` is not a parameter here, so the first Bind is its first definition and keeps it. Items 0
  // and 1 stay on `x`, items 2 and 3 move to the fresh variable.
  Any out = Body(ssa::convert_ssa_prim_func(Func({a}, binds)));
  Any fresh = At(Item(out, 2), "var");
  EXPECT_FALSE(Same(fresh, x));
  EXPECT_TRUE(Same(At(Item(out, 1), "value"), x));
  EXPECT_EQ(At(Item(out, 3), "value").object(), fresh.object());

  // A Let that redefines x reads the outer x in its value.
  Expr let = Let(x, Add(x, Int(1)), Mul(x, Int(2)));
  // Here `x` is a parameter, which makes the Let a second definition: let x = x + 1 in x * 2
  // becomes let x' = x + 1 in x' * 2. The value must be converted before the renaming takes
  // effect.
  Any let_out = At(Body(ssa::convert_ssa_prim_func(Func({x}, Eval(let)))), "value");
  EXPECT_TRUE(Same(At(At(let_out, "value"), "lhs"), x));
  EXPECT_FALSE(Same(At(let_out, "var"), x));
  EXPECT_EQ(At(At(let_out, "body"), "lhs").object(), At(let_out, "var").object());

  // Each branch renames on its own; after the conditional the old x is back.
  Stmt branches = Seq({If(Less(c, Int(0)), Seq({Bind(x, Int(1)), Store(a, x, {Int(0)})}),
                          Seq({Bind(x, Int(2)), Store(a, x, {Int(0)})})),
                       Store(a, x, {Int(1)})});
  // The parameter `x` already counts as a definition, so the Bind in the then branch is renamed
  // too, although it is the first one in the body.
  Any if_out = Body(ssa::convert_ssa_prim_func(Func({x, c, a}, branches)));
  Any then_var = At(Item(At(Item(if_out, 0), "then_branch"), 0), "var");
  Any else_var = At(Item(At(Item(if_out, 0), "else_branch"), 0), "var");
  EXPECT_FALSE(Same(then_var, x));
  EXPECT_FALSE(Same(else_var, x));
  EXPECT_NE(then_var.object(), else_var.object());
  EXPECT_TRUE(Same(At(Item(if_out, 1), "value"), x));
}

TEST_F(ConvertSsa, RedefinedLoopVariableBoundsReadTheOuterBinding) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // With `i` also a parameter, the loop starts at i + 1 and runs for 8 - i. If the renaming
  // covered the bounds, the loop variable would appear in its own range.
  Stmt loop = Loop(i, Add(i, Int(1)), Sub(Int(8), i), Store(a, i, {i}));
  Any out = Body(ssa::convert_ssa_prim_func(Func({i, a}, loop)));
  Any fresh = At(out, "loop_var");
  EXPECT_FALSE(Same(fresh, i));
  EXPECT_TRUE(Same(At(At(out, "min"), "lhs"), i));
  EXPECT_TRUE(Same(At(At(out, "extent"), "rhs"), i));
  EXPECT_EQ(At(At(out, "body"), "value").object(), fresh.object());
}

TEST_F(ConvertSsa, ModuleFunctionsSharingAParameterAndThreadVariables) {
  ir::Var n = Var("n"), tx = Var("tx");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // Both launches share this one iteration variable object, so `tx` is introduced through the
  // attribute's node and not by a loop or a Bind.
  Any iter_var = ThreadIterVar(tx, 32, "threadIdx.x");
  Stmt two_launches = Seq({Attr(iter_var, "thread_extent", Int(32), Store(a, tx, {n})),
                           Attr(iter_var, "thread_extent", Int(32), Store(a, n, {tx}))});
  // The two functions share parameters and body. Definitions seen in the first carry over to the
  // second, which is why only the second is rebuilt.
  PrimFunc f0 = Func({n, a}, two_launches);
  PrimFunc f1 = Func({n, a}, two_launches);
  std::vector<Any> out = Functions(ssa::convert_ssa_module(Module({f0, f1})));
  ASSERT_EQ(out.size(), 2u);
  // It also shows that a repeated launch over the same `tx` within one function is no
  // redefinition, since f0 contains two of them.
  EXPECT_TRUE(Same(out[0], f0)) << "the first function defines everything first";

  auto second = out[1].as<PrimFunc>();
  Any fresh_n = Any(second->params[0]);
  EXPECT_FALSE(Same(fresh_n, n));
  Any first_launch = Item(Body(second), 0), second_launch = Item(Body(second), 1);
  Any fresh_tx = At(At(first_launch, "node"), "var");
  EXPECT_FALSE(Same(fresh_tx, tx));
  EXPECT_EQ(At(At(second_launch, "node"), "var").object(), fresh_tx.object())
      << "one fresh thread variable for the whole function";
  EXPECT_EQ(At(At(first_launch, "body"), "value").object(), fresh_tx.object());
  // The index `n` inside the launch follows the renamed parameter, so both renamings hold at once
  // in this store.
  EXPECT_EQ(Index0(At(first_launch, "body")).object(), fresh_n.object());
}

TEST_F(ConvertSsa, FunctionsOfOtherKindsAreCarriedOver) {
  ir::Var n = Var("n");
  vura::BufferVar a = Buffer("A", {Int(8)});
  PrimFunc func = Func({n, a}, Store(a, n, {Int(0)}));
  // This node has neither parameters nor a body, so the conversion has nothing to walk in it and
  // must hand back the same object.
  Any other = tvm_test::Node("ir.BaseFunc", {{"ty", tvm_test::MissingType()},
                                             {"attrs", Any(ir::DictAttrs::empty())}});
  // The foreign function sits between two entries for one PrimFunc object, so the definitions seen
  // in f0 have to survive it to reach f1. The checks below rely on the entries keeping this order.
  std::vector<tvm_ffi::Map::Entry> entries{
      {Any(ir::GlobalVar::with_span("f0", std::nullopt)), Any(func)},
      {Any(ir::GlobalVar::with_span("other", std::nullopt)), other},
      {Any(ir::GlobalVar::with_span("f1", std::nullopt)), Any(func)}};
  auto module = tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))})
                    .as<ir::IRModule>();
  std::vector<Any> out = Functions(ssa::convert_ssa_module(module));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(Same(out[0], func));
  EXPECT_EQ(out[1].object(), other.object());
  EXPECT_FALSE(Same(out[2], func)) << "the second copy redefines n and A";
  EXPECT_NO_THROW(RunPass(passes::ssa::verify_ssa(), Any(ssa::convert_ssa_module(module))));
}

// A buffer parameter whose shape an earlier function's variable sizes: the
// parameter and every access use one rebuilt buffer variable, also when the
// shape is an expression over the renamed variable.
TEST_F(ConvertSsa, BufferTypesFollowRenamedShapeVariables) {
  ir::Var n = Var("n");
  for (bool strided : {false, true}) {
    SCOPED_TRACE(strided ? "strides [n * 4, 1]" : "shape [n]");
    // In the strided case `n` also occurs inside n * 4, so replacing only extents that are plain
    // variables would leave the old `n` in the strides.
    vura::BufferVar a = strided ? StridedBuffer("A", {n, Int(4)}, {Mul(n, Int(4)), Int(1)})
                                : Buffer("A", {n});
    std::vector<Expr> index = strided ? std::vector<Expr>{Int(0), Int(0)} : std::vector<Expr>{Int(0)};
    // The second store also loads from A, which covers both kinds of access to the buffer.
    Stmt body = Seq({Store(a, Int(1), index), Store(a, Add(Load(a, index), Int(1)), index)});
    PrimFunc f0 = Func({n, a}, body);
    PrimFunc f1 = Func({n, a}, body);
    auto second = Functions(ssa::convert_ssa_module(Module({f0, f1})))[1].as<PrimFunc>();
    Any param = Any(second->params[1]);
    EXPECT_FALSE(Same(param, a));
    EXPECT_EQ(At(param, "name").as<tvm_ffi::String>().str(), "A");
    // The rebuilt type must name the second function's own `n`; the old one belongs to f0.
    EXPECT_TRUE(Same(Any(At(At(param, "ty"), "shape").as<tvm_ffi::Array>()[0]), second->params[0]));
    Any store0 = Item(Body(second), 0), store1 = Item(Body(second), 1);
    // Compared by object because a buffer rebuilt anew at an access would have the right shape but
    // would not be the parameter.
    EXPECT_EQ(At(store0, "buffer").object(), param.object());
    EXPECT_EQ(At(store1, "buffer").object(), param.object());
    EXPECT_EQ(At(At(At(store1, "value"), "lhs"), "buffer").object(), param.object());
  }
}

// A buffer rebuilt under an inner renaming is used only inside that scope;
// the outer scope's uses keep the outer rebuild.
TEST_F(ConvertSsa, BufferRebuiltInAnInnerScopeStaysThere) {
  ir::Var n = Var("n");
  vura::BufferVar a = Buffer("A", {n});
  // Three definitions of `n` nest here: the parameter, the outer loop and the inner loop. A's type
  // names `n`, so the buffer in use changes with each of the two loops.
  Stmt body = Loop(n, Int(0), Int(4),
                   Seq({Store(a, Int(1), {Int(0)}),
                        Loop(n, Int(0), Int(2), Store(a, Int(2), {Int(0)})),
                        Store(a, Int(3), {Int(0)})}));
  Any loop = Body(ssa::convert_ssa_prim_func(Func({n, a}, body)));
  Any seq = At(loop, "body");
  Any outer_buffer = At(Item(seq, 0), "buffer");
  Any inner_buffer = At(At(Item(seq, 1), "body"), "buffer");
  EXPECT_FALSE(Same(outer_buffer, a));
  EXPECT_NE(inner_buffer.object(), outer_buffer.object());
  // Leaving the inner loop must bring back the earlier rebuild itself, neither the inner buffer
  // nor a third one.
  EXPECT_EQ(At(Item(seq, 2), "buffer").object(), outer_buffer.object());
  EXPECT_EQ(Any(At(At(inner_buffer, "ty"), "shape").as<tvm_ffi::Array>()[0]).object(),
            At(Item(seq, 1), "loop_var").object());
}

TEST_F(ConvertSsa, StatementConversionRenamesOnlyInsideTheStatement) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(8)});
  Stmt inner = Seq({Store(a, i, {Int(0)}), Loop(i, Int(0), Int(2), Store(a, i, {i}))});
  // `i` is used, then defined once: nothing to rename.
  EXPECT_TRUE(ssa::convert_ssa_stmt(inner).same_as(inner));
  // The result is one flat sequence: item 0 is the store, item 1 the loop from `inner`, item 2 the
  // added loop. Only the last is a second definition.
  Stmt twice = Seq({inner, Loop(i, Int(0), Int(2), Store(a, i, {i}))});
  Any out = ssa::convert_ssa_stmt(twice);
  EXPECT_TRUE(Same(At(Item(out, 1), "loop_var"), i));
  EXPECT_FALSE(Same(At(Item(out, 2), "loop_var"), i));
}

TEST_F(ConvertSsa, LoadOfAVariableThatIsNoBufferIsRefused) {
  ir::Var x = Var("x");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // The host lets a load name any variable; the library's builder would not.
  Any bad_load = tvm_test::Node("ir.TensorLoad", {{"ty", Any(ir::PrimType::new_("int32"))},
                                                  {"buffer", Any(x)},
                                                  {"indices", Any(tvm_ffi::Array{Any(Int(0))})}});
  // `x` and A are each defined once, so the load is refused even though nothing needs renaming.
  PrimFunc func = Func({x, a}, Eval(bad_load.as<Expr>()));
  EXPECT_EQ(ErrorOf([&] { ssa::convert_ssa_prim_func(func); }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`");
}

// e(k+1) = e(k) + e(k), 60 levels over a renamed variable: converted once
// per object, and the result shares its subexpressions the same way.
TEST_F(ConvertSsa, SharedSubexpressionsAreConvertedOncePerObject) {
  ir::Var x = Var("x");
  Expr e = x;
  // The leaf `x` is reached along 2^60 paths, so a walk that went path by path would not finish.
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  vura::BufferVar a = Buffer("A", {Int(8)});
  // The first loop takes `x` as its own, which forces a fresh variable in the second and a rebuild
  // of all 60 levels of `e`.
  Stmt body = Seq({Loop(x, Int(0), Int(2), Store(a, Int(0), {x})),
                   Loop(x, Int(0), Int(2), Store(a, e, {Int(0)}))});
  Any second = Item(Body(ssa::convert_ssa_prim_func(Func({a}, body))), 1);
  Any fresh = At(second, "loop_var");
  Any level = At(At(second, "body"), "value");
  for (int k = 0; k < 60; ++k) {
    // ASSERT stops at the first level whose operands differ, since following `lhs` alone says
    // something about the whole tree only while both sides are one object.
    ASSERT_EQ(At(level, "lhs").object(), At(level, "rhs").object());
    level = At(level, "lhs");
  }
  // After 60 steps down, what is left is the leaf, which must be the second loop's variable.
  EXPECT_EQ(level.object(), fresh.object());
}

}  // namespace
}  // namespace convert_ssa_test
}  // namespace ssa_test
