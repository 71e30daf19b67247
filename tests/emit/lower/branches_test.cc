// Conditional statements: the plain `if` of a lane-uniform condition and
// the branch contexts of a varying one, by their exact generated lines.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace branches_test {
namespace {

using frontend_test::FailureText;
using frontend_test::Obj;
using Lines = std::vector<std::string>;

// A missing else is left out of the node altogether instead of being passed as a none field, so
// the no-else cases build a statement that has only two fields.
Any If(Any condition, Any then_case, Any else_case = Any()) {
  if (else_case.is_none()) {
    return tvm_test::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", then_case}});
  }
  return tvm_test::Node("vura.IfThenElse",
                        {{"condition", condition}, {"then_branch", then_case}, {"else_branch", else_case}});
}

// Serves both the entry of an arm and the join at the end. Both start from the saved parent
// context; only the mask and the kind differ.
std::string Enter(std::string_view context, std::string_view mask, std::string_view kind) {
  return "ctx = v2_context_out(v2::control::branch_context::<v2::control::" + std::string(kind) + ">(v2_context(" +
         std::string(context) + "), v2_mask(" + std::string(mask) + "))?);";
}

// The lines of a varying statement over mask `m` with branch number `b`:
// the then branch breaks the loop "live", the else branch continues it.
Lines VaryingLines(std::string_view m, int b, bool with_else, std::string_view kind, Lines before = {}) {
  // The branch number is passed apart from the mask name because the two can differ: with a
  // varying boolean the condition mask has already taken number 0, so the branch is branch_1.
  const std::string n = "branch_" + std::to_string(b);
  const std::string p = "parent_mask_" + n, c = "parent_context_" + n, t = "then_mask_" + n, e = "else_mask_" + n,
                    j = "join_mask_" + n;
  Lines lines = std::move(before);
  // The join mask collects the lanes that go on after the statement. With an else branch it starts
  // empty and both arms add what is left of their active mask. Without one it starts as the else
  // mask, since those lanes skip the body. Here the then arm clears its active mask after leaving
  // "live", so its `|=` adds nothing.
  for (const std::string& line :
       Lines{"let " + p + " = ctx.active_mask();", "let " + c + " = ctx;", "let " + t + " = " + p + " & " +
             std::string(m) + ";", "let " + e + " = " + p + " - " + std::string(m) + ";",
             "let mut " + j + " = " + (with_else ? "WarpMask::EMPTY" : e) + ";", "if !" + t + ".is_empty() {",
             "    " + Enter(c, t, kind), "    live = live - ctx.active_mask();",
             "    ctx.set_active_mask(WarpMask::EMPTY);", "    " + j + " |= ctx.active_mask();", "}"}) {
    lines.push_back(line);
  }
  if (with_else) {
    // The else arm enters from the saved parent context, not from `ctx`, which the then arm has
    // replaced and emptied by this point.
    for (const std::string& line : Lines{"if !" + e + ".is_empty() {", "    " + Enter(c, e, kind),
                                         "    ctx.set_active_mask(WarpMask::EMPTY);",
                                         "    " + j + " |= ctx.active_mask();", "}"}) {
      lines.push_back(line);
    }
  }
  // The join is Ordinary whatever the kind of the arms, so an elected condition changes only the
  // contexts of the arms.
  lines.push_back(Enter(c, j, "Ordinary"));
  return lines;
}

TEST_F(EmitterTest, ConditionalsByTheLanesOfTheirCondition) {
  Any b = tvm_test::Var("b", "bool");
  Any brk = tvm_test::Node("vura.Break", {});
  Any cont = tvm_test::Node("vura.Continue", {});
  // Differs from the plain mask case only in this flag, so the ElectSync lines are owed to the
  // flag alone.
  RustValue elected = Mask("m");
  elected.elected = true;
  // A uniform condition sends the active lanes one way together, so no masks or contexts are
  // saved. Break and continue still clear the active mask.
  const Lines uniform_both = {"if c {",  "    live = live - ctx.active_mask();", "    ctx.set_active_mask(WarpMask::EMPTY);",
                              "} else {", "    ctx.set_active_mask(WarpMask::EMPTY);", "}"};
  struct Case {
    std::string name;
    RustValue condition;
    bool with_else;
    Lines expected;  // or the failure as the only item
  };
  const Case cases[] = {
      {"uniform bool with else", Uniform("c", "bool"), true, uniform_both},
      {"uniform integer without else", Uniform("k", "i32"), false,
       {"if (k) != 0 {", "    live = live - ctx.active_mask();", "    ctx.set_active_mask(WarpMask::EMPTY);", "}"}},
      {"varying mask without else", Mask("m"), false, VaryingLines("m", 0, false, "Ordinary")},
      {"varying mask with else", Mask("m"), true, VaryingLines("m", 0, true, "Ordinary")},
      {"elected", elected, true, VaryingLines("m", 0, true, "ElectSync")},
      {"varying booleans", Varying("v", "bool"), false,
       VaryingLines("boolean_condition_mask_0", 1, false, "Ordinary",
               {"let boolean_condition_mask_0 = v.to_mask(|_, value| *value) & ctx.active_mask();"})},
      {"varying integers", Varying("w", "i32"), true,
       VaryingLines("integer_condition_mask_0", 1, true, "Ordinary",
               {"let integer_condition_mask_0 = w.to_mask(|_, value| *value != 0) & ctx.active_mask();"})},
      {"float", Uniform("f", "f32"), false, {"Unsupported: If condition must be bool or integer, got f32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(Obj(b), c.condition);
    // Break is refused without an enclosing loop name, as the end of the next test shows.
    e.loop_names.push_back("live");
    Any stmt = c.with_else ? If(b, brk, cont) : If(b, brk);
    auto done = e.emit_stmt_inner(stmt.as<tvm::vura::Stmt>(), nullptr);
    // The refusal has to come before output, so no half-written statement is left behind.
    if (c.expected[0].starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(done), c.expected[0]);
      EXPECT_TRUE(e.written_lines().empty());
      continue;
    }
    ASSERT_TRUE(done.ok()) << FailureText(done);
    Lines lines;
    // Drops only the indentation of the kernel body; the deeper indentation of the arms stays and
    // is compared.
    for (std::string_view line : e.written_lines()) lines.emplace_back(line.substr(4));
    EXPECT_EQ(lines, c.expected);
    // The arms raise the indentation, and it must be back at the body level for the statements
    // that follow.
    EXPECT_EQ(e.indent, 1u);
  }
}

TEST_F(EmitterTest, BranchesKeepTheirBindingsAndNumberInOrder) {
  Any b = tvm_test::Var("b", "bool"), v = tvm_test::Var("v", "int32");
  Emitter& e = Plain();
  e.bind(Obj(b), Mask("m"));
  Any bind = frontend_test::BindStmt(v, frontend_test::I32(1));
  Any twice = frontend_test::Seq({If(b, bind), If(b, bind, bind)});
  auto done = e.emit_stmt_inner(twice.as<tvm::vura::Stmt>(), nullptr);
  ASSERT_TRUE(done.ok()) << FailureText(done);
  // The first statement takes ten lines, 0 to 9: five `let` lines, the `if`, the entry, the `|=`,
  // the closing brace and the join. The constant binding in its body adds none, so the second
  // statement starts at index 10.
  EXPECT_EQ(e.written_lines()[0], "    let parent_mask_branch_0 = ctx.active_mask();");
  EXPECT_EQ(e.written_lines()[10], "    let parent_mask_branch_1 = ctx.active_mask();");
  EXPECT_FALSE(e.lookup_variable(Obj(v)));  // a branch's binding ends with it
  // A failing branch ends the statement with the branch's failure.
  Emitter& f = Plain();
  // No loop name is pushed here, so the Break inside the arm fails, and its message arrives
  // without added text.
  f.bind(Obj(b), Uniform("c", "bool"));
  auto broken = f.emit_stmt_inner(If(b, tvm_test::Node("vura.Break", {})).as<tvm::vura::Stmt>(), nullptr);
  EXPECT_EQ(FailureText(broken), "Unsupported: Break outside a generated loop");
}

}  // namespace
}  // namespace branches_test
}  // namespace emit_test
