// Loops, loop transfers and returns: the shapes of a `for` loop by its
// bounds, `while` loops by the lanes of their condition, breaks and
// continues of the innermost loop, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace loops_test {
namespace {

using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

Any Break() { return tvm_test::Node("vura.Break", {}); }
Any Continue() { return tvm_test::Node("vura.Continue", {}); }
Any Return(Any value) { return tvm_test::Node("vura.Return", {{"value", value}}); }
Any While(Any condition, Any body) { return tvm_test::Node("vura.While", {{"condition", condition}, {"body", body}}); }
Any For(Any var, Any min, Any extent, Any body, Any step = Any()) {
  return tvm_test::Node("vura.For", {{"loop_var", var},
                                     {"min", min},
                                     {"extent", extent},
                                     {"kind", Any(int64_t{0})},
                                     {"body", body},
                                     {"annotations", Any(tvm_ffi::Map())},
                                     {"step", step}});
}

struct Emitted {
  std::string status;
  Lines lines;  // without the warp function's indentation
  int64_t site;
};

class Loops : public EmitterTest {
 protected:
  // `stmt` lowered as the body of a kernel over `params`, with the given
  // variables bound to lowered values.
  Emitted Lower(const Any& stmt, std::vector<Any> params = {},
                const std::vector<std::pair<Any, RustValue>>& bound = {}) {
    KernelPlan& plan = Plan(frontend_test::Func(std::move(params), stmt));
    Emitter& e = Make(plan);
    for (const auto& [var, value] : bound) e.bind(Obj(var), value);
    auto done = e.emit_stmt_inner(stmt.as<tvm::vura::Stmt>(), nullptr);
    Lines lines;
    for (std::string_view line : e.written_lines()) lines.emplace_back(line.substr(4));
    last_ = &e;
    return {FailureText(done), lines, OpId(plan, stmt)};
  }

  Emitter* last_ = nullptr;
  Any i_ = tvm_test::Var("i", "int32");
  Any n_ = tvm_test::Var("n", "int32");
};

// The lines joined, one per line, for comparison with a raw text.
std::string Text(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

constexpr std::string_view kUniformFour = R"(let parent_mask_loop_0 = ctx.active_mask();
if !parent_mask_loop_0.is_empty() {
    let mut live_mask_loop_0 = parent_mask_loop_0;
    if ((4_i32) as i64) > 0_i64 && ((2_i32) as i64) <= 0_i64 {
        return Err(EngineError::message("For step must be positive"));
    }
    let mut loop_offset_loop_0 = 0_i64;
    let mut iteration_loop_0 = 0_i64;
    while loop_offset_loop_0 < ((4_i32) as i64) {
        if live_mask_loop_0.is_empty() { break; }
        ctx.set_active_mask(live_mask_loop_0);
        v2::control::for_enter(warp, v2::SiteId::new(5_u64), iteration_loop_0)?;
        let loop_var_loop_0: i32 = (((0_i32) as i64).wrapping_add(loop_offset_loop_0)) as i32;
        ctx.set_active_mask(WarpMask::EMPTY);
        loop_offset_loop_0 = loop_offset_loop_0.checked_add((2_i32) as i64).ok_or_else(|| EngineError::message("For loop offset overflow"))?;
        iteration_loop_0 = iteration_loop_0.checked_add(1_i64).ok_or_else(|| EngineError::message("For loop iteration overflow"))?;
        let next_iteration_mask_loop_0 = if !live_mask_loop_0.is_empty() && loop_offset_loop_0 < ((4_i32) as i64) { live_mask_loop_0 } else { WarpMask::EMPTY };
        v2::control::for_exit(warp, v2::SiteId::new(5_u64), iteration_loop_0, v2::LaneMask::from_bits((next_iteration_mask_loop_0).bits())).await?;
    }
}
ctx.set_active_mask(parent_mask_loop_0);
)";

constexpr std::string_view kVaryingExtent = R"(let parent_mask_loop_0 = ctx.active_mask();
if !parent_mask_loop_0.is_empty() {
    let index_0 = frontend_expr::i32::cast::i64(&nv);
    let mut live_mask_loop_0 = parent_mask_loop_0;
    let broadcast_1 = WarpValue::splat((0_i32) as i64);
    let broadcast_2 = WarpValue::splat(1_i64);
    let invalid_step_loop_0 = broadcast_2.to_mask(|lane, value| parent_mask_loop_0.contains(lane) && index_0[lane] > 0_i64 && *value <= 0_i64);
    if !invalid_step_loop_0.is_empty() {
        return Err(EngineError::message(format!("For step must be positive; failed lanes={:?}", invalid_step_loop_0.iter().collect::<Vec<_>>() )));
    }
    let mut loop_offset_loop_0 = WarpValue::splat(0_i64);
    let mut iteration_loop_0 = 0_i64;
    loop {
        let iteration_mask_loop_0 = loop_offset_loop_0.to_mask(|lane, value| live_mask_loop_0.contains(lane) && *value < index_0[lane]);
        live_mask_loop_0 = iteration_mask_loop_0;
        if live_mask_loop_0.is_empty() { break; }
        ctx.set_active_mask(live_mask_loop_0);
        v2::control::for_enter(warp, v2::SiteId::new(4_u64), iteration_loop_0)?;
        let loop_var_loop_0: WarpValue<i32> = WarpValue::from_fn(|lane| (broadcast_1[lane].wrapping_add(loop_offset_loop_0[lane])) as i32);
        ctx.set_active_mask(WarpMask::EMPTY);
        for lane in live_mask_loop_0 {
            loop_offset_loop_0[lane] = loop_offset_loop_0[lane].checked_add(broadcast_2[lane]).ok_or_else(|| EngineError::message("For loop offset overflow"))?;
        }
        iteration_loop_0 = iteration_loop_0.checked_add(1_i64).ok_or_else(|| EngineError::message("For loop iteration overflow"))?;
        let next_iteration_mask_loop_0 = loop_offset_loop_0.to_mask(|lane, value| live_mask_loop_0.contains(lane) && *value < index_0[lane]);
        v2::control::for_exit(warp, v2::SiteId::new(4_u64), iteration_loop_0, v2::LaneMask::from_bits((next_iteration_mask_loop_0).bits())).await?;
    }
}
ctx.set_active_mask(parent_mask_loop_0);
)";

constexpr std::string_view kUnitVaryingStep = R"(let parent_mask_loop_0 = ctx.active_mask();
if !parent_mask_loop_0.is_empty() {
    let index_0 = frontend_expr::i32::cast::i64(&nv);
    let mut live_mask_loop_0 = parent_mask_loop_0;
    let invalid_step_loop_0 = index_0.to_mask(|lane, value| parent_mask_loop_0.contains(lane) && *value <= 0_i64);
    if !invalid_step_loop_0.is_empty() {
        return Err(EngineError::message(format!("For step must be positive; failed lanes={:?}", invalid_step_loop_0.iter().collect::<Vec<_>>() )));
    }
    ctx.set_active_mask(live_mask_loop_0);
    v2::control::for_enter(warp, v2::SiteId::new(5_u64), 0_i64)?;
    let loop_var_loop_0: i32 = ((0_i32) as i64) as i32;
    ctx.set_active_mask(WarpMask::EMPTY);
    v2::control::for_exit(warp, v2::SiteId::new(5_u64), 1_i64, v2::LaneMask::from_bits((WarpMask::EMPTY).bits())).await?;
}
ctx.set_active_mask(parent_mask_loop_0);
)";

constexpr std::string_view kZero = R"(let parent_mask_loop_0 = ctx.active_mask();
if !parent_mask_loop_0.is_empty() {
}
ctx.set_active_mask(parent_mask_loop_0);
)";

TEST_F(Loops, ForShapesFollowTheBounds) {
  // A body the emitter cannot lower: only a loop that never lowers its
  // body gets past it.
  Any unlowerable = tvm_test::Evaluate(OpCall("vura.cuda.wgmma_noop_barrier", {}));
  struct Case {
    std::string name;
    Any loop;
    std::vector<std::pair<Any, RustValue>> bound;
    std::string expected;  // the whole text, or the failure
  };
  const Case cases[] = {
      {"extent 0", For(i_, I32(0), I32(0), unlowerable), {}, std::string(kZero)},
      {"extent 4, step 2", For(i_, I32(0), I32(4), Continue(), I32(2)), {}, std::string(kUniformFour)},
      {"varying extent", For(i_, I32(0), n_, Continue()), {{n_, Varying("nv", "i32")}}, std::string(kVaryingExtent)},
      {"extent 1, varying step", For(i_, I32(0), I32(1), Continue(), n_), {{n_, Varying("nv", "i32")}},
       std::string(kUnitVaryingStep)},
      {"float variable, checked before the shape",
       For(tvm_test::Var("f", "float32"), I32(0), I32(0), Continue()), {},
       "Unsupported: For loop variable dtype float32 is not a supported integer"},
      {"body failure", For(i_, I32(0), I32(4), unlowerable), {},
       "Unsupported: vura.cuda.wgmma_noop_barrier is unsupported: WGMMA is not supported by the SM100 TalVex target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitted out = Lower(c.loop, {n_}, c.bound);
    EXPECT_EQ(out.status == "ok" ? Text(out.lines) : out.status, c.expected);
  }
}

TEST_F(Loops, ForEdgeCases) {
  // A negative immediate extent takes the uniform shape and runs nothing.
  Emitted negative = Lower(For(i_, I32(0), I32(-3), Continue()));
  ASSERT_EQ(negative.status, "ok");
  EXPECT_EQ(negative.lines[3], "    if ((-3_i32) as i64) > 0_i64 && (1_i64) <= 0_i64 {");
  EXPECT_EQ(negative.lines[8], "    while loop_offset_loop_0 < ((-3_i32) as i64) {");
  // Extent 1 with uniform bounds writes no loop at all.
  Emitted unit = Lower(For(i_, I32(0), I32(1), Continue()));
  ASSERT_EQ(unit.status, "ok");
  for (const std::string& line : unit.lines) {
    EXPECT_FALSE(line.find("while ") != std::string::npos || line.find("loop {") != std::string::npos) << line;
  }
  EXPECT_EQ(unit.lines[7], "    v2::control::for_enter(warp, v2::SiteId::new(4_u64), 0_i64)?;");
  // An outer binding of the loop variable is back after the loop; a
  // variable without one is unbound again; two loops never share a name.
  Any twice = frontend_test::Seq({For(i_, I32(0), I32(4), Continue()), For(n_, I32(0), I32(4), Continue())});
  Emitted both = Lower(twice, {n_}, {{i_, Uniform("outer", "i32")}});
  ASSERT_EQ(both.status, "ok");
  EXPECT_EQ(both.lines[21], "let parent_mask_loop_1 = ctx.active_mask();");
  ASSERT_TRUE(last_->lookup_variable(Obj(i_)));
  EXPECT_EQ(last_->lookup_variable(Obj(i_))->code, "outer");
  EXPECT_FALSE(last_->saved_binding(Obj(n_)) && last_->saved_binding(Obj(n_))->code.starts_with("loop_var"));
  EXPECT_TRUE(last_->loop_names.empty());
  EXPECT_EQ(last_->loop_depth, 0u);
}

constexpr std::string_view kUniformWhile = R"(let parent_mask_while_0 = ctx.active_mask();
let mut live_mask_while_0 = parent_mask_while_0;
let mut iterations_while_0: usize = 0;
loop {
    if live_mask_while_0.is_empty() { break; }
    ctx.set_active_mask(live_mask_while_0);
    if !(c) {
    v2::control::while_enter(warp, v2::SiteId::new(4_u64), v2::LaneMask::from_bits((WarpMask::EMPTY).bits())).await?;
        break;
    }
    v2::control::while_enter(warp, v2::SiteId::new(4_u64), v2::LaneMask::from_bits((live_mask_while_0).bits())).await?;
    live_mask_while_0 = live_mask_while_0 - ctx.active_mask();
    ctx.set_active_mask(WarpMask::EMPTY);
    if !ctx.active_mask().is_empty() {
        ctx.set_active_mask(WarpMask::EMPTY);
    }
    iterations_while_0 += 1;
    v2::control::while_exit(warp, v2::SiteId::new(4_u64), v2::LaneMask::from_bits((live_mask_while_0).bits())).await?;
    if live_mask_while_0.is_empty() {
        break;
    }
}
ctx.set_active_mask(parent_mask_while_0);
)";

constexpr std::string_view kVaryingWhile = R"(let parent_mask_while_0 = ctx.active_mask();
let mut live_mask_while_0 = parent_mask_while_0;
let mut iterations_while_0: usize = 0;
loop {
    if live_mask_while_0.is_empty() { break; }
    ctx.set_active_mask(live_mask_while_0);
    let iteration_mask_while_0 = live_mask_while_0 & m;
    if iteration_mask_while_0.is_empty() {
    v2::control::while_enter(warp, v2::SiteId::new(2_u64), v2::LaneMask::from_bits((WarpMask::EMPTY).bits())).await?;
        break;
    }
    live_mask_while_0 = iteration_mask_while_0;
    ctx.set_active_mask(iteration_mask_while_0);
    v2::control::while_enter(warp, v2::SiteId::new(2_u64), v2::LaneMask::from_bits((live_mask_while_0).bits())).await?;
    ctx.set_active_mask(WarpMask::EMPTY);
    iterations_while_0 += 1;
    v2::control::while_exit(warp, v2::SiteId::new(2_u64), v2::LaneMask::from_bits((live_mask_while_0).bits())).await?;
    if live_mask_while_0.is_empty() {
        break;
    }
}
ctx.set_active_mask(parent_mask_while_0);
)";

TEST_F(Loops, WhileLoopsByTheLanesOfTheirCondition) {
  Any b = tvm_test::Var("b", "bool");
  struct Case {
    std::string name;
    Any loop;
    RustValue condition;
    std::string expected;
  };
  const Case cases[] = {
      {"uniform, break then continue", While(b, frontend_test::Seq({Break(), Continue()})), Uniform("c", "bool"),
       std::string(kUniformWhile)},
      {"varying mask", While(b, Continue()), Mask("m"), std::string(kVaryingWhile)},
      {"varying booleans", While(b, Continue()), Varying("v", "bool"),
       "Unsupported: Varying while condition did not lower to WarpMask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitted out = Lower(c.loop, {b}, {{b, c.condition}});
    if (c.expected.starts_with("Unsupported")) {
      EXPECT_EQ(out.status, c.expected);
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    EXPECT_EQ(Text(out.lines), c.expected);
    EXPECT_TRUE(last_->loop_names.empty());
    EXPECT_TRUE(last_->loop_flag_stacks[0].empty() && last_->loop_flag_stacks[1].empty());
  }
}

TEST_F(Loops, ABreakInAVaryingBranchRemovesOnlyThatBranchsLanes) {
  Any b = tvm_test::Var("b", "bool");
  Any branch = tvm_test::Node("vura.IfThenElse", {{"condition", b}, {"then_branch", Break()}});
  Any store = tvm_test::Evaluate(OpCall("vura.cuda.trap_when_assert_failed", {b}));
  Emitted out = Lower(For(i_, I32(0), I32(4), frontend_test::Seq({branch, store})), {b}, {{b, Mask("m")}});
  ASSERT_EQ(out.status, "ok");
  const Lines expected = {
      "        if !then_mask_branch_1.is_empty() {",
      "            ctx = v2_context_out(v2::control::branch_context::<v2::control::Ordinary>("
      "v2_context(parent_context_branch_1), v2_mask(then_mask_branch_1))?);",
      "            live_mask_loop_0 = live_mask_loop_0 - ctx.active_mask();",
      "            ctx.set_active_mask(WarpMask::EMPTY);",
      "            join_mask_branch_1 |= ctx.active_mask();",
      "        }",
      "        ctx = v2_context_out(v2::control::branch_context::<v2::control::Ordinary>("
      "v2_context(parent_context_branch_1), v2_mask(join_mask_branch_1))?);",
      "        if !ctx.active_mask().is_empty() {",
  };
  auto at = std::find(out.lines.begin(), out.lines.end(), expected[0]);
  ASSERT_NE(at, out.lines.end());
  EXPECT_EQ(Lines(at, at + static_cast<ptrdiff_t>(expected.size())), expected);
}

TEST_F(Loops, BreaksInsideCapturesReachTheLiveMaskThroughParameters) {
  Emitter& e = Plain();
  e.loop_names.push_back("live");
  e.loop_flag_stacks[0].push_back(true);
  e.push_split_effects(false);
  e.push_split_effects(false);
  ASSERT_TRUE(e.emit_break().ok());
  EXPECT_EQ(e.written_lines()[0], "    *split_loop_live_mask_1 = *split_loop_live_mask_1 - ctx.active_mask();");
  ASSERT_EQ(e.split_stack[0].arguments.size(), 1u);
  EXPECT_EQ(e.split_stack[0].arguments[0],
            (frontend::emit::SplitArgument{"split_loop_live_mask_0", "&mut WarpMask", "&mut live"}));
  EXPECT_EQ(e.split_stack[1].arguments[0],
            (frontend::emit::SplitArgument{"split_loop_live_mask_1", "&mut WarpMask", "&mut *split_loop_live_mask_0"}));
  // A second break reuses the parameters.
  ASSERT_TRUE(e.emit_break().ok());
  EXPECT_EQ(e.late.counter(), 2);
  // A capture that may not take the live mask cannot become a helper.
  Emitter& f = Plain();
  f.loop_names.push_back("live");
  f.loop_flag_stacks[0].push_back(false);
  f.push_split_effects(false);
  ASSERT_TRUE(f.emit_break().ok());
  EXPECT_EQ(f.written_lines()[0], "    live = live - ctx.active_mask();");
  EXPECT_EQ(f.split_stack[0].failure, "helper would mutate an outer loop live mask");
}

TEST_F(Loops, TransfersAndReturnsThatCannotLower) {
  struct Case {
    std::string name;
    Any stmt;
    bool in_loop;
    std::string failure;
  };
  const Case cases[] = {
      {"break statement", Break(), false, "Unsupported: Break outside a generated loop"},
      {"break call", tvm_test::Evaluate(OpCall("vura.break_loop", {})), false,
       "Unsupported: Break outside a generated loop"},
      {"continue statement", Continue(), false, "Unsupported: Continue outside a generated loop"},
      {"continue call with an argument", tvm_test::Evaluate(OpCall("vura.continue_loop", {I32(1)})), true,
       "Unsupported: vura.continue_loop expects no arguments and a void result, got 1 arguments and result dtype "
       "\"\""},
      {"return 1", Return(I32(1)), false, "Unsupported: device kernels may only contain a successful return 0"},
      {"return in a loop", Return(I32(0)), true,
       "Unsupported: Return from inside a generated loop is not implemented"},
      {"return in a loop body", For(i_, I32(0), I32(4), Return(I32(0))), false,
       "Unsupported: loop-control traversal is not implemented for statement Return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelPlan& plan = Plan(frontend_test::Func({}, c.stmt));
    Emitter& e = Make(plan);
    if (c.in_loop) e.loop_names.push_back("live");
    auto done = e.emit_stmt_inner(c.stmt.as<tvm::vura::Stmt>(), nullptr);
    EXPECT_EQ(FailureText(done), c.failure);
  }
  // Inside a loop the calls lower like the statements.
  Emitter& e = Plain();
  e.loop_names.push_back("live");
  ASSERT_TRUE(e.emit_stmt_inner(tvm_test::Evaluate(OpCall("vura.break_loop", {})).as<tvm::vura::Stmt>(), nullptr)
                  .ok());
  ASSERT_TRUE(
      e.emit_stmt_inner(tvm_test::Evaluate(OpCall("vura.continue_loop", {})).as<tvm::vura::Stmt>(), nullptr).ok());
  EXPECT_EQ(e.written_lines(),
            (Lines{"    live = live - ctx.active_mask();", "    ctx.set_active_mask(WarpMask::EMPTY);",
                   "    ctx.set_active_mask(WarpMask::EMPTY);"}));
}

}  // namespace
}  // namespace loops_test
}  // namespace emit_test
