// Sequences: which statements may leave the current loop, the guards after
// them inside generated loops and captures, and the scope of a sequence.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace sequences_test {
namespace {

using frontend::schema::HandlerId;
using frontend::schema::HandlerResult;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

Any Break() { return tvm_test::Node("vura.Break", {}); }
Any If(Any condition, Any then_case, Any else_case = Any()) {
  if (else_case.is_none()) {
    return tvm_test::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", then_case}});
  }
  return tvm_test::Node("vura.IfThenElse",
                        {{"condition", condition}, {"then_branch", then_case}, {"else_branch", else_case}});
}
Any Continue() { return tvm_test::Evaluate(OpCall("vura.continue_loop", {})); }

HandlerResult EmptyActive(Emitter& e, const frontend::decode::Decoded&) {
  e.emit_line("ctx.set_active_mask(WarpMask::EMPTY);");
  return std::optional<RustValue>();
}

class Sequences : public EmitterTest {
 protected:
  Any Trap() { return tvm_test::Evaluate(OpCall("vura.cuda.trap_when_assert_failed", {b_})); }

  Any b_ = tvm_test::Var("b", "bool");
  Any x_ = tvm_test::Var("x", "float32");
  HandlerOverride continue_{HandlerId::control_continue_loop, &EmptyActive};
};

TEST_F(Sequences, WhichStatementsLeaveTheCurrentLoop) {
  Any i = tvm_test::Var("i", "int32");
  struct Case {
    std::string name;
    Any stmt;
    std::string answer;
  };
  const Case cases[] = {
      {"break", Break(), "true"},
      {"continue call", Continue(), "true"},
      {"other call", tvm_test::Evaluate(OpCall("vura.exp", {x_}, "float32")), "false"},
      {"integer", frontend_test::Nop(), "false"},
      {"in a sequence", frontend_test::Seq({frontend_test::Nop(), Continue()}), "true"},
      {"in an else case", If(b_, frontend_test::Nop(), Break()), "true"},
      {"if without one", If(b_, frontend_test::Nop()), "false"},
      {"in a nested loop", frontend_test::Loop(i, frontend_test::I32(4), Break()), "false"},
      {"return", tvm_test::Node("vura.Return", {{"value", frontend_test::I32(0)}}),
       "Unsupported: loop-control traversal is not implemented for statement Return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    auto answer = e.contains_current_loop_transfer(c.stmt.as<tvm::vura::Stmt>());
    EXPECT_EQ(answer.ok() ? (answer.value() ? "true" : "false") : FailureText(answer), c.answer);
  }
}

TEST_F(Sequences, ItemsAfterATransferRunOnlyWhileLanesRemain) {
  const Lines trap = {"if !(c) {", "    return Err(EngineError::message(\"GPU assertion condition failed\"));", "}"};
  auto indented = [](const Lines& lines, std::string_view by) {
    Lines out;
    for (const std::string& line : lines) out.push_back(std::string(by) + line);
    return out;
  };
  Lines guarded = trap;
  guarded.push_back("ctx.set_active_mask(WarpMask::EMPTY);");
  guarded.push_back("if !ctx.active_mask().is_empty() {");
  for (const std::string& line : indented(trap, "    ")) guarded.push_back(line);
  guarded.push_back("    ctx.set_active_mask(WarpMask::EMPTY);");
  guarded.push_back("    if !ctx.active_mask().is_empty() {");
  for (const std::string& line : indented(trap, "        ")) guarded.push_back(line);
  guarded.push_back("    }");
  guarded.push_back("}");
  Lines plain = trap;
  plain.push_back("ctx.set_active_mask(WarpMask::EMPTY);");
  for (int k = 0; k < 2; ++k) {
    for (const std::string& line : trap) plain.push_back(line);
    if (k == 0) plain.push_back("ctx.set_active_mask(WarpMask::EMPTY);");
  }
  struct Case {
    std::string name;
    uint64_t nesting_depth;
    uint64_t async_level;
    bool in_loop;
    Lines expected;
  };
  const Case cases[] = {
      {"inside a generated loop", 1, 0, true, guarded},
      {"inside a capture", 1, 1, false, guarded},
      {"nested, outside loops", 1, 0, false, plain},
      {"the kernel's top level", 0, 0, false, plain},
  };
  Any v = tvm_test::Var("v", "int32");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(Obj(b_), Uniform("c", "bool"));
    e.place = frontend::emit::LoweringPlace::at(c.async_level, c.nesting_depth);
    if (c.in_loop) e.loop_names.push_back("live_0");
    Any seq = frontend_test::Seq({frontend_test::BindStmt(v, frontend_test::I32(1)), Trap(), Continue(), Trap(),
                                  Continue(), Trap()});
    auto done = e.emit_stmt_inner(seq.as<tvm::vura::Stmt>(), nullptr);
    ASSERT_TRUE(done.ok()) << FailureText(done);
    EXPECT_EQ(indented(c.expected, "    "), e.written_lines());
    EXPECT_EQ(e.indent, 1u);
    EXPECT_FALSE(e.lookup_variable(Obj(v)));  // the sequence's binding ends with it
  }
}

}  // namespace
}  // namespace sequences_test
}  // namespace emit_test
