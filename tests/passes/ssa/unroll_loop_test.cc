// Loop unrolling: the decision, the expansion, the options and pragmas,
// and the SSA conversion of what was copied.
#include <gtest/gtest.h>

#include <limits>

#include "passes/ssa/unroll_loop.h"
#include "passes/ssa/verify_ssa.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace unroll_loop_test {
namespace {

namespace ssa = passes::ssa;

using UnrollLoop = NoLeaks;

struct Config {
  int64_t auto_max_step = 0;
  int64_t auto_max_depth = 8;
  int64_t auto_max_extent = 0;
  bool explicit_unroll = true;
  bool unroll_local_access = false;
};

tvm_ffi::Map ConfigMap(const Config& c) {
  Any config = tvm_test::Node("vura.transform.UnrollLoopConfig",
                              {{"auto_max_step", Any(c.auto_max_step)},
                               {"auto_max_depth", Any(c.auto_max_depth)},
                               {"auto_max_extent", Any(c.auto_max_extent)},
                               {"explicit_unroll", Any(c.explicit_unroll)},
                               {"unroll_local_access", Any(c.unroll_local_access)}});
  return tvm_ffi::Map{{Any("vura.UnrollLoop"), config}};
}

// The printed body after the pass object ran with `config`.
std::string Unrolled(const Stmt& body, const Config& config, std::vector<ir::Var> params = {}) {
  Any out = RunPass(ssa::unroll_loop(), Any(Func(std::move(params), body)), ConfigMap(config));
  return Repr(FieldOf(out.as<ObjectRef>(), "body"));
}

TEST_F(UnrollLoop, LoopMarkedUnrolledBecomesOneCopyPerIteration) {
  ir::Var i = Var("i"), m = Var("m");
  vura::BufferVar a = Buffer("A", {Int(16)});
  PrimFunc func = Func({a}, Loop(i, Int(0), Int(4), Store(a, Int(0), {i}), vura::UNROLLED));
  EXPECT_EQ(Repr(FieldOf(ssa::unroll_loop_prim_func(func), "body")),
            "A[0] = 0\nA[1] = 0\nA[2] = 0\nA[3] = 0");

  struct Case {
    const char* label;
    Expr min;
    Expr extent;
    std::optional<Expr> step;
    const char* expected;
  };
  const Case cases[] = {
      {"a literal minimum", Int(2), Int(3), std::nullopt, "A[2] = i\nA[3] = i\nA[4] = i"},
      {"a variable minimum", m, Int(3), std::nullopt, "A[m] = i\nA[m + 1] = i\nA[m + 2] = i"},
      {"a step: min + i * step while below the extent", Int(0), Int(7), Int(3),
       "A[0] = i\nA[3] = i\nA[6] = i"},
      {"a step from a variable minimum", m, Int(4), Int(2), "A[m] = i\nA[m + 2] = i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The body also reads the loop variable's own name as a value: only
    // the loop variable object is replaced.
    ir::Var other_i = Var("i");
    Stmt loop = Loop(i, c.min, c.extent, Store(a, other_i, {i}), vura::UNROLLED, c.step);
    EXPECT_EQ(Repr(FieldOf(ssa::unroll_loop_prim_func(Func({m, other_i, a}, loop)), "body")),
              c.expected);
  }
}

TEST_F(UnrollLoop, SerialLoopWithinNoBudgetComesBackAsTheSameFunction) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(16)});
  PrimFunc func = Func({a}, Loop(i, Int(0), Int(4), Store(a, Int(0), {i})));
  EXPECT_TRUE(ssa::unroll_loop_prim_func(func).same_as(func));
  EXPECT_TRUE(Same(RunPass(ssa::unroll_loop(), Any(func)), func));
}

TEST_F(UnrollLoop, LoopMarkedUnrolledNeedsAConstantTripCount) {
  ir::Var i = Var("i"), n = Var("n");
  vura::BufferVar a = Buffer("A", {Int(16)});
  for (const Expr& extent : {Expr(n), Int(-1)}) {
    PrimFunc func = Func({n, a}, Loop(i, Int(0), extent, Store(a, Int(0), {i}), vura::UNROLLED));
    EXPECT_EQ(ErrorOf([&] { ssa::unroll_loop_prim_func(func); }),
              "ValueError: cannot unroll a loop with a non-constant extent");
  }
}

TEST_F(UnrollLoop, BudgetsDecideFromTheInnermostLoopOutwards) {
  ir::Var i = Var("i"), j = Var("j"), k = Var("k");
  vura::BufferVar a = Buffer("A", {Int(16)});
  vura::BufferVar local = Buffer("L", {Int(16)}, "local"), shared = Buffer("S", {Int(16)}, "shared");
  auto nest = [&] { return Loop(i, Int(0), Int(2), Loop(j, Int(0), Int(2), Store(a, Int(0), {Add(i, j)}))); };
  auto four_stores = [&](const ir::Var& v) {
    return Seq({Store(a, Int(0), {v}), Store(a, Int(1), {v}), Store(a, Int(2), {v}), Store(a, Int(3), {v})});
  };
  struct Case {
    const char* label;
    Stmt body;
    Config config;
    std::string expected;
  };
  const Case cases[] = {
      {"two levels of two within a budget of four", nest(), {.auto_max_step = 4},
       "A[0 + 0] = 0\nA[0 + 1] = 0\nA[1 + 0] = 0\nA[1 + 1] = 0"},
      {"no unrolled level may nest in the outer loop", nest(), {.auto_max_step = 4, .auto_max_depth = 0},
       "for i in range(2):\n  A[i + 0] = 0\n  A[i + 1] = 0"},
      {"an extent of 0 expands to nothing", Seq({Store(a, Int(1), {Int(0)}), Loop(i, Int(0), Int(0), Store(a, Int(0), {i}))}),
       {}, "A[0] = 1"},
      {"auto_max_extent 1 expands an extent-1 loop around a normal loop",
       Loop(k, Int(5), Int(1), Loop(j, Int(0), Int(4), Store(a, k, {j}))), {.auto_max_extent = 1},
       "for j in range(4):\n  A[j] = 5"},
      {"marked only, and the statements it counts reach the loop around it",
       Loop(i, Int(0), Int(2), Loop(j, Int(0), Int(8), four_stores(j))),
       {.auto_max_step = 64, .explicit_unroll = false},
       "for i in unroll(2):\n  for j in unroll(8):\n    A[j] = 0\n    A[j] = 1\n    A[j] = 2\n    A[j] = 3"},
      {"over budget the outer loop stays",
       Loop(i, Int(0), Int(3), Loop(j, Int(0), Int(8), four_stores(j))),
       {.auto_max_step = 64, .explicit_unroll = false},
       "for i in range(3):\n  for j in unroll(8):\n    A[j] = 0\n    A[j] = 1\n    A[j] = 2\n    A[j] = 3"},
      {"a variable indexing a local buffer unrolls its loop",
       Loop(i, Int(0), Int(2), Store(local, Int(0), {i})), {.unroll_local_access = true},
       "L[0] = 0\nL[1] = 0"},
      {"a shared buffer does not",
       Loop(i, Int(0), Int(2), Store(shared, Int(0), {i})), {.unroll_local_access = true},
       "for i in range(2):\n  S[i] = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Unrolled(c.body, c.config), c.expected);
  }
}

// The budget product is taken in 64 bits: 65536 statements times 65536
// iterations is over any 32-bit budget, not 0.
TEST_F(UnrollLoop, StepBudgetProductDoesNotWrap) {
  ir::Var i = Var("i"), j = Var("j");
  vura::BufferVar a = Buffer("A", {Int(16)});
  Stmt nest = Loop(i, Int(0), Int(65536), Loop(j, Int(0), Int(65536), Store(a, Int(0), {j})));
  EXPECT_EQ(Unrolled(nest, {.auto_max_step = std::numeric_limits<int32_t>::max(), .explicit_unroll = false}),
            "for i in range(65536):\n  for j in unroll(65536):\n    A[j] = 0");
}

TEST_F(UnrollLoop, LoopsBoundToThreadsAreNeverUnrolled) {
  ir::Var i = Var("i");
  vura::BufferVar local = Buffer("L", {Int(16)}, "local");
  PrimFunc func = Func({local}, Loop(i, Int(0), Int(1), Store(local, Int(0), {i}), vura::THREAD_BINDING));
  Any out = RunPass(ssa::unroll_loop(), Any(func),
                    ConfigMap({.auto_max_extent = 1, .unroll_local_access = true}));
  EXPECT_TRUE(Same(out, func));
}

TEST_F(UnrollLoop, PragmasSetAnOptionForTheirBodyAndDisappear) {
  ir::Var i = Var("i"), j = Var("j"), n = Var("n");
  vura::BufferVar a = Buffer("A", {Int(16)});
  auto loop = [&](const ir::Var& v) { return Loop(v, Int(0), Int(2), Store(a, Int(0), {v})); };
  EXPECT_EQ(Unrolled(Seq({Attr(Any(Int(0)), "pragma_auto_unroll_max_step", Int(16), loop(i)), loop(j)}), {}),
            "A[0] = 0\nA[1] = 0\nfor j in range(2):\n  A[j] = 0");
  EXPECT_EQ(Unrolled(Attr(Any(Int(0)), "pragma_unroll_explicit", Int(0),
                          Loop(i, Int(0), Int(2), Store(a, Int(0), {i}), vura::UNROLLED)),
                     {}),
            "for i in unroll(2):\n  A[i] = 0");
  for (const char* key : {"pragma_auto_unroll_max_step", "pragma_unroll_explicit"}) {
    SCOPED_TRACE(key);
    PrimFunc func = Func({n, a}, Attr(Any(Int(0)), key, n, loop(i)));
    EXPECT_EQ(ErrorOf([&] { ssa::unroll_loop_prim_func(func); }),
              std::string("ValueError: ") + key + " must be an integer literal");
  }
}

TEST_F(UnrollLoop, CopiesAreConvertedToSsaForm) {
  ir::Var i = Var("i"), x = Var("x");
  vura::BufferVar a = Buffer("A", {Int(16)});
  PrimFunc func = Func({a}, Loop(i, Int(0), Int(2), Seq({Bind(x, Mul(i, Int(2))), Store(a, x, {x})}),
                             vura::UNROLLED));
  PrimFunc out = ssa::unroll_loop_prim_func(func);
  EXPECT_EQ(Repr(FieldOf(out, "body")), "x = 0 * 2\nA[x] = x\nx = 1 * 2\nA[x] = x");
  EXPECT_TRUE(ssa::verify_ssa_prim_func(out));
}

TEST_F(UnrollLoop, ConfigurationOfAnotherTypeIsRefused) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(16)});
  PrimFunc func = Func({a}, Loop(i, Int(0), Int(2), Store(a, Int(0), {i})));
  tvm_ffi::Map config{{Any("vura.UnrollLoop"), Any(int64_t{1})}};
  EXPECT_EQ(ErrorOf([&] { RunPass(ssa::unroll_loop(), Any(func), config); }),
            "TypeError: Cannot convert from type `int` to `vura.transform.UnrollLoopConfig`");
}

// e(k+1) = e(k) + e(k), 60 levels over the loop variable: each copy is
// made once per object.
TEST_F(UnrollLoop, SharedSubexpressionsAreCopiedOncePerObject) {
  ir::Var i = Var("i");
  Expr e = i;
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  vura::BufferVar a = Buffer("A", {Int(16)});
  PrimFunc out = ssa::unroll_loop_prim_func(
      Func({a}, Loop(i, Int(0), Int(2), Store(a, e, {Int(0)}), vura::UNROLLED)));
  auto stmts = FieldOf(FieldOf(out, "body").as<ObjectRef>(), "stmts").as<tvm_ffi::Array>();
  ASSERT_EQ(stmts.size(), 2);
  Any level = FieldOf(stmts[1].as<ObjectRef>(), "value");
  for (int k = 0; k < 60; ++k) {
    ASSERT_EQ(FieldOf(level.as<ObjectRef>(), "lhs").object(), FieldOf(level.as<ObjectRef>(), "rhs").object());
    level = FieldOf(level.as<ObjectRef>(), "lhs");
  }
  EXPECT_EQ(Repr(level), "1");
}

}  // namespace
}  // namespace unroll_loop_test
}  // namespace ssa_test
