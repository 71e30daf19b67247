// Diagnostic collection over kernels whose lowering fails at chosen calls:
// the registry handlers of six operations are replaced for the tests, so
// that "vura.exp" lowers its operands, "vura.fabs" is refused, "vura.popcount"
// is refused with the loops it sees, "vura.rsqrt" asks for its site number,
// "vura.log1p" records findings of its own and "prim.log2" is not modeled.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/diagnostics.h"
#include "host_values.h"

namespace emit_test {
namespace diagnostics_test {
namespace {

using frontend::analyze::Failure;
using frontend::schema::HandlerId;
using frontend::schema::HandlerResult;
using frontend_test::Func;
using frontend_test::Obj;
using frontend_test::OpCall;
using frontend_test::Seq;
using Texts = std::vector<std::string>;

// Operands are lowered in order and the first failure is returned unchanged, before the probe line
// is written. A refused operand therefore keeps its own message, which the nested-call test relies
// on.
HandlerResult Probe(Emitter& e, const frontend::decode::Decoded& call) {
  std::string operands;
  for (const tvm::ir::Expr& arg : call.args) {
    auto value = e.emit_expr(arg);
    if (!value.ok()) return std::move(value).failure();
    operands += value.value().code;
  }
  std::string name = e.temp("probe");
  e.emit_line("let " + name + " = probe(" + operands + ");");
  return std::optional<RustValue>(Uniform(name, "f32"));
}

// The message is built from the call's op name, so for "vura.fabs" it equals kRefused.
HandlerResult Refuse(Emitter&, const frontend::decode::Decoded& call) {
  return Failure::unsupported("refused " + call.op_name);
}

// Puts the emitter's loop state into the failure message, the one place a test can read it during
// a collection. Loop names are joined without a separator: one open loop gives "loops=" followed
// by its name and "depth=1", none gives "loops= depth=0".
HandlerResult ReportLoops(Emitter& e, const frontend::decode::Decoded&) {
  std::string loops;
  for (const std::string& name : e.loop_names.items()) loops += name;
  return Failure::unsupported("loops=" + loops + " depth=" + std::to_string(e.loop_depth));
}

// Asks for the call's engine site number, as every engine call text does.
HandlerResult SiteOf(Emitter& e, const frontend::decode::Decoded& call) {
  // The lookup fails for a call that is not among the plan's nodes, and that failure is handed on
  // as it is.
  auto site = e.static_op_id(call.call);
  if (!site.ok()) return std::move(site).failure();
  return std::optional<RustValue>(Uniform("site_" + std::to_string(site.value()), "f32"));
}

// Records its operand's finding and one without position, twice each.
HandlerResult RecordTwice(Emitter& e, const frontend::decode::Decoded& call) {
  // The second round repeats both findings, so a result with one of each shows that repeats are
  // dropped.
  for (int i = 0; i < 2; ++i) {
    e.record_unsupported(call.args[0], "Cast(float32->float8_e5m2)");
    // A new variable is made in each round, so the two findings share their text but not their
    // node. Neither variable is in the plan, hence no op id.
    e.record_unsupported(tvm_test::Var("unplaced", "int32").as<tvm_ffi::ObjectRef>(), "unplaced");
  }
  // Ends the lowering of the call without a message of its own; the findings are those recorded
  // above.
  return Failure::recorded();
}

HandlerResult NotModeled(Emitter&, const frontend::decode::Decoded&) {
  // Another kind of failure than unsupported: it makes the whole collection fail instead of
  // becoming one of its texts.
  return Failure::unmodeled("call:prim.log2", "prim.log2 is not modeled");
}

class Collect : public EmitterTest {
 protected:
  // A failed collection gives the text "failed", so the caller's comparison reports a mismatch
  // rather than reading a value that is not there.
  Texts Run(const KernelPlan& plan) {
    auto texts = frontend::emit::diagnostics::collect(ctx_, plan);
    EXPECT_TRUE(texts.ok()) << frontend_test::FailureText(texts);
    return texts.ok() ? texts.value() : Texts{"failed"};
  }
  // Builds the text expected for a finding that has a position: "op#", the node's op id, a colon
  // and the message. The node must still be in plan.nodes when this is called.
  static std::string At(const KernelPlan& plan, const Any& node, std::string_view message) {
    return "op#" + std::to_string(OpId(plan, node)) + ":" + std::string(message);
  }

  Any x_ = tvm_test::Var("x", "float32");
  // gtest builds a new fixture for each test, so the overrides are in place before the test's body
  // makes its plan or emitter.
  HandlerOverride probe_{HandlerId::pure_exp, &Probe};
  HandlerOverride refuse_{HandlerId::pure_fabs, &Refuse};
  HandlerOverride loops_{HandlerId::pure_popcount, &ReportLoops};
  HandlerOverride unmodeled_{HandlerId::pure_log2, &NotModeled};
  HandlerOverride site_{HandlerId::pure_rsqrt, &SiteOf};
  HandlerOverride twice_{HandlerId::pure_log1p, &RecordTwice};
};

constexpr std::string_view kRefused = "refused vura.fabs";

TEST_F(Collect, AKernelThatLowersHasNoFindings) {
  EXPECT_EQ(Run(Plan(Func({x_}, tvm_test::Evaluate(OpCall("vura.exp", {x_}, "float32"))))), Texts{});
}

TEST_F(Collect, EachUnsupportedCallOnceAtItsOwnOpId) {
  // Equal in content but separate objects, so the two calls have separate op ids and give two
  // findings with the same message.
  Any shared = OpCall("vura.fabs", {x_}, "float32");
  Any inner = OpCall("vura.fabs", {x_}, "float32");
  Any outer = OpCall("vura.exp", {inner}, "float32");
  // The same object stands in two statements: its handler can refuse it twice, but op id and
  // message agree, so one text remains.
  Any body = Seq({tvm_test::Evaluate(shared), tvm_test::Evaluate(outer), tvm_test::Evaluate(shared)});
  KernelPlan& plan = Plan(Func({x_}, body));
  // The statement around a refused call adds nothing; the call reached
  // twice is listed once.
  EXPECT_EQ(Run(plan), (Texts{At(plan, shared, kRefused), At(plan, inner, kRefused)}));
}

TEST_F(Collect, UsesOfAVariableWhoseDefinitionFailedAreNoFindings) {
  Any v = tvm_test::Var("v", "float32"), w = tvm_test::Var("w", "float32");
  // The refusal of this value is the finding for v; the later use of v adds none. Since w has no
  // definition at all, its use is reported as unbound.
  Any value = OpCall("vura.fabs", {x_}, "float32");
  Any bind = frontend_test::BindStmt(v, value);
  Any use_v = OpCall("vura.exp", {v}, "float32");
  Any use_w = OpCall("vura.exp", {w}, "float32");
  Any body = Seq({bind, tvm_test::Evaluate(use_v), tvm_test::Evaluate(use_w)});
  KernelPlan& plan = Plan(Func({x_}, body));
  EXPECT_EQ(Run(plan), (Texts{At(plan, value, kRefused),
                              At(plan, use_w, "Unbound VURa variable in Rust codegen: w")}));
}

TEST_F(Collect, ALoopThatFailsIsWalkedWithItsVariableUnavailable) {
  Any i = tvm_test::Var("i", "float32");  // refused as a loop variable
  // One call object is placed inside the loop and again after it. Its handler sees a different
  // loop state each time, which gives two messages for one op id.
  Any report = OpCall("vura.popcount", {x_}, "int32");
  // Uses the loop variable while the refused loop's body is walked. It adds no finding, whereas
  // the same use after the loop is reported as unbound.
  Any inside = OpCall("vura.exp", {i}, "float32");
  Any after = OpCall("vura.exp", {i}, "float32");
  Any loop = frontend_test::Loop(i, frontend_test::I32(4),
                                 Seq({tvm_test::Evaluate(report), tvm_test::Evaluate(inside)}));
  Any body = Seq({loop, tvm_test::Evaluate(report), tvm_test::Evaluate(after)});
  KernelPlan& plan = Plan(Func({x_}, body));
  // One op id, two messages, in the order found.
  EXPECT_EQ(Run(plan), (Texts{At(plan, report, "loops=diagnostic_loop_live depth=1"),
                              At(plan, report, "loops= depth=0"),
                              At(plan, loop, "For loop variable dtype float32 is not a supported integer"),
                              At(plan, after, "Unbound VURa variable in Rust codegen: i")}));
}

TEST_F(Collect, ANodeWithoutOpIdIsListedFirstByItsMessage) {
  Any first = OpCall("vura.fabs", {x_}, "float32");
  Any hidden = OpCall("vura.fabs", {x_}, "float32");
  Any body = Seq({tvm_test::Evaluate(first), tvm_test::Evaluate(hidden)});
  KernelPlan& plan = Plan(Func({x_}, body));
  std::vector<Any> kept;
  for (const tvm_ffi::AnyView node : plan.nodes) {
    // Compares addresses, because the two calls have the same content. The hidden call stays in
    // the kernel's body and is still lowered, but no longer has a position in the plan.
    if (node.object() != Obj(hidden).get()) kept.emplace_back(node);
  }
  plan.nodes = tvm_ffi::Array::from(std::move(kept));
  // The hidden call is evaluated second, but its text has no "op#" prefix and comes first.
  EXPECT_EQ(Run(plan), (Texts{std::string(kRefused), At(plan, first, kRefused)}));
}

TEST_F(Collect, ANodeWithoutSiteNumberIsAFindingWithoutPosition) {
  Any sited = OpCall("vura.rsqrt", {x_}, "float32");
  // Both calls ask for their site number. The first finds it and lowers without a finding; this
  // one is taken out of the plan's nodes below, so its handler returns the lookup's failure, which
  // is listed without an "op#" prefix.
  Any unsited = OpCall("vura.rsqrt", {x_}, "float32");
  Any body = Seq({tvm_test::Evaluate(sited), tvm_test::Evaluate(unsited)});
  KernelPlan& plan = Plan(Func({x_}, body));
  std::vector<Any> kept;
  for (const tvm_ffi::AnyView node : plan.nodes) {
    if (node.object() != Obj(unsited).get()) kept.emplace_back(node);
  }
  plan.nodes = tvm_ffi::Array::from(std::move(kept));
  EXPECT_EQ(Run(plan),
            (Texts{"generated Rust provenance could not resolve an exact serialized VURa source entry for Call"}));
}

TEST_F(Collect, TheDriverAppendsEachTextOnceAfterTheAnalysisReasons) {
  // The handler of the outer call reports against its operand, so the finding carries the op id of
  // this cast and not that of the call.
  Any cast = frontend_test::CastTo("float8_e5m2", x_);
  Any body = tvm_test::Evaluate(OpCall("vura.log1p", {cast}, "float32"));
  KernelPlan& plan = Plan(Func({x_}, body));
  const std::string reason = At(plan, cast, "Cast(float32->float8_e5m2)");
  EXPECT_EQ(Run(plan), (Texts{"unplaced", reason}));
  // The analysis listed the cast already; the driver adds what is new.
  EXPECT_EQ(plan.facts["unsupported"], nlohmann::json({reason, "unplaced"}));
  EXPECT_FALSE(plan.supported);
}

TEST_F(Collect, AFailureThatIsNotUnsupportedEndsTheCollectionWithItsSpan) {
  Any span = tvm_test::Node("ir.Span", {{"source_name", tvm_test::Node("ir.SourceName", {{"name", Any("k.py")}})},
                                        {"line", Any(int64_t{7})}, {"column", Any(int64_t{1})},
                                        {"end_line", Any(int64_t{7})}, {"end_column", Any(int64_t{20})}});
  Any statement = tvm_test::Node("vura.Evaluate", {{"value", OpCall("prim.log2", {x_}, "float32")}, {"span", span}});
  // The refused call comes first and does not stop the walk. The unmodeled one after it does, and
  // the result is then the failure, without the earlier finding.
  Any func = Func({x_}, Seq({tvm_test::Evaluate(OpCall("vura.fabs", {x_}, "float32")), statement}));
  // With its memory planned, the kernel driver runs the collection itself,
  // and the failure ends the kernel's analysis.
  auto texts = frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>());
  ASSERT_EQ(frontend_test::FailureText(texts), "Unmodeled call:prim.log2: prim.log2 is not modeled");
  const auto* unmodeled = texts.failure().get_if<Failure::Unmodeled>();
  ASSERT_TRUE(unmodeled->span);
  EXPECT_EQ((*unmodeled->span)["line"], 7);
}

TEST_F(Collect, AnEmitterThatCannotBeBuiltGivesItsMessages) {
  KernelPlan& plan = Plan(Func({x_}, frontend_test::Nop()));
  // The first member is a summary, the second a list of messages. A list with entries is returned
  // in its order and the summary is left out; with an empty list, the summary is the one text.
  plan.memory_failure = {"buffer:A:too large", {"buffer:A:first", "buffer:B:second"}};
  EXPECT_EQ(Run(plan), (Texts{"buffer:A:first", "buffer:B:second"}));
  plan.memory_failure = {"buffer:A:too large", {}};
  EXPECT_EQ(Run(plan), Texts{"buffer:A:too large"});
  // Without a memory plan and without a reason for it, nothing can be said.
  plan.memory_failure.reset();
  plan.memory.reset();
  EXPECT_EQ(frontend_test::FailureText(frontend::emit::diagnostics::collect(ctx_, plan)),
            "NotCovered: kernel analysis has no memory plan");
}

}  // namespace
}  // namespace diagnostics_test
}  // namespace emit_test
