// Buffer flattening: the flat declarations of the parameters, the folded
// accesses and what the index simplifier is told, the definitions that keep
// their variables, constant branches, and the refusals.
#include "passes/storage/flatten_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir_values.h"
#include "storage_fixtures.h"
#include "tvm/vura/prim_func.h"

namespace flatten_buffer_test {
namespace {

using namespace storage_test;  // NOLINT: the storage tests' vocabulary
using tvm::vura::stmt::PrimFunc;
using tvm_test::Recording;

class FlattenBuffer : public StorageTest {};

Any Flatten(const Any& func) {
  return Any(passes::storage::flatten_buffer_prim_func(func.as<PrimFunc>()));
}
Any Body(const Any& func) { return At(Flatten(func), "body"); }

// What indices folding asks the host: the queries of the index simplifier
// and the constraint contexts entered and left around them.
struct FoldingCalls : Recording {
  FoldingCalls()
      : Recording({"sym.IterMapSimplify", "sym.AnalyzerEnterConstraintContext", "testhost.ConstraintContextExit"}) {}
};

// One line per call: "simplify <indices> <ranges> <predicate>", "enter
// <condition>" or "exit", leaving out the contexts of the sizes every loop
// and parameter enters (an extent above zero, a dimension at least zero).
std::vector<std::string> Trace(const Recording& recording) {
  std::vector<std::string> lines;
  std::vector<bool> shown;  // per open context
  const std::vector<std::string> names = recording.names();
  for (int64_t call = 0; call < recording.count(); ++call) {
    tvm_ffi::Array args = recording.args(call);
    if (names[call] == "sym.IterMapSimplify") {
      lines.push_back("simplify " + Repr(Any(args[0])) + " " + Repr(Any(args[1])) + " " + Repr(Any(args[2])));
    } else if (names[call] == "sym.AnalyzerEnterConstraintContext") {
      const std::string condition = Repr(Any(args[1]));
      shown.push_back(!condition.ends_with(" > 0") && !condition.ends_with(" >= 0"));
      if (shown.back()) lines.push_back("enter " + condition);
    } else {
      if (!shown.empty() && shown.back()) lines.push_back("exit");
      if (!shown.empty()) shown.pop_back();
    }
  }
  return lines;
}

TEST_F(FlattenBuffer, ParametersAreDeclaredFlatAndAccessesFoldedUnderTheirPredicates) {
  Any i = Var("i"), j = Var("j");
  Any a = Buffer("a", {I32(4), I32(8)}), b = Buffer("b", {I32(8)}), c = Buffer("c", {I32(2)});
  Any store = Store(a, Load(b, {j}), {i, j});
  Any func =
      Func({a, b, c}, For(i, I32(0), I32(4), For(j, I32(0), I32(8), If(Lt(i, I32(2)), store))));
  FoldingCalls recording;
  Any out = Flatten(func);
  Any body = At(out, "body");
  EXPECT_EQ(Repr(body),
            "decl_buffer(a, a_data)\n"
            "decl_buffer(b, b_data)\n"
            "for i in range(4):\n"
            "  for j in range(8):\n"
            "    if i < 2:\n"
            "      a[(i * 8) + j] = b[j]");
  Any flat_a = At(Item(At(body, "stmts"), 0), "buffer");
  Any flat_b = At(Item(At(body, "stmts"), 1), "buffer");
  EXPECT_FALSE(Same(flat_a, a));
  EXPECT_FALSE(Same(flat_b, b)) << "a parameter always gets a flat variable of its own";
  // The flat buffer is declared over the parameter's own data.
  EXPECT_TRUE(Same(At(Item(At(body, "stmts"), 0), "data"), tvm_test::CallGlobal("vura.BufferData", {a})));
  EXPECT_EQ(TypeOf(flat_a), "Buffer((32), float32, \"global\")");
  // The parameters keep their types; the function keeps its parameters.
  EXPECT_TRUE(Same(Item(At(out, "params"), 0), a));
  EXPECT_EQ(TypeOf(a), "Buffer((4, 8), float32, \"global\")");

  // The branch's predicate is entered once, around both accesses; each
  // access hands the simplifier the ranges its indices read and the
  // predicates on them: the load of b reads j alone, which i < 2 does not.
  EXPECT_EQ(Trace(recording), (std::vector<std::string>{"enter i < 2", "simplify [j] {j: range(0, 8)} True",
                                                        "simplify [(i * 8) + j] {i: range(0, 4), j: range(0, 8)} True and (i < 2)",
                                                        "exit"}));
  for (int64_t call = 0; call < recording.count(); ++call) {
    if (recording.names()[call] != "sym.IterMapSimplify") continue;
    SCOPED_TRACE(call);
    EXPECT_EQ(Any(recording.args(call)[3]).as<int64_t>(), 1);
    EXPECT_FALSE(Any(recording.args(call)[4]).as<bool>());
  }
}

TEST_F(FlattenBuffer, TheElseBranchFoldsUnderTheNegationAndOtherConditionsAreNoPredicates) {
  Any i = Var("i"), n = Var("n");
  Any a = Buffer("a", {I32(2), I32(4)});
  Any body = For(i, I32(0), I32(4),
                 Seq({If(Lt(i, I32(2)), Store(a, Load(a, {I32(0), i}), {I32(1), i}),
                         Store(a, Load(a, {I32(1), i}), {I32(0), i})),
                      If(Lt(n, I32(3)), Store(a, Load(a, {I32(1), i}), {I32(1), i}))}));
  FoldingCalls recording;
  Flatten(Func({n, a}, body));
  EXPECT_EQ(Trace(recording), (std::vector<std::string>{"enter i < 2", "simplify [i] {i: range(0, 4)} True and (i < 2)",
                                                        "simplify [4 + i] {i: range(0, 4)} True and (i < 2)", "exit",
                                                        "enter not (i < 2)",
                                                        "simplify [4 + i] {i: range(0, 4)} True and (not (i < 2))",
                                                        "simplify [i] {i: range(0, 4)} True and (not (i < 2))", "exit",
                                                        "simplify [4 + i] {i: range(0, 4)} True",
                                                        "simplify [4 + i] {i: range(0, 4)} True"}));
}

TEST_F(FlattenBuffer, AQueryDeepInANestIsHandedOnlyWhatItsIndicesRead) {
  // Four loops, each with a branch on its variable (the innermost's on v2
  // as well), around one store that reads only the innermost variable: each
  // scope's facts are entered once, and the store's query is handed the
  // predicates on v3, the one on v2 that one of them brings, and their two
  // ranges.
  Any a = Buffer("a", {I32(2), I32(4)});
  std::vector<Any> vars;
  for (int k = 0; k < 4; ++k) vars.push_back(Var("v" + std::to_string(k)));
  Any body = Store(a, Load(a, {I32(1), vars[3]}), {I32(0), vars[3]});
  body = If(Lt(vars[3], vars[2]), body);
  for (int k = 3; k >= 0; --k) body = For(vars[k], I32(0), I32(4), If(Lt(vars[k], I32(3)), body));
  FoldingCalls recording;
  Flatten(Func({a}, body));
  std::vector<std::string> queries;
  int64_t entries = 0;
  for (const std::string& line : Trace(recording)) {
    if (line.starts_with("simplify")) queries.push_back(line);
    entries += line.starts_with("enter") ? 1 : 0;
  }
  const std::string bearing = "{v2: range(0, 4), v3: range(0, 4)} ((True and (v2 < 3)) and (v3 < 3)) and (v3 < v2)";
  EXPECT_EQ(queries, (std::vector<std::string>{"simplify [4 + v3] " + bearing, "simplify [v3] " + bearing}));
  EXPECT_EQ(entries, 5);
}

TEST_F(FlattenBuffer, ASharedIndexIsHandedTheRangesInScopeAtEachAccess) {
  // One index object (of a load and a store, folded once at each store),
  // read under loops over i and j, under i alone once j's loop has closed,
  // and under j bound again to another range: each query is handed the
  // ranges its index reads in scope at that access, however the index's
  // earlier walks went.
  Any a = Buffer("a", {I32(64)});
  Any i = Var("i"), j = Var("j");
  Any index = Add(Add(Mul(i, I32(8)), Mul(j, I32(2))), I32(1));
  auto store = [&] { return Store(a, Load(a, {index}), {index}); };
  FoldingCalls recording;
  Flatten(Func({a}, For(i, I32(0), I32(4), Seq({For(j, I32(0), I32(4), store()), store(),
                                                 For(j, I32(0), I32(2), store())}))));
  std::vector<std::string> ranges;
  for (const std::string& line : Trace(recording)) {
    if (!line.starts_with("simplify")) continue;
    const size_t open = line.find(" {");
    ranges.push_back(line.substr(open + 1, line.find('}', open) - open));
  }
  const std::string both = "{i: range(0, 4), j: range(0, 4)}", outer = "{i: range(0, 4)}",
                    again = "{i: range(0, 4), j: range(0, 2)}";
  EXPECT_EQ(ranges, (std::vector<std::string>{both, outer, again}));
}

TEST_F(FlattenBuffer, OutsideEveryLoopNoConditionIsAskedAbout) {
  Any n = Var("n");
  Any a = Buffer("a", {I32(2), I32(2)});
  Recording recording({"vura.analysis.UndefinedVars"});
  Flatten(Func({n, a}, If(Lt(n, I32(1)), Store(a, Load(a, {I32(0), I32(1)}), {I32(1), I32(0)}))));
  EXPECT_EQ(recording.count(), 0);
}

TEST_F(FlattenBuffer, LocalDefinitions) {
  Any i = Var("i");
  Any flat = Buffer("flat", {I32(16)}, {.scope = "shared"});
  Any shaped = Buffer("shaped", {I32(4), I32(4)}, {.scope = "shared"});
  Any offset = Buffer("offset", {I32(8)}, {.elem_offset = I32(2)});
  Any view = Buffer("view", {I32(2), I32(2)});
  Any a = Buffer("a", {I32(4)});
  Any alloc_flat = Alloc(flat);
  Any alloc_shaped = Alloc(shaped);
  Any decl_offset = Decl(offset, Var("p", "int64"));
  Any data_of_a = CallOp("vura.buffer_data", {a}, "int64");
  Any decl_view = Decl(view, data_of_a);
  Any body = Seq({alloc_flat, alloc_shaped, decl_offset, decl_view,
                  For(i, I32(0), I32(4),
                      Seq({Store(flat, Load(shaped, {i, I32(1)}), {i}),
                           Store(offset, Load(view, {I32(1), I32(0)}), {i})}))});
  Any out = Body(Func({a}, body));
  Any stmts = At(out, "stmts");
  // Flat already: the same variable and the same statement.
  EXPECT_TRUE(Same(Item(stmts, 0), alloc_flat));
  Any new_shaped = At(Item(stmts, 1), "buffer");
  EXPECT_FALSE(Same(new_shaped, shaped));
  EXPECT_EQ(TypeOf(new_shaped), "Buffer((16), float32, \"shared\")");
  // The declared offset is folded into the indices: the flat buffer starts at 0.
  Any new_offset = At(Item(stmts, 2), "buffer");
  EXPECT_EQ(Repr(At(At(new_offset, "ty"), "elem_offset")), "0");
  // A view of a parameter keeps reading the parameter's own data.
  EXPECT_TRUE(Same(At(Item(stmts, 3), "data"), data_of_a));
  EXPECT_EQ(Repr(Item(stmts, 4)),
            "for i in range(4):\n"
            "  flat[i] = shaped[(i * 4) + 1]\n"
            "  offset[i + 2] = view[2]");
  // `a` is not accessed: it gets no declaration.
  EXPECT_EQ(Size(stmts), 5);
}

TEST_F(FlattenBuffer, CallsReadingBuffers) {
  Any i = Var("i"), mask = Var("mask", "bool");
  Any a = Buffer("a", {I32(2), I32(4)});
  Any x = Var("x");
  Any value = tvm_test::FloatImm("float32", 1.0);
  Any masked_store = CallOp("vura.masked_store", {a, value, i, I32(3), mask});
  Any masked_load = CallOp("vura.masked_load", {a, I32(1), i, mask}, "float32");
  Any data = CallOp("vura.buffer_data", {a}, "int64");
  Any not_a_buffer = CallOp("vura.buffer_data", {x}, "int64");
  Any body = For(i, I32(0), I32(2),
                 Seq({Eval(masked_store), Eval(masked_load), Eval(data), Eval(not_a_buffer)}));
  Any out = Body(Func({a, x}, body));
  EXPECT_EQ(Repr(out),
            "decl_buffer(a, a_data)\n"
            "for i in range(2):\n"
            "  vura.masked_store(a, float32(1.0), (i * 4) + 3, mask)\n"
            "  vura.masked_load(a, i + 4, mask)\n"
            "  T.evaluate(a_data)\n"
            "  vura.buffer_data(x)");
  Any loop_body = At(Item(At(out, "stmts"), 1), "body");
  EXPECT_TRUE(Same(At(Item(At(loop_body, "stmts"), 3), "value"), not_a_buffer));
  Any flat = At(Item(At(out, "stmts"), 0), "buffer");
  EXPECT_TRUE(Same(At(Item(At(loop_body, "stmts"), 2), "value"), tvm_test::CallGlobal("vura.BufferData", {flat})));
}

TEST_F(FlattenBuffer, ConstantBranchesAreFolded) {
  Any a = Buffer("a", {I32(4)});
  Any t = Int("bool", 1), f = Int("bool", 0);
  Any one = tvm_test::FloatImm("float32", 1.0), two = tvm_test::FloatImm("float32", 2.0);
  Any select = tvm_test::Node("prim.Select", {{"ty", tvm_test::PrimType("float32")},
                                              {"condition", f},
                                              {"true_value", one},
                                              {"false_value", two}});
  Any choice = CallOp("prim.if_then_else", {t, one, two}, "float32");
  Any body = Seq({If(t, Store(a, select, {I32(0)}), Store(a, one, {I32(1)})),
                  If(f, Store(a, choice, {I32(2)})), Eval(I32(7))});
  EXPECT_EQ(Repr(Body(Func({a}, body))),
            "decl_buffer(a, a_data)\n"
            "a[0] = float32(2.0)\n"
            "T.evaluate(7)");
  // The branch that is dropped has been rewritten all the same: `a` counts
  // as accessed.
  EXPECT_EQ(Repr(Body(Func({a}, If(f, Store(a, choice, {I32(2)}))))),
            "decl_buffer(a, a_data)");
}

TEST_F(FlattenBuffer, UnchangedStatementsComeBackAsTheSameHandles) {
  Any i = Var("i");
  Any body = For(i, I32(0), I32(4), Eval(i));
  Any out = Flatten(Func({}, body));
  EXPECT_TRUE(Same(At(out, "body"), body));
  EXPECT_FALSE(Same(out, Func({}, body)));
}

TEST_F(FlattenBuffer, Refusals) {
  Any i = Var("i"), n = Var("n");
  Any a = Buffer("a", {n, I32(4)});
  Any late = Buffer("late", {I32(4)});
  struct Case {
    const char* name;
    Any func;
    std::string error;
  };
  const Case cases[] = {
      {"a store before the definition",
       Func({a}, Seq({Store(late, tvm_test::FloatImm("float32", 0.0), {I32(0)}), Alloc(late)})),
       "ValueError: buffer late is used before its AllocBuffer, DeclBuffer, or PrimFunc "
       "definition"},
      {"a masked load without its mask",
       Func({a}, Eval(CallOp("vura.masked_load", {a, I32(0)}, "float32"))),
       "ValueError: masked access requires a buffer, index, and predicate"},
      {"a masked store of a variable",
       Func({a, i}, Eval(CallOp("vura.masked_store", {i, I32(0), I32(0), I32(1)}))),
       "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`"},
      {"buffer data of a literal", Func({a}, Eval(CallOp("vura.buffer_data", {I32(0)}, "int64"))),
       "TypeError: Cannot convert from type `ir.IntImm` to `ir.Var`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parameter's extents are entered as constraints and left again,
    // whatever the outcome.
    Recording recording({"sym.AnalyzerEnterConstraintContext", "testhost.ConstraintContextExit"});
    EXPECT_EQ(ErrorOf([&] { Flatten(c.func); }), c.error);
    EXPECT_EQ(recording.names(),
              (std::vector<std::string>{
                  "sym.AnalyzerEnterConstraintContext", "sym.AnalyzerEnterConstraintContext",
                  "testhost.ConstraintContextExit", "testhost.ConstraintContextExit"}));
  }
}

TEST_F(FlattenBuffer, ThePassObjectRunsTheSameRewrite) {
  Any i = Var("i");
  Any a = Buffer("a", {I32(2), I32(2)});
  Any func = Func({a}, For(i, I32(0), I32(2), Store(a, Load(a, {i, i}), {i, I32(0)})));
  Any pass = Any(passes::storage::flatten_buffer_pass());
  EXPECT_EQ(Repr(At(RunPass(pass, func), "body")), Repr(At(Flatten(func), "body")));
}

}  // namespace
}  // namespace flatten_buffer_test
