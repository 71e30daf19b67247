// The default statement rebuild through a mutator that overrides only
// integer literals: which children each statement kind offers and in what
// order, copy-on-write rebuilds, sequences in normal form, tile-primitive
// calls and scope-id definitions, and the errors of children of the wrong
// kind.
#include <string>
#include <vector>

#include "defaults_fixtures.h"

namespace defaults_test {
namespace stmt_default_test {
namespace {

using tvm_test::Node;

// Each child has its own literal: 1 for min, 2 for extent, 4 for the body, 9 in the annotations,
// and 3 for the step where the caller passes it. The literals a rewriter records therefore tell
// both which children were offered and in what order. An empty `step` builds a loop without one.
Any Loop(const Any& step) {
  return Node("vura.For", {{"span", tvm_test::Span(3)},
                           {"loop_var", tvm_test::Var("i", "int32")},
                           {"min", Int(1)},
                           {"extent", Int(2)},
                           {"kind", Any(0)},
                           {"body", Eval(4)},
                           {"annotations", Config({{Any("a"), Int(9)}})},
                           {"step", step}});
}

// There is one variable, p, so `extents` needs exactly one element to pass the count check made on
// a rebuild. An empty `extents` gives the deferred form, which has no children to offer.
Any ScopeIdDefStmt(Any extents, Any preferred) {
  Any def = Node("vura.ScopeIdDef", {{"vars", tvm_test::Array({tvm_test::Var("p", "int32")})},
                                     {"extents", std::move(extents)},
                                     {"binding", Any(4)},
                                     {"preferred_extents", std::move(preferred)}});
  return Node("vura.ScopeIdDefStmt", {{"span", tvm_test::Span(3)}, {"def", def}});
}

using StmtDefault = NoLeaks;

TEST_F(StmtDefault, EveryStatementKindOffersItsChildrenAndRebuildsOnlyWhenOneChanged) {
  const Any span = tvm_test::Span(3);
  // The 5 in the shape appears in no expected list below: allocations, declarations and stores
  // refer to the buffer without offering its shape. The allocation row even asks for 5 to be
  // replaced and still expects nothing to be offered.
  const Any buffer = Buffer({Int(5)});
  // No literal occurs twice within a node, so an expected list such as {1, 2, 3, 4} fixes the
  // order without ambiguity. The loop rows show that this order is not the order of the fields:
  // step 3 comes before body 4, although the node lists the body first. The 9s, in annotations and
  // in the attribute's node, are never expected.
  const RewriteCase cases[] = {
      {"bind", Node("vura.Bind", {{"span", span}, {"var", tvm_test::Var("x", "int32")}, {"value", Int(1)}}),
       {1}, 1, "value", {"span", "var"}},
      {"attribute", Node("vura.AttrStmt", {{"span", span}, {"node", Int(9)}, {"attr_key", Any("k")},
                                           {"value", Int(1)}, {"body", Eval(2)}}),
       {1, 2}, 2, "body", {"span", "node", "attr_key", "value"}},
      {"loop (step before body)", Loop(Int(3)), {1, 2, 3, 4}, 3, "step",
       {"span", "loop_var", "min", "extent", "kind", "body", "thread_binding", "annotations"}},
      {"loop without step", Loop(Any()), {1, 2, 4}, 4, "body", {"span", "step", "annotations"}},
      {"while", Node("vura.While", {{"span", span}, {"condition", Int(1)}, {"body", Eval(2)}}), {1, 2},
       1, "condition", {"span", "body"}},
      {"return", Node("vura.Return", {{"span", span}, {"value", Int(1)}}), {1}, 1, "value", {"span"}},
      {"break", Node("vura.Break", {{"span", span}}), {}},
      {"continue", Node("vura.Continue", {{"span", span}}), {}},
      {"allocation (nothing offered)",
       Node("vura.AllocBuffer", {{"span", span}, {"buffer", buffer}, {"annotations", Config({{Any("a"), Int(9)}})}}),
       {}, 5},
      {"declaration", Node("vura.DeclBuffer", {{"span", span}, {"buffer", buffer}, {"data", Int(1)}}), {1}, 1,
       "data", {"span", "buffer"}},
      {"store", Node("vura.BufferStore", {{"span", span}, {"buffer", buffer}, {"value", Int(1)},
                                          {"indices", tvm_test::Array({Int(2)})}}),
       {1, 2}, 2, "indices", {"span", "buffer", "value"}},
      {"conditional", Node("vura.IfThenElse", {{"span", span}, {"condition", Int(1)}, {"then_branch", Eval(2)},
                                               {"else_branch", Eval(3)}}),
       {1, 2, 3}, 3, "else_branch", {"span", "condition", "then_branch"}},
      {"assertion", Node("vura.AssertStmt", {{"span", span}, {"condition", Int(1)}, {"error_kind", Str("ValueError")},
                                             {"message_parts", tvm_test::Array({Str("m")})}}),
       {1}, 1, "condition", {"span", "error_kind", "message_parts"}},
      {"sequence", Node("vura.SeqStmt", {{"span", span}, {"stmts", tvm_test::Array({Eval(1), Eval(2)})}}), {1, 2},
       2, "stmts", {"span"}},
      {"evaluation", Node("vura.Evaluate", {{"span", span}, {"value", Int(1)}}), {1}, 1, "value", {"span"}},
      {"scope-id definition", ScopeIdDefStmt(tvm_test::Array({Int(1)}), tvm_test::Array({Int(2)})), {1, 2}, 2,
       "def", {"span"}},
      {"deferred scope-id definition", ScopeIdDefStmt(Any(), Any()), {}},
      {"tile-primitive call", TileCall({Int(1), Any("text")}, {{Any("k"), Int(2)}}), {1, 2}, 2, "config",
       {"op", "args", "workspace", "dispatch", "exec_scope"}},
  };
  for (const RewriteCase& c : cases) ExpectRewrites(c);
}

// SeqStmt[Bind(x, 1), AttrStmt(k, 2, For(i, 3, n, step 4,
//   IfThenElse(5, SeqStmt[Store(B, 6, [7]), While(8, Break)], Continue))),
//   DeclBuffer(B, 9), AllocBuffer(B), Assert(10), ScopeIdDefStmt([11]),
//   TileCall([12]), Return(13)]
struct EveryKindKernel {
  // The nodes are built from the innermost outwards, since each one takes its finished children.
  // Every level stays a member so that a test can compare the rebuilt tree with the old one handle
  // by handle. The literals 1 to 13 are numbered in visiting order; the 99 in the buffer's shape
  // lies outside that sequence.
  EveryKindKernel() {
    buffer = Buffer({Int(99)});
    store = Node("vura.BufferStore", {{"buffer", buffer}, {"value", Int(6)}, {"indices", tvm_test::Array({Int(7)})}});
    loop_body = Node("vura.SeqStmt", {{"stmts", tvm_test::Array({store, Node("vura.While", {{"condition", Int(8)},
                                                                                            {"body", Node("vura.Break", {})}})})}});
    branch = Node("vura.IfThenElse", {{"condition", Int(5)}, {"then_branch", loop_body},
                                      {"else_branch", Node("vura.Continue", {})}});
    // The extent is a variable and so adds no literal: after min 3 comes step 4, then the body
    // with its condition 5.
    loop = Node("vura.For", {{"loop_var", tvm_test::Var("i", "int32")}, {"min", Int(3)},
                             {"extent", tvm_test::Var("n", "int32")}, {"kind", Any(0)}, {"body", branch},
                             {"annotations", Config({})}, {"step", Int(4)}});
    attr = Node("vura.AttrStmt", {{"node", Any()}, {"attr_key", Any("k")}, {"value", Int(2)}, {"body", loop}});
    bind = Node("vura.Bind", {{"var", tvm_test::Var("x", "int32")}, {"value", Int(1)}});
    rest = {Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", Int(9)}}),
            Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Config({})}}),
            Node("vura.AssertStmt", {{"condition", Int(10)}, {"error_kind", Str("ValueError")},
                                     {"message_parts", tvm_test::Array({})}}),
            ScopeIdDefStmt(tvm_test::Array({Int(11)}), Any()), TileCall({Int(12)}),
            Node("vura.Return", {{"value", Int(13)}})};
    // `bind` and `attr` take positions 0 and 1, so rest[i] ends up at position i + 2 of the
    // sequence. The elements are copied in, which leaves `rest` filled for later comparisons.
    std::vector<Any> stmts = {bind, attr};
    stmts.insert(stmts.end(), rest.begin(), rest.end());
    seq = Node("vura.SeqStmt", {{"stmts", Any(tvm_ffi::Array::from(std::move(stmts)))}});
  }
  Any buffer, store, loop_body, branch, loop, attr, bind, seq;
  std::vector<Any> rest;
};

TEST_F(StmtDefault, AKernelOfEveryKindIsRebuiltAlongTheChangedPathOnly) {
  EveryKindKernel k;
  Rewriter unchanged;
  // With nothing replaced, the root itself must come back, not an equal copy, although every one
  // of the 13 literals has been offered.
  EXPECT_TRUE(Same(frame::run(unchanged, k.seq), k.seq));
  EXPECT_EQ(unchanged.offered, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

  Rewriter changer;
  // 7 is the index of the store, at the bottom of the nest. Changing it must renew each node from
  // the store up to the outer sequence, and no other.
  changer.replace[7] = Int(70);
  Any seq = frame::run(changer, k.seq);
  Any attr = ElementOf(FieldOf(seq, "stmts"), 1);
  Any loop = FieldOf(attr, "body");
  Any branch = FieldOf(loop, "body");
  Any loop_body = FieldOf(branch, "then_branch");
  Any store = ElementOf(FieldOf(loop_body, "stmts"), 0);
  // These pairs are the whole changed path, from the root down to the store. Each must be a new
  // object; an old handle here would mean the original tree had been modified or the change lost.
  for (const auto& [rebuilt, old] : {std::pair{seq, k.seq}, {attr, k.attr}, {loop, k.loop}, {branch, k.branch},
                                     {loop_body, k.loop_body}, {store, k.store}}) {
    EXPECT_FALSE(Same(rebuilt, old)) << old.type_name();
  }
  EXPECT_TRUE(Same(ElementOf(FieldOf(seq, "stmts"), 0), k.bind));
  // The siblings after the attribute statement lie off the path and keep their handles, shifted by
  // the two statements in front of them.
  for (size_t i = 0; i < k.rest.size(); ++i) {
    EXPECT_TRUE(Same(ElementOf(FieldOf(seq, "stmts"), static_cast<int64_t>(i) + 2), k.rest[i])) << i;
  }
  // The While next to the store, the else branch and the stored value are neighbours of the change
  // at different depths, so sharing is checked on each side of the path.
  EXPECT_TRUE(Same(ElementOf(FieldOf(loop_body, "stmts"), 1), ElementOf(FieldOf(k.loop_body, "stmts"), 1)));
  EXPECT_TRUE(Same(FieldOf(branch, "else_branch"), FieldOf(k.branch, "else_branch")));
  EXPECT_TRUE(Same(FieldOf(store, "value"), FieldOf(k.store, "value")));
  EXPECT_EQ(Describe(ElementOf(FieldOf(store, "indices"), 0).view()), "70");
}

TEST_F(StmtDefault, SequencesComeBackInNormalForm) {
  // The cases share these statement handles, so the expected lists can be checked by identity: a
  // spliced statement has to be the same object, not a copy. `zero` evaluates a literal 0, the
  // form treated as a no-op.
  const Any e1 = Eval(1), e2 = Eval(2), e3 = Eval(3), e4 = Eval(4), e5 = Eval(5), zero = Eval(0);
  // The span lets the loop below check that a normalized sequence keeps the span of the outermost
  // original.
  auto Seq = [](std::initializer_list<Any> items) {
    return Node("vura.SeqStmt", {{"span", tvm_test::Span(7)}, {"stmts", tvm_test::Array(items)}});
  };
  const Any flat = Seq({e1, e2});
  const Any nested = Seq({e1, Seq({e2, e3})});
  const Any with_no_op = Seq({e1, zero, e2});
  // Nested through the first statements: each level's rebuilt sequence
  // takes the list of the one rebuilt below over.
  const Any chain = Seq({Seq({Seq({flat, e3}), e4}), e5});
  // Here the first child is a chain and the second a nested sequence of its own, so the statements
  // of the second must be appended after the list taken over from the first.
  const Any chain_then_nested = Seq({Seq({flat, e3}), Seq({e4, e5})});
  struct Case {
    const char* label;
    Any seq;
    int64_t to_zero;  // the literal rewritten into 0, making its Evaluate a no-op
    std::vector<Any> expected;  // the statements of the result; one: the result itself
  };
  const Case cases[] = {
      {"flat, unchanged: the same sequence", flat, -1, {flat}},
      {"nested, unchanged: spliced in", nested, -1, {e1, e2, e3}},
      {"a no-op, unchanged: dropped", with_no_op, -1, {e1, e2}},
      {"all but one become no-ops: that one", Seq({e1, e2, Eval(1)}), 1, {e2}},
      {"a chain of sequences: spliced in order", chain, -1, {e1, e2, e3, e4, e5}},
      {"a chain whose inner statement becomes a no-op", chain, 4, {e1, e2, e3, e5}},
      {"a chain, then a nested sequence", chain_then_nested, -1, {e1, e2, e3, e4, e5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rewriter rewriter;
    // No statement holds the literal -1, so for cases with that value this entry has no effect and
    // only the normalization can change the result.
    rewriter.replace[c.to_zero] = Int(0);
    Any out = frame::run(rewriter, c.seq);
    // A single expected entry stands for the result itself, without a sequence around it. In the
    // first case that is the untouched `flat`; in the case [1, 2, 1] with 1 turned into 0, both
    // outer statements drop out and e2 is returned bare.
    if (c.expected.size() == 1) {
      EXPECT_TRUE(Same(out, c.expected[0]));
      continue;
    }
    ASSERT_EQ(out.type_name(), "vura.SeqStmt");
    EXPECT_FALSE(Same(out, c.seq));
    EXPECT_TRUE(Same(FieldOf(out, "span"), FieldOf(c.seq, "span")));
    Any stmts = FieldOf(out, "stmts");
    ASSERT_EQ(stmts.as<tvm_ffi::Array>().size(), static_cast<int64_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(Same(ElementOf(stmts, static_cast<int64_t>(i)), c.expected[i]));
  }
  // When every statement becomes a no-op, the result is still a statement, an Evaluate of 0, and
  // not a sequence without elements.
  Rewriter all_to_zero;
  all_to_zero.replace[1] = Int(0);
  all_to_zero.replace[2] = Int(0);
  Any none_left = frame::run(all_to_zero, flat);
  EXPECT_EQ(none_left.type_name(), "vura.Evaluate");
  EXPECT_EQ(Describe(FieldOf(none_left, "value").view()), "0");
}

TEST_F(StmtDefault, OptionalChildrenComeBackAbsentAndLiteralsOfTheWrongKindFail) {
  Rewriter drop_step;
  // The step is optional, so None is a valid replacement: the loop is rebuilt without a step
  // instead of failing.
  drop_step.replace[3] = Any();
  Any loop = frame::run(drop_step, Loop(Int(3)));
  EXPECT_TRUE(FieldOf(loop, "step").is_none());

  Swapper drop_else;
  Any else_branch = Eval(3);
  Any branch = Node("vura.IfThenElse", {{"condition", Int(1)}, {"then_branch", Eval(2)}, {"else_branch", else_branch}});
  drop_else.swap(else_branch, Any());
  EXPECT_TRUE(FieldOf(frame::run(drop_else, branch), "else_branch").is_none());

  // Min comes first and must be a primitive-typed expression. A string literal is refused as soon
  // as it comes back, which is why only 1 has been offered by then.
  Rewriter min_to_string;
  min_to_string.replace[1] = Str("s");
  EXPECT_EQ(ErrorOf([&] { frame::run(min_to_string, Loop(Int(3))); }),
            "TypeError: Cannot convert from type `ir.StringImm` to `TypedExpr<ir.PrimType>`");
  EXPECT_EQ(min_to_string.offered, std::vector<int64_t>{1});  // extent, step and body never offered

  struct Case {
    const char* label;
    Any child;
    Any to;
    Any node;
    std::string error;
  };
  // Each handle is used twice in a row of the table, as the child to swap and inside the node, so
  // that the swap meets the very object the node holds. The rows cover a required statement, an
  // optional expression, a string and a list.
  const Any then_branch = Eval(2), step = Int(3), message = Str("m"), stmts = tvm_test::Array({Eval(1)});
  const Case cases[] = {
      {"a then branch to None", then_branch, Any(),
       Node("vura.IfThenElse", {{"condition", Int(1)}, {"then_branch", then_branch}}),
       "TypeError: Cannot convert from type `None` to `vura.Stmt`"},
      {"a step to a statement", step, Eval(5), Loop(step),
       "TypeError: Cannot convert from type `vura.Evaluate` to `Optional<TypedExpr<ir.PrimType>>`"},
      {"a message to a literal", message, Int(5),
       Node("vura.AssertStmt", {{"condition", Int(1)}, {"error_kind", message}, {"message_parts", tvm_test::Array({})}}),
       "TypeError: Cannot convert from type `ir.IntImm` to `ir.StringImm`"},
      {"statements to a literal", stmts, Int(5), Node("vura.SeqStmt", {{"stmts", stmts}}),
       "TypeError: Cannot convert from type `ir.IntImm` to `Array<vura.Stmt>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new swapper for each case keeps the swap of one row from reaching the next.
    Swapper swapper;
    swapper.swap(c.child, c.to);
    EXPECT_EQ(ErrorOf([&] { frame::run(swapper, c.node); }), c.error);
  }
}

TEST_F(StmtDefault, DerivedStatementKindsGoToTheFrameworkDefault) {
  // The framework default rebuilds every reflected field, annotations included.
  Any derived = Node("testhost.DerivedFor", {{"loop_var", tvm_test::Var("i", "int32")}, {"min", Int(1)},
                                             {"extent", Int(2)}, {"kind", Any(0)}, {"body", Eval(4)},
                                             {"annotations", Config({{Any("a"), Int(9)}})}});
  Rewriter rewriter;
  EXPECT_TRUE(Same(frame::run(rewriter, derived), derived));
  // The 9 from the annotations is offered last, after the body. A plain vura.For with the same
  // annotations stops at 4.
  EXPECT_EQ(rewriter.offered, (std::vector<int64_t>{1, 2, 4, 9}));
}

TEST_F(StmtDefault, ScopeIdDefinitionsAreCheckedWhenRebuilt) {
  // The handle is kept because the swap below replaces the list as a whole, not a literal in it.
  Any extents = tvm_test::Array({Int(1)});
  Any stmt = ScopeIdDefStmt(extents, Any());
  Swapper two_extents;
  // The replacement is a valid array, so it gets past the type conversion; what fails is the
  // comparison of its 2 extents with the single variable p.
  two_extents.swap(extents, tvm_test::Array({Int(1), Int(2)}));
  EXPECT_EQ(ErrorOf([&] { frame::run(two_extents, stmt); }),
            "ValueError: number of ScopeIdDef variables (1) does not match its extents (2)");

  Rewriter rewriter;
  // Replacing 1 by 8 keeps the count at one, so the rebuild succeeds. The fields that did not
  // change carry over: the same variable handle, the absent preferred extents and the binding 4.
  rewriter.replace[1] = Int(8);
  Any def = FieldOf(frame::run(rewriter, stmt), "def");
  EXPECT_TRUE(Same(ElementOf(FieldOf(def, "vars"), 0), ElementOf(FieldOf(FieldOf(stmt, "def"), "vars"), 0)));
  EXPECT_EQ(Describe(ElementOf(FieldOf(def, "extents"), 0).view()), "8");
  EXPECT_TRUE(FieldOf(def, "preferred_extents").is_none());
  EXPECT_EQ(FieldOf(def, "binding").as<int64_t>(), 4);
}

TEST_F(StmtDefault, TileCallsKeepTheArgumentsOrTheConfigurationThatDidNotChange) {
  // 1 occurs only in the arguments and 2 only in the configuration, so each rewriter below changes
  // one side and the other must keep its handle.
  Any call = TileCall({Int(1)}, {{Any("k"), Int(2)}});
  Rewriter config_only;
  config_only.replace[2] = Int(3);
  Any out = frame::run(config_only, call);
  EXPECT_TRUE(Same(FieldOf(out, "args"), FieldOf(call, "args")));
  EXPECT_EQ(Describe(FieldOf(out, "config").as<tvm_ffi::Map>().at(Any("k")).view()), "3");

  Rewriter args_only;
  args_only.replace[1] = Int(3);
  out = frame::run(args_only, call);
  EXPECT_FALSE(Same(FieldOf(out, "args"), FieldOf(call, "args")));
  EXPECT_TRUE(Same(FieldOf(out, "config"), FieldOf(call, "config")));
}

}  // namespace
}  // namespace stmt_default_test
}  // namespace defaults_test
