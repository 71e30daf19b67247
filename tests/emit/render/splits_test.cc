// Splitting long bodies: runs of the kernel's top-level sequence, the
// branches of an if and the body of a for loop moved into split helpers
// when the thresholds are met, and lowered in place, exactly as without
// the attempt, when they are not.
#include <gtest/gtest.h>

#include <algorithm>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace splits_test {
namespace {

using frontend::emit::SplitHelper;
using frontend::emit::SplitThresholds;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;
using frontend_test::Seq;
using Lines = std::vector<std::string>;

// Without an else case the else_branch field is left out of the node, not set to a none value.
// Passing a none Any on purpose therefore gives the same node as leaving out the argument.
Any If(Any condition, Any then_case, Any else_case = Any()) {
  if (else_case.is_none()) {
    return tvm_test::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", then_case}});
  }
  return tvm_test::Node("vura.IfThenElse",
                        {{"condition", condition}, {"then_branch", then_case}, {"else_branch", else_case}});
}
// The minimum is fixed at 0 and the step is none, so `extent` is the trip count: For(i_, I32(4),
// body) runs its body 4 times. The zero minimum is also the `0_i32` in the loop_var lines the
// tests expect, so changing it here changes those texts.
Any For(Any var, Any extent, Any body) {
  return tvm_test::Node("vura.For", {{"loop_var", var},
                                     {"min", I32(0)},
                                     {"extent", extent},
                                     {"kind", Any(int64_t{0})},
                                     {"body", body},
                                     {"annotations", Any(tvm_ffi::Map())},
                                     {"step", Any()}});
}
Any Break() { return tvm_test::Node("vura.Break", {}); }

// Thresholds no count ever meets: nothing is split.
SplitThresholds Never() {
  // The minimums below are overwritten, but the target line counts keep their defaults. A test
  // whose result depends on where a run is cut has to set the target itself.
  SplitThresholds t = SplitThresholds::defaults();
  // The loop runs over pointers so that it writes into `t` itself. A minimum missing from this
  // list would keep its default and could split code in a test that turns on one threshold and
  // expects the others to stay out of the way.
  for (uint64_t* line : {&t.root_uniform_if_split_min_lines, &t.root_sync_split_min_lines, &t.root_async_split_min_lines,
                         &t.inner_uniform_if_split_min_lines, &t.inner_async_split_min_lines,
                         &t.inner_varying_if_split_min_lines, &t.inner_for_body_split_min_lines,
                         &t.large_transfer_for_body_split_min_lines}) {
    *line = UINT64_MAX;
  }
  return t;
}

// What one lowering produced, held by value so that a test can compare it without going back to
// the emitter. `status` is "ok" on success and otherwise the failure text; `body` is then empty,
// so tests assert the status first to get a readable message.
struct Emitted {
  std::string status;
  std::string body;
  std::vector<SplitHelper> helpers;
};

class Splits : public EmitterTest {
 protected:
  // Wraps the body in a kernel function, plans it, and emits the whole kernel. The thresholds must
  // be stored before emit() runs, since splitting is decided during lowering. A variable listed in
  // `params` is a kernel parameter, and a bool one appears in the generated text as
  // `buffers.scalar_0`.
  Emitted Lower(const Any& body, const SplitThresholds& thresholds, std::vector<Any> params = {}) {
    KernelPlan& plan = Plan(frontend_test::Func(std::move(params), body));
    Emitter& e = Make(plan);
    e.thresholds = thresholds;
    auto text = e.emit();
    return {FailureText(text), text.ok() ? std::string(text.value()) : "",
            std::vector<SplitHelper>(e.split_helpers.begin(), e.split_helpers.end())};
  }
  // The building block of these tests: a statement that lowers to exactly three lines and does not
  // suspend, so line counts can be set precisely and a run made of traps alone stays synchronous.
  Any Trap(const Any& condition) {
    return tvm_test::Evaluate(OpCall("vura.cuda.trap_when_assert_failed", {condition}));
  }

  // Bindings are keyed by the variable object, so a test must use the same Any in the body and in
  // `params` or bind(). Tests that go through Plain() have no parameters and bind b_ by hand.
  Any b_ = tvm_test::Var("b", "bool");
  Any i_ = tvm_test::Var("i", "int32");
};

// The generated lines of a trap on `condition`, at `indent` levels.
Lines TrapLines(std::string_view condition, int indent) {
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  // Three lines whatever the condition, so thresholds can be read in traps: two traps are 6 lines
  // and three are 9. Changing the shape of the trap text means revisiting the line numbers used as
  // thresholds below.
  return {pad + "if !(" + std::string(condition) + ") {",
          pad + "    return Err(EngineError::message(\"GPU assertion condition failed\"));", pad + "}"};
}

// The lines of a call of `helper` passing `arguments`, at `indent` levels.
Lines CallLines(std::string_view helper, bool awaited, const Lines& arguments, int indent) {
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  // An awaited call opens one more parenthesis, for the future wrapper, and so closes two. With
  // helper `h` and argument `x`, the plain form is `ctx = h(`, `ctx,`, `warp,`, `x,`, `)?;`, while
  // the awaited one starts with `ctx = TalVexModuleFuture(h(` and ends with `)).await?;`.
  Lines lines = {pad + "ctx = " + (awaited ? "TalVexModuleFuture(" : "") + std::string(helper) + "(",
                 pad + "    ctx,", pad + "    warp,"};
  for (const std::string& argument : arguments) lines.push_back(pad + "    " + argument + ",");
  lines.push_back(pad + (awaited ? ")).await?;" : ")?;"));
  return lines;
}

// Also used for argument lists, not just for lines of code: Join({kCloned, {"buffers.scalar_0"}})
// gives the three context arguments followed by the scalar, which is the order helpers take them
// in.
Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The lines of a helper's body (the emitter holds the bodies as text).
Lines BodyLines(const SplitHelper& helper) {
  // Cuts the text at each newline and copies the pieces, so the result does not depend on the
  // helper staying alive.
  Lines lines;
  std::string_view rest = helper.body();
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // The last line has no newline after it, so the loop leaves it in `rest`. The count is needed to
  // tell an empty body, which gives no lines, from a body whose last line is blank.
  if (helper.line_count() > 0) lines.emplace_back(rest);
  return lines;
}

// Newlines go between lines and not after the last one, matching the emitted body, so an exact
// comparison fails if a trailing newline appears.
std::string Text(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

std::vector<std::string> Names(std::span<const SplitHelper> helpers) {
  std::vector<std::string> names;
  for (const SplitHelper& helper : helpers) names.push_back(helper.name);
  return names;
}

// Synchronous helpers called from the kernel's top level take clones of the context values,
// whereas asynchronous helpers and nested ones take references. Mixing up the two lists is the
// usual reason for a call text that differs in its middle lines.
const Lines kCloned = {"physical.clone()", "buffers.clone()", "services.clone()"};
const Lines kBorrowed = {"&physical", "&buffers", "&services"};

TEST_F(Splits, RootRunsBecomeHelpersOnlyWhenLongEnough) {
  const Lines two_traps = Join({TrapLines("split_arg_0", 1), TrapLines("split_arg_0", 1)});
  const Lines inline_body = Join({TrapLines("buffers.scalar_0", 1), TrapLines("buffers.scalar_0", 1),
                                  TrapLines("buffers.scalar_0", 1)});
  struct Case {
    std::string name;
    uint64_t sync_min, sync_target, async_min;
    Lines body;
    std::vector<std::string> helpers;
  };
  // Three traps make 9 lines. With a target of 6 the first run closes after two traps and the
  // third trap forms a run of its own, which passes because the minimum is 1. With a target of 100
  // all 9 lines form one run: a minimum of 9 accepts it, and a minimum of 10 rejects it and leaves
  // the traps in place.
  const Case cases[] = {
      {"cut at the target", 1, 6, UINT64_MAX,
       Join({CallLines("kernel_0_root_sync_0", false, Join({kCloned, {"buffers.scalar_0"}}), 1),
             CallLines("kernel_0_root_sync_1", false, Join({kCloned, {"buffers.scalar_0"}}), 1)}),
       {"kernel_0_root_sync_0", "kernel_0_root_sync_1"}},
      {"one run at the minimum", 9, 100, UINT64_MAX,
       CallLines("kernel_0_root_sync_0", false, Join({kCloned, {"buffers.scalar_0"}}), 1),
       {"kernel_0_root_sync_0"}},
      {"one line short", 10, 100, UINT64_MAX, inline_body, {}},
      // An asynchronous run that never suspends is not published.
      {"never suspends", UINT64_MAX, 100, 1, inline_body, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitThresholds t = Never();
    t.root_sync_split_min_lines = c.sync_min;
    t.root_sync_split_target_lines = c.sync_target;
    t.root_async_split_min_lines = c.async_min;
    Emitted out = Lower(Seq({Trap(b_), Trap(b_), Trap(b_)}), t, {b_});
    ASSERT_EQ(out.status, "ok");
    EXPECT_EQ(out.body, Text(c.body));
    EXPECT_EQ(Names(out.helpers), c.helpers);
  }
  // The helper of the first case: the kernel's scalar under a name of its
  // own, two traps, synchronous and never inlined.
  SplitThresholds t = Never();
  t.root_sync_split_min_lines = 1;
  t.root_sync_split_target_lines = 6;
  Emitted out = Lower(Seq({Trap(b_), Trap(b_), Trap(b_)}), t, {b_});
  ASSERT_EQ(out.helpers.size(), 2u);
  const SplitHelper& first = out.helpers[0];
  EXPECT_EQ(BodyLines(first), two_traps);
  EXPECT_FALSE(first.is_async);
  EXPECT_TRUE(first.inline_never);
  EXPECT_EQ(first.arguments,
            (std::vector<frontend::emit::SplitArgument>{{"physical", "PhysicalMemory", "physical.clone()"},
                                                        {"buffers", "Arc<Kernel0Buffers>", "buffers.clone()"},
                                                        {"services", "KernelRuntimeServices", "services.clone()"},
                                                        {"split_arg_0", "bool", "buffers.scalar_0"}}));
  // The number in a split_arg name goes on counting across helpers, so the second helper's scalar
  // is split_arg_1 although it is that helper's first and sole scalar.
  EXPECT_EQ(BodyLines(out.helpers[1]), TrapLines("split_arg_1", 1));
}

TEST_F(Splits, RootBindingsEndARun) {
  Any v = tvm_test::Var("v", "bool");
  SplitThresholds t = Never();
  t.root_sync_split_min_lines = 1;
  // Both traps would fit in one run, yet the binding between them closes the first. The binding
  // leaves no line in the body, and `v` stands for the value of `b_`, so the second call passes
  // `buffers.scalar_0` as well.
  Emitted out = Lower(Seq({Trap(b_), frontend_test::BindStmt(v, b_), Trap(v)}), t, {b_});
  ASSERT_EQ(out.status, "ok");
  EXPECT_EQ(Names(out.helpers), (std::vector<std::string>{"kernel_0_root_sync_0", "kernel_0_root_sync_1"}));
  EXPECT_EQ(out.body, Text(Join({CallLines("kernel_0_root_sync_0", false, Join({kCloned, {"buffers.scalar_0"}}), 1),
                                 CallLines("kernel_0_root_sync_1", false, Join({kCloned, {"buffers.scalar_0"}}), 1)})));
}

// The branches are counted together: each is 3 lines, and with an else case both move out at a
// threshold of 6 but neither at 7. Without an else case the 3 lines of the then branch are enough
// for a threshold of 3.
TEST_F(Splits, UniformIfBranchesSplitAtTheThreshold) {
  const Lines then_call = CallLines("kernel_0_root_if_0_then", false, Join({kCloned, {"buffers.scalar_0"}}), 2);
  const Lines else_call = CallLines("kernel_0_root_if_0_else", false, Join({kCloned, {"buffers.scalar_0"}}), 2);
  struct Case {
    std::string name;
    bool with_else;
    uint64_t threshold;
    Lines body;
    std::vector<std::string> helpers;
  };
  const Case cases[] = {
      {"both branches at the threshold", true, 6, Join({{"    if buffers.scalar_0 {"}, then_call, {"    } else {"},
                                                        else_call, {"    }"}}),
       {"kernel_0_root_if_0_then", "kernel_0_root_if_0_else"}},
      {"one line short", true, 7,
       Join({{"    if buffers.scalar_0 {"}, TrapLines("buffers.scalar_0", 2), {"    } else {"},
             TrapLines("buffers.scalar_0", 2), {"    }"}}),
       {}},
      {"no else case", false, 3, Join({{"    if buffers.scalar_0 {"}, then_call, {"    }"}}),
       {"kernel_0_root_if_0_then"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitThresholds t = Never();
    t.root_uniform_if_split_min_lines = c.threshold;
    Any stmt = c.with_else ? If(b_, Trap(b_), Trap(b_)) : If(b_, Trap(b_));
    // In a run being captured the if stands one level deep and is not
    // split; the run is rejected and the if lowered again at the top.
    Emitted out = Lower(Seq({stmt, Trap(b_)}), t, {b_});
    ASSERT_EQ(out.status, "ok");
    EXPECT_EQ(out.body, Text(Join({c.body, TrapLines("buffers.scalar_0", 1)})));
    EXPECT_EQ(Names(out.helpers), c.helpers);
    // The scalar comes last in the argument list, after the context values. Reading its name from
    // there keeps the check independent of how the split_arg names are numbered.
    for (const SplitHelper& helper : out.helpers) EXPECT_EQ(BodyLines(helper), TrapLines(helper.arguments.back().name, 1));
  }
}

TEST_F(Splits, VaryingIfSplitsDirectlyInsideAHelper) {
  Any c = tvm_test::Var("c", "bool");
  // A mask as condition makes the if varying, while the trapped value is uniform but flagged as
  // needing a statement. It therefore has to be copied into a local before the branches, which is
  // what the expected lines check.
  RustValue snapshot = Uniform("flag", "bool");
  snapshot.needs_statement = true;  // bound by a statement before the branches
  const std::string enter_then =
      "ctx = v2_context_out(v2::control::branch_context::<v2::control::Ordinary>(v2_context(parent_context_branch_2), "
      "v2_mask(then_mask_branch_2))?);";
  struct Case {
    std::string name;
    uint64_t async_level;
    std::vector<std::string> helpers;
  };
  const Case cases[] = {
      {"directly inside a helper", 1, {"kernel_0_inner_varying_if_0_then", "kernel_0_inner_varying_if_0_else"}},
      {"two helpers deep", 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Emitter& e = Plain();
    e.thresholds = Never();
    e.thresholds.inner_varying_if_split_min_lines = 1;
    e.bind(Obj(b_), Mask("m"));
    e.bind(Obj(c), snapshot);
    // The first number is the depth inside helpers. At 1 both branches become helpers; at 2 the
    // same if with the same threshold of 1 line stays in place.
    e.place = frontend::emit::LoweringPlace::at(k.async_level, 1);
    auto done = e.emit_stmt_inner(If(b_, Trap(c), Trap(c)).as<tvm::vura::Stmt>(), nullptr);
    ASSERT_TRUE(done.ok()) << FailureText(done);
    EXPECT_EQ(Names(e.split_helpers), k.helpers);
    if (k.helpers.empty()) continue;
    // One snapshot per flagged argument of each helper, in order, before
    // the branch names are taken.
    const Lines expected = Join({{"    let split_call_arg_0: bool = flag;", "    let split_call_arg_1: bool = flag;",
                                  "    let parent_mask_branch_2 = ctx.active_mask();"},
                                 {"    let parent_context_branch_2 = ctx;",
                                  "    let then_mask_branch_2 = parent_mask_branch_2 & m;",
                                  "    let else_mask_branch_2 = parent_mask_branch_2 - m;",
                                  "    let mut join_mask_branch_2 = WarpMask::EMPTY;",
                                  "    if !then_mask_branch_2.is_empty() {", "        " + enter_then},
                                 CallLines("kernel_0_inner_varying_if_0_then", false, {"&buffers", "split_call_arg_0"}, 2),
                                 {"        join_mask_branch_2 |= ctx.active_mask();", "    }"}});
    // The comparison covers the start of the output up to the end of the then branch; the else
    // branch is checked through the helper names alone. The branch names carry the number 2
    // because the two snapshots have already taken 0 and 1.
    ASSERT_GE(e.written_lines().size(), expected.size());
    EXPECT_EQ(
        Lines(e.written_lines().begin(), e.written_lines().begin() + static_cast<std::ptrdiff_t>(expected.size())),
        expected);
    // The helper bodies are read after this call, and the written lines are compared before it.
    // Inside the helper the value still goes by `flag`, and the trap reads it through a local of
    // its own.
    e.write_out_helpers();
    EXPECT_EQ(BodyLines(e.split_helpers[0]),
              Join({{"    let trap_predicate_input_0 = flag;"}, TrapLines("trap_predicate_input_0", 1)}));
  }
}

TEST_F(Splits, LoopBodiesSplitOnlyInsideAsynchronousCode) {
  const Any loop = For(i_, I32(4), Seq({Trap(b_), Trap(b_)}));
  struct Case {
    std::string name;
    uint64_t root_async_min;
    std::vector<std::string> helpers;
  };
  const Case cases[] = {
      {"in a published asynchronous run", 1, {"kernel_0_inner_for_0", "kernel_0_root_async_0"}},
      // The run is rejected and lowered again at the top, where a loop body
      // of any length stays in place.
      {"at the top level", UINT64_MAX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitThresholds t = Never();
    // A target of 1 closes the run right after the loop, so the trap behind it falls into another
    // run. That run does not suspend, is not published, and leaves the trap in place after the
    // awaited call.
    t.root_async_split_min_lines = c.root_async_min;
    t.root_async_split_target_lines = 1;
    t.inner_for_body_split_min_lines = 6;
    Emitted out = Lower(Seq({loop, Trap(b_)}), t, {b_});
    ASSERT_EQ(out.status, "ok");
    EXPECT_EQ(Names(out.helpers), c.helpers);
    if (c.helpers.empty()) {
      EXPECT_NE(out.body.find("        let loop_var_loop_0: i32 = (((0_i32) as i64).wrapping_add(loop_offset_loop_0)) "
                              "as i32;\n" +
                              Text(TrapLines("buffers.scalar_0", 3))),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(out.body, Text(Join({CallLines("kernel_0_root_async_0", true, Join({kBorrowed, {"buffers.scalar_0"}}), 1),
                                   TrapLines("buffers.scalar_0", 1)})));
    const SplitHelper& body = out.helpers[0];
    EXPECT_FALSE(body.is_async);
    EXPECT_EQ(BodyLines(body), Join({TrapLines("split_arg_1", 1), TrapLines("split_arg_1", 1)}));
    // Borrowed context the body never names is not passed.
    EXPECT_EQ(body.arguments, (std::vector<frontend::emit::SplitArgument>{{"buffers", "&Arc<Kernel0Buffers>", "&buffers"},
                                                                          {"split_arg_1", "bool", "split_arg_1"}}));
    const Lines run = BodyLines(out.helpers[1]);
    const Lines call = CallLines("kernel_0_inner_for_0", false, {"&buffers", "split_arg_1"}, 3);
    auto at = std::search(run.begin(), run.end(), call.begin(), call.end());
    ASSERT_NE(at, run.end());
    // The loop variable is computed by the caller, just before the call. It is not among the
    // helper's arguments, because the two traps do not use it.
    EXPECT_EQ(*(at - 1), "            let loop_var_loop_0: i32 = (((0_i32) as i64).wrapping_add(loop_offset_loop_0)) as i32;");
    EXPECT_TRUE(out.helpers[1].is_async);
  }
}

TEST_F(Splits, ALoopThatBreaksItselfMovesWholeIntoAHelper) {
  SplitThresholds t = Never();
  t.root_async_split_min_lines = 1;
  t.root_async_split_target_lines = 1;
  t.inner_for_body_split_min_lines = 1;
  // The second trap comes after the possible break, so its lowering has to be guarded; the first
  // trap needs no guard.
  Any loop = For(i_, I32(4), Seq({Trap(b_), If(b_, Break()), Trap(b_)}));
  Emitted out = Lower(Seq({loop, Trap(b_)}), t, {b_});
  ASSERT_EQ(out.status, "ok");
  // Nested helpers come before the helpers that call them.
  EXPECT_EQ(Names(out.helpers),
            (std::vector<std::string>{"kernel_0_inner_for_0", "kernel_0_inner_for_1", "kernel_0_root_async_0"}));
  // The body takes the loop's live mask to break it; the rest of the body
  // runs only while lanes remain.
  const SplitHelper& body = out.helpers[0];
  // The live mask is passed as a mutable reference because a break must outlast the helper call:
  // lanes removed from it have to stay out of the following iterations of the caller's loop.
  EXPECT_EQ(body.arguments.back().name + " " + body.arguments.back().type + " " + body.arguments.back().value,
            "split_loop_live_mask_2 &mut WarpMask &mut live_mask_loop_1");
  EXPECT_EQ(BodyLines(body), Join({TrapLines("split_arg_0", 1),
                              {"    if split_arg_0 {", "        *split_loop_live_mask_2 = *split_loop_live_mask_2 - ctx.active_mask();",
                               "        ctx.set_active_mask(WarpMask::EMPTY);", "    }",
                               "    if !ctx.active_mask().is_empty() {"},
                              TrapLines("split_arg_0", 2), {"    }"}}));
  EXPECT_TRUE(out.helpers[1].is_async);
  // The outer helper holds nothing but the awaited call, as the whole loop has moved one helper
  // further in. It passes its own borrowed context and scalar on.
  EXPECT_EQ(BodyLines(out.helpers[2]),
            CallLines("kernel_0_inner_for_1", true, Join({kBorrowed, {"split_arg_0"}}), 1));
}

TEST_F(Splits, LoopBodiesThatBreakAreJudgedByTheirTripCount) {
  struct Case {
    std::string name;
    int64_t extent;
    bool transfer_permit;
    uint64_t large_threshold;
    bool split;
  };
  // At 4 trips the body needs the permit and is measured against the inner minimum, so a large
  // threshold of 1000 does no harm. At 5 trips the large threshold decides instead: 1 splits
  // without a permit, and 1000 does not split even with one. At 129 trips the permit is needed
  // again.
  const Case cases[] = {
      {"short, no permit", 4, false, 1, false},
      {"short, permitted", 4, true, 1000, true},
      {"longer, small threshold", 5, false, 1, true},
      {"longer, large threshold unmet", 5, true, 1000, false},
      {"beyond the large extent, no permit", 129, false, 1, false},
      {"beyond the large extent, permitted", 129, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.thresholds = Never();
    e.thresholds.inner_for_body_split_min_lines = 1;
    e.thresholds.large_transfer_for_body_split_min_lines = c.large_threshold;
    e.bind(Obj(b_), Uniform("c", "bool"));
    e.place = frontend::emit::LoweringPlace::at(1, 1);
    // emit_for_body is called directly, without the loop around it, so the test supplies the name
    // and depth of the loop that the break refers to.
    e.loop_names.push_back("live");
    e.loop_depth = 1;
    Any loop = For(i_, I32(c.extent), Seq({Trap(b_), If(b_, Break())}));
    auto done = e.emit_for_body(loop.as<tvm::vura::For>(), c.transfer_permit, c.transfer_permit);
    ASSERT_TRUE(done.ok()) << FailureText(done);
    EXPECT_EQ(e.split_helpers.size(), c.split ? 1u : 0u);
    EXPECT_EQ(e.written_lines()[0].find("    ctx = kernel_0_inner_for_0(") == 0, c.split);
    // Whether the body was moved or lowered in place, the flags pushed on the way must be popped
    // again, or later statements would see the state of a finished loop.
    EXPECT_TRUE(e.loop_flag_stacks[0].empty());
    EXPECT_TRUE(e.loop_flag_stacks[1].empty());
  }
}

TEST_F(Splits, InnerRunsSplitOnceTheEnclosingBodyIsLong) {
  Emitter& e = Plain();
  e.thresholds = Never();
  e.thresholds.inner_async_split_target_lines = 3;
  e.thresholds.inner_async_split_min_lines = 1;
  e.bind(Obj(b_), Uniform("c", "bool"));
  e.place = frontend::emit::LoweringPlace::at(1, 1);
  // With a target of 3, the first trap finds an empty body and is written in place. Its 3 lines
  // reach the target, so the second and the third trap each become a run of 3 lines, above the
  // minimum of 1.
  auto done = e.emit_stmt_inner(Seq({Trap(b_), Trap(b_), Trap(b_)}).as<tvm::vura::Stmt>(), nullptr);
  ASSERT_TRUE(done.ok()) << FailureText(done);
  // Without loops or suspending calls the first trap is lowered in place;
  // once the body has reached the target a one-trap run is enough.
  EXPECT_EQ(e.written_lines(),
            Join({TrapLines("c", 1), CallLines("kernel_0_inner_async_0", false, {"&buffers", "c"}, 1),
                  CallLines("kernel_0_inner_async_1", false, {"&buffers", "c"}, 1)}));
  EXPECT_EQ(Names(e.split_helpers), (std::vector<std::string>{"kernel_0_inner_async_0", "kernel_0_inner_async_1"}));
  // In an analysis build the analysis target applies.
  Emitter& f = Plain();
  // Copied from the first emitter, so the plain target of 3 is still set and the lack of helpers
  // below can be put down to the analysis target: 9 lines do not reach 100. This reads `e` after
  // the second Plain(), so the fixture has to keep earlier emitters alive.
  f.thresholds = e.thresholds;
  f.thresholds.analysis_inner_async_split_target_lines = 100;
  f.analysis_capable = true;
  f.bind(Obj(b_), Uniform("c", "bool"));
  f.place = frontend::emit::LoweringPlace::at(1, 1);
  done = f.emit_stmt_inner(Seq({Trap(b_), Trap(b_), Trap(b_)}).as<tvm::vura::Stmt>(), nullptr);
  ASSERT_TRUE(done.ok()) << FailureText(done);
  EXPECT_TRUE(f.split_helpers.empty());
  EXPECT_EQ(f.written_lines(), Join({TrapLines("c", 1), TrapLines("c", 1), TrapLines("c", 1)}));
}

}  // namespace
}  // namespace splits_test
}  // namespace emit_test
