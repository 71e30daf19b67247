// The exports of the SSA, common-subexpression and unrolling passes, loaded
// with dlopen and called as a TVM host does, over IR the test host builds;
// pass objects run through the host's pipeline runner.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capped_child.h"
#include "frontend_host.h"
#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace ssa_exports_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using namespace e2e;  // NOLINT: the export calls and readers of pass_exports.h

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any UnrolledLoop(Any var, Any extent, Any body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", I32(0)},
                                  {"extent", extent},
                                  {"kind", Any::Int(3)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}
Any Module(Any func) {
  return ffi_host::CallGlobal(
      "testhost.IRModule", {build::Map({{build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                                        {"name", Any::Str("main")}}), func}})});
}

TEST(SsaExports, ConvertSsaGivesTheSecondLoopAFreshVariable) {
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any func = build::PrimFunc({a}, build::Seq({build::For(i, I32(0), I32(4), build::BufferStore(a, I32(0), {i})),
                                              build::For(i, I32(0), I32(4), build::BufferStore(a, I32(1), {i}))}));
  Any out = Ok("convert_ssa_prim_func", {func});
  Any second = Item(At(At(out, "body"), "stmts"), 1);
  Any fresh = At(second, "loop_var");
  EXPECT_FALSE(Same(fresh, i));
  EXPECT_EQ(At(fresh, "name").as_str(), "i");
  EXPECT_TRUE(At(fresh, "span").is_none());
  EXPECT_TRUE(Same(At(fresh, "ty"), At(i, "ty")));
  EXPECT_TRUE(Same(Item(At(At(second, "body"), "indices"), 0), fresh));
  EXPECT_TRUE(Ok("verify_ssa", {out}).as_bool());
  EXPECT_FALSE(Ok("verify_ssa", {func}).as_bool());

  Any ssa_module = Module(out);
  EXPECT_TRUE(Same(Ok("convert_ssa", {ssa_module}), ssa_module));
  Any pass = Ok("convert_ssa_pass", {});
  EXPECT_TRUE(Same(RunPass(pass, ssa_module), ssa_module));
}

TEST(SsaExports, VerifySsaPassRefusesAModuleOutOfSsaForm) {
  Any x = build::Var("x", "int32");
  Any func = build::PrimFunc({x, x}, build::Evaluate(x));
  try {
    RunPass(Ok("verify_ssa_pass", {}), Module(func));
    ADD_FAILURE() << "the pass accepted the module";
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.text(), "RuntimeError: IR is not in SSA form");
  }
}

// s_k = SeqStmt[s_{k-1}, s_{k-1}] over `leaf`, one object per level, or
// every occurrence a node of its own.
Any SharedSeq(const Any& leaf, int levels) {
  Any s = leaf;
  for (int k = 0; k < levels; ++k) s = build::Seq({s, s});
  return s;
}
Any TreeSeq(const std::function<Any()>& leaf, int levels) {
  return levels == 0 ? leaf() : build::Seq({TreeSeq(leaf, levels - 1), TreeSeq(leaf, levels - 1)});
}

// A statement met along many paths is one definition per path: a shared
// statement that binds, loops or allocates defines its variable again and
// is not in SSA form, one that only stores is.
TEST(SsaExports, VerifySsaAnswersForASharedStatementAsForItsTree) {
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any x = build::Var("x", "int32"), i = build::Var("i", "int32");
  Any l = build::BufferVar("L", "int32", {I32(8)}, "local");
  struct Case {
    const char* leaf;
    std::function<Any()> make;
    bool ssa;
  };
  const Case cases[] = {
      {"store", [&] { return build::BufferStore(a, I32(1), {I32(0)}); }, true},
      {"bind", [&] { return build::Bind(x, I32(1)); }, false},
      {"loop", [&] { return build::For(i, I32(0), I32(4), build::BufferStore(a, I32(0), {i})); }, false},
      {"allocation",
       [&] { return build::Node("vura.AllocBuffer", {{"buffer", l}, {"annotations", build::Map({})}}); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    Any leaf = c.make();
    EXPECT_EQ(Ok("verify_ssa", {build::PrimFunc({a}, TreeSeq(c.make, 4))}).as_bool(), c.ssa);
    EXPECT_EQ(Ok("verify_ssa", {build::PrimFunc({a}, SharedSeq(leaf, 4))}).as_bool(), c.ssa);
    EXPECT_EQ(Ok("verify_ssa", {build::PrimFunc({a}, SharedSeq(leaf, 16))}).as_bool(), c.ssa);
  }
}

// A shared statement that binds a variable binds a fresh one in each
// occurrence; one that binds nothing comes back as the same object.
TEST(SsaExports, ConvertSsaDefinesAfreshInEachOccurrenceOfASharedStatement) {
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any x = build::Var("x", "int32");
  Any binding = build::Seq({build::Bind(x, I32(1)), build::BufferStore(a, x, {I32(0)})});
  Any converted = Ok("convert_ssa_prim_func", {build::PrimFunc({a}, SharedSeq(binding, 4))});
  EXPECT_TRUE(Ok("verify_ssa", {converted}).as_bool());
  Any stmts = At(At(converted, "body"), "stmts");
  ASSERT_EQ(ffi_host::ArraySize(stmts.as_obj()), 32);
  Any first = Item(stmts, 0), second = Item(stmts, 2);
  EXPECT_TRUE(Same(At(first, "var"), x));
  EXPECT_FALSE(Same(At(second, "var"), x));
  EXPECT_TRUE(Same(At(Item(stmts, 3), "value"), At(second, "var")));

  Any store = build::BufferStore(a, I32(1), {I32(0)});
  Any plain = build::PrimFunc({a}, build::Seq({store, store}));
  EXPECT_TRUE(Same(Ok("convert_ssa_prim_func", {plain}), plain));
}

// Two loops over one variable share their body, a branch whose arms are one
// shared branch, n levels deep (2^n paths): the second loop's variable is
// made afresh, and each branch is converted once for each loop, not once
// per path, so sixteen levels answer (in a child under a processor-time
// cap, so that a conversion per path fails the case instead of holding the
// suite); six levels answer as the same IR written as a tree does. Forty
// levels deep the host's purity check of the converted function would walk
// 2^40 paths: the call's node net refuses it before the check is asked.
TEST(SsaExports, ConvertSsaConvertsASharedBranchOnceForEachLoop) {
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any i = build::Var("i", "int32");
  Any c = build::Binary("prim.LT", i, I32(4));
  auto store = [&] { return build::BufferStore(a, build::Binary("prim.Add", build::TensorLoad(a, {i}), I32(1)), {i}); };
  auto shared = [&](int levels) {
    Any s = store();
    for (int k = 0; k < levels; ++k) s = build::IfThenElse(c, s, s);
    return s;
  };
  std::function<Any(int)> tree = [&](int levels) {
    return levels == 0 ? store() : build::IfThenElse(c, tree(levels - 1), tree(levels - 1));
  };
  auto kernel = [&](const Any& body, const Any& again) {
    return build::PrimFunc({a}, build::Seq({build::For(i, I32(0), I32(8), body), build::For(i, I32(0), I32(8), again)}));
  };
  const Any body = shared(6);
  Any on_shared = Ok("convert_ssa_prim_func", {kernel(body, body)});
  Any on_tree = Ok("convert_ssa_prim_func", {kernel(tree(6), tree(6))});
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {on_shared, on_tree, Any::Bool(false), Any::Bool(false)})
                  .as_bool());
  EXPECT_TRUE(Ok("verify_ssa", {on_shared}).as_bool());

  FrontendWithTestHost();
  const ChildCaps caps{kSanitized ? 40u : 10u, kSanitized ? 50u : 60u, kSanitized ? 0 : rlim_t{4} << 30};
  EXPECT_EQ(InACappedChild(caps, [&] {
              const Any deep = shared(16);
              return Failure("convert_ssa_prim_func", {kernel(deep, deep)});
            }),
            "");
  const std::string refused = InACappedChild(caps, [&] {
    const Any deep = shared(40);
    return Failure("convert_ssa_prim_func", {kernel(deep, deep)});
  });
  EXPECT_TRUE(refused.starts_with("RuntimeError: convert_ssa_prim_func: ") &&
              refused.find(" nodes built, more than the ") != std::string::npos)
      << refused;
}

// A loop marked unrolled, in a sequence shared forty levels deep (2^40
// occurrences): what the unrolling counted of the loop is kept once for the
// shared sequence, not once per occurrence, so the call ends (answered, or
// refused by the node net) within the processor-time and address-space caps.
TEST(SsaExports, UnrollLoopCountsASharedSequenceOnce) {
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any i = build::Var("i", "int32");
  Any s = UnrolledLoop(i, I32(2), build::BufferStore(a, I32(1), {i}));
  for (int k = 0; k < 40; ++k) s = build::Seq({s, s});
  const Any kernel = build::PrimFunc({a}, s);
  FrontendWithTestHost();
  const ChildCaps caps{kSanitized ? 40u : 10u, kSanitized ? 50u : 60u, kSanitized ? 0 : rlim_t{4} << 30};
  EXPECT_EQ(InACappedChild(caps, [&] {
              const std::string failure = Failure("unroll_loop", {kernel});
              return failure.empty() || failure.find(" nodes built, more than the ") != std::string::npos ? std::string()
                                                                                                          : failure;
            }),
            "");
}

TEST(SsaExports, ExpressionComplexityCountsOccurrences) {
  Any x = build::Var("x", "int32");
  Any sum = build::Binary("prim.Add", x, I32(1));
  // The function is an expression node itself.
  EXPECT_EQ(Ok("expr_complexity", {build::PrimFunc({}, build::Evaluate(sum))}).as_int(), 1 + 3);
  EXPECT_EQ(Ok("expr_complexity", {build::PrimFunc({}, build::Seq({build::Evaluate(sum), build::Evaluate(sum)}))})
                .as_int(),
            1 + 6);
}

TEST(SsaExports, CommonSubexprElimBindsTheRepeatedSum) {
  Any x = build::Var("x", "int32"), y = build::Var("y", "int32"), z = build::Var("z", "int32");
  auto sum = [&] { return build::Binary("prim.Add", build::Binary("prim.Mul", x, y), z); };
  Any func = build::PrimFunc({x, y, z}, build::Seq({build::Evaluate(sum()), build::Evaluate(sum())}));
  const std::string expected = "cse_v1 = (x * y) + z\nT.evaluate(cse_v1)\nT.evaluate(cse_v1)";
  EXPECT_EQ(Repr(At(Ok("common_subexpr_elim", {func}), "body")), expected);
  EXPECT_EQ(Repr(At(RunPass(Ok("common_subexpr_elim_pass", {}), func), "body")), expected);
}

// Two expressions built apart, each evaluated once: the pass binds them
// together exactly when the host's structural equality calls them equal,
// however deep they reach and whatever tells them apart.
TEST(SsaExports, CommonSubexprElimMergesWhatTheHostCallsEqual) {
  Any x = build::Var("x", "int32"), y = build::Var("y", "int32"), other_x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(4)}, "global");
  auto cast = [](const char* dtype, Any value) {
    return build::Node("prim.Cast", {{"ty", build::PrimType(dtype)}, {"value", value}});
  };
  // `leaf` under `depth` additions of 1, 2, 3, ...
  auto chain = [](Any leaf, int depth) {
    for (int k = 1; k <= depth; ++k) leaf = build::Binary("prim.Add", leaf, I32(k));
    return leaf;
  };
  // (let v = 1 in v) + v: the host pairs the let variables of two such
  // sums, then reads the later use of v through that pairing.
  auto let_then_use = [] {
    Any v = build::Var("v", "int32");
    return build::Binary("prim.Add", build::Let(v, I32(1), v), v);
  };
  auto select = [&](Any when_true, Any when_false) {
    return build::Node("prim.Select", {{"ty", build::PrimType("int32")},
                                       {"condition", build::Binary("prim.LT", x, y)},
                                       {"true_value", when_true},
                                       {"false_value", when_false}});
  };
  // Ramp(x, stride, 4) + Broadcast(y, 4).
  auto vector_sum = [&](int64_t stride) {
    Any ramp = build::Node(
        "prim.Ramp", {{"ty", build::PrimType("int32x4")}, {"base", x}, {"stride", I32(stride)}, {"lanes", I32(4)}});
    Any broadcast = build::Node("prim.Broadcast", {{"ty", build::PrimType("int32x4")}, {"value", y}, {"lanes", I32(4)}});
    return build::Binary("prim.Add", ramp, broadcast);
  };
  struct Case {
    const char* name;
    std::function<Any()> first, second;
    bool merged;
  };
  const Case cases[] = {
      {"equal 300 deep", [&] { return chain(x, 300); }, [&] { return chain(x, 300); }, true},
      {"the variable at the bottom of 300", [&] { return chain(x, 300); }, [&] { return chain(y, 300); }, false},
      {"a variable of the same name", [&] { return chain(x, 40); }, [&] { return chain(other_x, 40); }, false},
      {"the literal at the bottom",
       [&] { return chain(build::Binary("prim.Add", x, I32(7)), 40); },
       [&] { return chain(build::Binary("prim.Add", x, I32(8)), 40); }, false},
      {"the operands' order",
       [&] { return chain(build::Binary("prim.Add", I32(7), x), 40); },
       [&] { return chain(build::Binary("prim.Add", x, I32(7)), 40); }, false},
      {"the operator",
       [&] { return chain(build::Binary("prim.Sub", x, I32(7)), 40); },
       [&] { return chain(build::Binary("prim.Mul", x, I32(7)), 40); }, false},
      {"a literal's data type under a cast",
       [&] { return chain(cast("int32", build::IntImm("int64", 5)), 40); },
       [&] { return chain(cast("int32", build::IntImm("int16", 5)), 40); }, false},
      {"equal casts of equal literals",
       [&] { return chain(cast("int32", build::IntImm("int64", 5)), 40); },
       [&] { return chain(cast("int32", build::IntImm("int64", 5)), 40); }, true},
      {"a float literal under a cast", [&] { return chain(cast("int32", build::FloatImm("float32", 1.5)), 40); },
       [&] { return chain(cast("int32", build::FloatImm("float32", 2.5)), 40); }, false},
      {"equal float literals under casts", [&] { return chain(cast("int32", build::FloatImm("float32", 1.5)), 40); },
       [&] { return chain(cast("int32", build::FloatImm("float32", 1.5)), 40); }, true},
      {"a select's false branch", [&] { return chain(select(x, y), 40); }, [&] { return chain(select(x, x), 40); },
       false},
      {"equal selects", [&] { return chain(select(x, y), 40); }, [&] { return chain(select(x, y), 40); }, true},
      {"a ramp's stride", [&] { return vector_sum(1); }, [&] { return vector_sum(2); }, false},
      {"equal ramps", [&] { return vector_sum(1); }, [&] { return vector_sum(1); }, true},
      {"let variables paired, then used", [&] { return chain(let_then_use(), 30); },
       [&] { return chain(let_then_use(), 30); }, true},
      {"a load inside", [&] { return chain(build::TensorLoad(a, {I32(0)}), 30); },
       [&] { return chain(build::TensorLoad(a, {I32(0)}), 30); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any first = c.first();
    Any func = build::PrimFunc({x, y, other_x, a}, build::Seq({build::Evaluate(first), build::Evaluate(c.second())}));
    Any out = Ok("common_subexpr_elim", {func});
    if (c.merged) {
      EXPECT_EQ(Repr(At(out, "body")), "cse_v1 = " + Repr(first) + "\nT.evaluate(cse_v1)\nT.evaluate(cse_v1)");
    } else {
      EXPECT_TRUE(Same(out, func)) << Repr(At(out, "body"));
    }
  }
}

TEST(SsaExports, UnrollLoopExpandsLoopsMarkedUnrolled) {
  Any i = build::Var("i", "int32"), n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any unrolled = build::PrimFunc({a}, UnrolledLoop(i, I32(4), build::BufferStore(a, I32(0), {i})));
  EXPECT_EQ(Repr(At(Ok("unroll_loop", {unrolled}), "body")), "A[0] = 0\nA[1] = 0\nA[2] = 0\nA[3] = 0");
  Any serial = build::PrimFunc({a}, build::For(i, I32(0), I32(4), build::BufferStore(a, I32(0), {i})));
  EXPECT_TRUE(Same(Ok("unroll_loop", {serial}), serial));
  EXPECT_TRUE(Same(RunPass(Ok("unroll_loop_pass", {}), serial), serial));
  Any variable = build::PrimFunc({n, a}, UnrolledLoop(i, n, build::BufferStore(a, I32(0), {i})));
  EXPECT_EQ(Failure("unroll_loop", {variable}),
            "ValueError: cannot unroll a loop with a non-constant extent");
}

// No statement is copied more than 65,536 times: past that a loop stays a
// loop whatever its trip count, and the pass answers at once.
TEST(SsaExports, UnrollLoopKeepsLoopsPastTheCopyBound) {
  Any i = build::Var("i", "int32"), j = build::Var("j", "int32"), x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  // A serial loop whose body counts no statement fits the default budget of
  // zero steps whatever its trip count.
  Any serial = build::PrimFunc({a}, build::For(i, I32(0), I32(1000000007), build::Bind(x, i)));
  EXPECT_TRUE(Same(Ok("unroll_loop", {serial}), serial));
  EXPECT_TRUE(Same(RunPass(Ok("unroll_loop_pass", {}), serial), serial));
  Any marked = build::PrimFunc({a}, UnrolledLoop(i, I32(1000000007), build::BufferStore(a, I32(0), {i})));
  EXPECT_TRUE(Same(Ok("unroll_loop", {marked}), marked));

  // The copies multiply through nested loops: 256 x 256 reach the bound,
  // 256 x 257 pass it, and then only the inner loop expands.
  auto nest = [&](int64_t outer) {
    return build::PrimFunc({a}, UnrolledLoop(j, I32(outer), UnrolledLoop(i, I32(256), build::BufferStore(a, j, {i}))));
  };
  Any expanded = At(Ok("unroll_loop", {nest(256)}), "body");
  EXPECT_EQ(build::KeyOf(expanded), "vura.SeqStmt");
  EXPECT_EQ(ffi_host::ArraySize(At(expanded, "stmts").as_obj()), 256 * 256);
  Any kept = At(Ok("unroll_loop", {nest(257)}), "body");
  ASSERT_EQ(build::KeyOf(kept), "vura.For");
  EXPECT_EQ(At(At(kept, "extent"), "value").as_int(), 257);
  EXPECT_EQ(ffi_host::ArraySize(At(At(kept, "body"), "stmts").as_obj()), 256);
}

// Nor is a loop expanded into more than 2^20 expressions and statements:
// its copies times its body's distinct expressions and statements, an
// expanded inner loop counting as all its copies. The body, two stores of
// one 253-deep chain over a parameter (256 nodes), does not read the loop
// variable, so that its copies are one object and reaching the bound costs
// little.
TEST(SsaExports, UnrollLoopKeepsLoopsWhoseCopiesPassTheNodeBound) {
  Any i = build::Var("i", "int32"), j = build::Var("j", "int32"), n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any chain = n;
  for (int k = 0; k < 253; ++k) chain = build::Binary("prim.Add", chain, I32(k));
  Any store = build::Seq({build::BufferStore(a, chain, {I32(0)}), build::BufferStore(a, chain, {I32(1)})});
  struct Case {
    const char* name;
    int64_t outer;  // 0: no outer loop
    int64_t inner;
    int64_t copies;  // the statements of the expanded (flattened) result; 0: the loop stays
  };
  const Case cases[] = {
      {"2^12 x 256 reach the bound", 0, 4096, 8192},
      {"(2^12 + 1) x 256 pass it", 0, 4097, 0},
      // The outer loop counts the inner one as its copies and their sequence.
      {"nested under the bound", 2, 2047, 8188},
      {"nested past the bound", 2, 2048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any loop = UnrolledLoop(i, I32(c.inner), store);
    if (c.outer != 0) loop = UnrolledLoop(j, I32(c.outer), loop);
    Any body = At(Ok("unroll_loop", {build::PrimFunc({n, a}, loop)}), "body");
    if (c.copies == 0) {
      ASSERT_EQ(build::KeyOf(body), "vura.For");
      EXPECT_EQ(At(At(body, "extent"), "value").as_int(), c.outer != 0 ? c.outer : c.inner);
      // Past the bound the outer loop stays; the inner one, inside it, still expands.
      if (c.outer != 0) {
        EXPECT_EQ(ffi_host::ArraySize(At(At(body, "body"), "stmts").as_obj()), 2 * c.inner);
      }
    } else {
      ASSERT_EQ(build::KeyOf(body), "vura.SeqStmt");
      EXPECT_EQ(ffi_host::ArraySize(At(body, "stmts").as_obj()), c.copies);
    }
  }
}

// A host whose field setters check nothing may hand over a node whose map
// field holds an object of another kind: the passes refuse it rather than
// read that object's layout as a map's (which ran past its end).
TEST(SsaExports, MapFieldsHoldingAnotherKindAreRefused) {
  Any x = build::Var("x", "int32");
  Any func = build::PrimFunc({x}, build::Evaluate(x));
  build::SetFieldUnchecked(At(func, "attrs"), "dict", build::Array({x}));
  Any empty_dict = build::PrimFunc({x}, build::Evaluate(x));
  build::SetFieldUnchecked(At(empty_dict, "attrs"), "dict", build::Array({}));
  Any module = Module(build::PrimFunc({x}, build::Evaluate(x)));
  build::SetFieldUnchecked(module, "functions", build::Array({x}));
  const std::string refused = "TypeError: Cannot convert from type `ffi.Array` to `Map<Any, Any>`";
  struct Case {
    const char* name;
    Any arg;
  };
  const Case cases[] = {
      {"convert_ssa_prim_func", func},
      {"convert_ssa_prim_func", empty_dict},
      {"convert_ssa", module},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failure(c.name, {c.arg}), refused);
  }
}

TEST(SsaExports, ArgumentsAreChecked) {
  const char* const with_function[] = {"convert_ssa_prim_func", "verify_ssa", "expr_complexity",
                                       "common_subexpr_elim", "unroll_loop"};
  for (const char* name : with_function) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {}), "ValueError: Expected 1 arguments, got 0");
    EXPECT_EQ(Failure(name, {Any::Int(1)}),
              "TypeError: Argument #0: Cannot convert from type `int` to `vura.PrimFunc`");
  }
  EXPECT_EQ(Failure("convert_ssa", {Any::Int(1)}),
            "TypeError: Argument #0: Cannot convert from type `int` to `ir.IRModule`");
  for (const char* name : {"convert_ssa_pass", "verify_ssa_pass", "common_subexpr_elim_pass", "unroll_loop_pass"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {Any::Int(1)}), "ValueError: Expected 0 arguments, got 1");
    Any pass = Ok(name, {});
    EXPECT_TRUE(pass.is_object());
  }
}

}  // namespace
}  // namespace ssa_exports_e2e_test
