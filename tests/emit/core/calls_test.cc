// Call dispatch through the operation registry: rejected, unregistered and
// not-yet-lowered rows, the trap assertion, statement calls used as values,
// the call stack, engine sites of expressions and pointer operands.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/decode/decoded.h"
#include "host_values.h"

namespace emit_test {
namespace calls_test {
namespace {

using frontend::schema::HandlerId;
using frontend::schema::HandlerResult;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

// The lines an evaluated `call` writes in a fresh emitter, or its failure.
struct Evaluated {
  // Either "ok" or the failure text. The lines are kept in both cases, so a test can check that a
  // refused call wrote nothing.
  std::string status;
  Lines lines;
};

// Evaluate sends a call down the statement path and collects what it wrote; tests about values,
// sites or pointers use the emitter directly.
class Dispatch : public EmitterTest {
 protected:
  Evaluated Evaluate(const Any& call, const std::vector<std::pair<Any, RustValue>>& bound = {}) {
    // A new emitter for each call, so numbered names in the expected lines start at 0 again.
    Emitter& e = Plain();
    // Operands are bound before lowering, under the same variable object that the call holds.
    for (const auto& [var, value] : bound) e.bind(Obj(var), value);
    auto done = e.emit_stmt_inner(tvm_test::Evaluate(call).as<tvm::vura::Stmt>(), nullptr);
    Lines lines;
    for (std::string_view line : e.written_lines()) lines.emplace_back(line.substr(4));
    return {FailureText(done), lines};
  }

  // Shared by calls and bindings: building a second variable with the same name would give a
  // different object.
  Any b_ = tvm_test::Var("b", "bool");
  Any x_ = tvm_test::Var("x", "float32");
};

// Three separate refusals: a registered row the target rejects, a name without a row, and a known
// row called with the wrong arguments. Each must be reported before a line is written.
TEST_F(Dispatch, RowsThatCannotLowerSayWhy) {
  struct Case {
    std::string name;
    Any call;
    std::string failure;
  };
  const Case cases[] = {
      {"architecture rejection", OpCall("vura.cuda.wgmma_noop_barrier", {}),
       "Unsupported: vura.cuda.wgmma_noop_barrier is unsupported: WGMMA is not supported by the SM100 TalVex "
       "target"},
      {"unregistered, as the host spells it", OpCall("testhost.read_state", {tvm_test::IntImm("int32", 1), x_}, "int8"),
       "Unsupported: Call(testhost.read_state(int32, float32)->int8): unregistered raw call (no TalVex classifier "
       "registration)"},
      {"a destination-passing call without its pointers", OpCall("vura.cuda.float22half2", {}),
       "Unsupported: Call(vura.cuda.float22half2): expected args [\"handle\", \"handle\"], got []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluated out = Evaluate(c.call);
    EXPECT_EQ(out.status, c.failure);
    EXPECT_EQ(out.lines, Lines{});
  }
}

TEST_F(Dispatch, TrapAssertion) {
  // The four leading spaces are nesting inside the if, left over after the base indentation has
  // been cut.
  const std::string uniform_failed = "    return Err(EngineError::message(\"GPU assertion condition failed\"));";
  // The name trap_failed_0 is part of this text, so it holds only for the first such name in an
  // emitter.
  const std::string varying_failed =
      "    return Err(EngineError::message(format!(\"GPU assertion condition failed; lanes={:?}\", "
      "trap_failed_0.iter().collect::<Vec<_>>() )));";
  struct Case {
    std::string name;
    std::vector<Any> args;
    std::string result_dtype;
    RustValue condition;
    Evaluated expected;
  };
  // A uniform condition needs one plain test. A varying one first finds the active lanes whose
  // condition is false: with lanes 0, 1 and 2 active and the condition true in 0 and 2, lane 1
  // remains and is listed in the error. Inactive lanes cannot trap. In the refusals a void result
  // is printed as an empty dtype.
  const Case cases[] = {
      {"uniform", {b_}, "void", Uniform("c", "bool"), {"ok", {"if !(c) {", uniform_failed, "}"}}},
      {"varying mask", {b_}, "void", Mask("m"),
       {"ok", {"let trap_failed_0 = ctx.active_mask() - m;", "if !trap_failed_0.is_empty() {", varying_failed, "}"}}},
      {"varying booleans become a mask", {b_}, "void", Varying("v", "bool"),
       {"ok",
        {"let mask_0 = WarpMask::from_predicate(|lane| (v)[lane]);", "let trap_failed_0 = ctx.active_mask() - mask_0;",
         "if !trap_failed_0.is_empty() {", varying_failed, "}"}}},
      {"a result", {b_}, "int32", Uniform("c", "bool"),
       {"Unsupported: vura.cuda.trap_when_assert_failed expects one scalar argument and a void result, got "
        "arguments [\"bool\"] and result dtype \"int32\"",
        {}}},
      {"two arguments", {b_, b_}, "void", Uniform("c", "bool"),
       {"Unsupported: vura.cuda.trap_when_assert_failed expects one scalar argument and a void result, got "
        "arguments [\"bool\", \"bool\"] and result dtype \"\"",
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One binding of b_ serves both operands in the two-argument case, so the refusal there comes
    // from the count and not from an unbound name.
    Evaluated out = Evaluate(OpCall("vura.cuda.trap_when_assert_failed", c.args, c.result_dtype), {{b_, c.condition}});
    EXPECT_EQ(out.status, c.expected.status);
    EXPECT_EQ(out.lines, c.expected.lines);
  }
}

// Ignores the call and answers with a fixed pointer value, so the test shows what evaluation does
// with a result and not how vura.exp is lowered.
HandlerResult PointerValue(Emitter&, const frontend::decode::Decoded&) {
  return std::optional<RustValue>(Uniform("ptr", "PhysicalPtr"));
}

TEST_F(Dispatch, EvaluatedExpressions) {
  // A named local, so the override stays in force for every case; a temporary would end with its
  // own statement.
  HandlerOverride pointer(HandlerId::pure_exp, &PointerValue);
  Any exp = OpCall("vura.exp", {x_}, "float32");
  struct Case {
    std::string name;
    Any value;
    Evaluated expected;
  };
  // Dropping a plain integer or sum loses nothing, so no code is written. A call at the top is
  // bound by reference and then discarded, while a call buried in a sum is refused because
  // skipping the sum would skip the call too.
  const Case cases[] = {
      {"integer", tvm_test::IntImm("int32", 0), {"ok", {}}},
      {"arithmetic without calls", frontend_test::Bin("Add", x_, x_), {"ok", {}}},
      {"a value is bound and dropped", exp, {"ok", {"let evaluate_0 = &(ptr);", "let _ = evaluate_0;"}}},
      {"a call inside other arithmetic would be lost", frontend_test::Bin("Add", exp, x_),
       {"Unsupported: Evaluate of an expression that is not a call but contains one is not lowered", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluated out = Evaluate(c.value, {{x_, Uniform("x", "f32")}});
    EXPECT_EQ(out.status, c.expected.status);
    EXPECT_EQ(out.lines, c.expected.lines);
  }
}

// Fails while the call is still on the stack and reports the depth it sees, which proves that the
// push took place before the failure.
HandlerResult FailInside(Emitter& e, const frontend::decode::Decoded& call) {
  return e.with_call_expr(call.expr, [](Emitter& inner) -> HandlerResult {
    return frontend::analyze::Failure::unsupported("depth " + std::to_string(inner.call_stack.size()));
  });
}

TEST_F(Dispatch, AFailingHandlerLeavesTheCallStackAsItWas) {
  HandlerOverride fail(HandlerId::pure_exp, &FailInside);
  Emitter& e = Plain();
  // An entry is already present, so the check can tell a restored stack from an emptied one: depth
  // 2 inside the handler, then 1 again and not 0.
  e.call_stack.push_back(x_.as<tvm::ir::Expr>());
  auto value = e.emit_expr(OpCall("vura.exp", {x_}, "float32").as<tvm::ir::Expr>());
  EXPECT_EQ(FailureText(value), "Unsupported: depth 2");
  EXPECT_EQ(e.call_stack.size(), 1u);
}

TEST_F(Dispatch, AStatementCallIsNoValue) {
  Emitter& e = Plain();
  // The operand is bound, so the refusal can only come from using a statement where a value is
  // needed.
  e.bind(Obj(b_), Uniform("c", "bool"));
  Any call = OpCall("vura.cuda.trap_when_assert_failed", {b_});
  auto value = e.emit_expr(call.as<tvm::ir::Expr>());
  EXPECT_EQ(FailureText(value),
            "Unsupported: vura.cuda.trap_when_assert_failed is a statement and cannot be used as an expression");
}

TEST_F(Dispatch, ExpressionSites) {
  Any call = OpCall("vura.exp", {x_}, "float32");
  KernelPlan& plan = Plan(frontend_test::Func({x_}, tvm_test::Evaluate(call)));
  Emitter& e = Make(plan);
  // A call found in the kernel's source takes its site number from its op id in the plan and uses
  // up no late number, so the counter is still 0 afterwards.
  EXPECT_EQ(e.expr_site(Obj(call)), "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)");
  EXPECT_EQ(e.late.counter(), 0);
  // A node the kernel's source does not hold gets a number no op id can
  // have, and the next control name skips it.
  EXPECT_EQ(e.expr_site(Obj(tvm_test::Var("y", "int32"))), "v2::SiteId::new(9223372036854775808_u64)");
  // Late sites count up from 2 to the power 63: y took offset 0 and z takes 1. Control names draw
  // on the same counter, so the next one is n_2 instead of n_0.
  EXPECT_EQ(e.expr_site(Obj(tvm_test::Var("z", "int32"))), "v2::SiteId::new(9223372036854775809_u64)");
  EXPECT_EQ(e.control_name("n"), "n_2");
}

TEST_F(Dispatch, PointerOperands) {
  Emitter& e = Plain();
  Any p = frontend_test::PointerVar("p", "uint64");
  Any n = tvm_test::Var("n", "uint32");
  // A value that is already a PhysicalPtr passes through unchanged, whereas a u32 has to be looked
  // up among shared buffers.
  e.bind(Obj(p), Uniform("ptr", "PhysicalPtr"));
  e.bind(Obj(n), Uniform("raw", "u32"));
  auto pointer = e.pointer(p.as<tvm::ir::Expr>(), "copy_async mbarrier");
  // Fatal, because reading value() from a failed result below would make no sense.
  ASSERT_TRUE(pointer.ok()) << FailureText(pointer);
  EXPECT_EQ(pointer.value().code, "ptr");
  // A raw shared address is resolved against the kernel's shared buffers,
  // of which this kernel has none.
  EXPECT_EQ(FailureText(e.pointer(n.as<tvm::ir::Expr>(), "copy_async mbarrier")),
            "Unsupported: raw shared address requires a declared physical shared-memory view");
}

}  // namespace
}  // namespace calls_test
}  // namespace emit_test
