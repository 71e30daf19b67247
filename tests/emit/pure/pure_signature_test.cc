// Signatures of pure calls: the rendered form, exact matches and the rules
// of address-of, if_then_else and shared-memory address calls.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/pure/pure.h"
#include "host_values.h"

namespace emit_test {
namespace pure_signature_test {
namespace {

namespace pure = frontend::emit::pure;
using frontend_test::FailureText;
using frontend_test::OpCall;

TEST_F(EmitterTest, ExactSignaturesRenderTheCallOnAMismatch) {
  Any call = OpCall("vura.cuda.__activemask", {}, "int32");
  auto sig = pure::signature(call.as<tvm::ir::Expr>());
  ASSERT_TRUE(sig.ok()) << FailureText(sig);
  EXPECT_EQ(sig.value().render(), "vura.cuda.__activemask()->int32");
  // exact gives an empty result on a match and otherwise the expected signature as a failure;
  // check_signature puts the rendered call in front of it. The uint32 asked for here differs from
  // the int32 of the call, so both signatures appear in the message.
  auto failure = pure::check_signature(sig.value(), pure::exact(sig.value(), "uint32", {}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(FailureText(*failure),
            "Unsupported: Call(vura.cuda.__activemask()->int32): expected vura.cuda.__activemask()->uint32");
  EXPECT_FALSE(pure::exact(sig.value(), "int32", {}));
}

// A rule is a function from the call expression to its signature or a refusal, so one table serves
// three rules.
TEST_F(EmitterTest, SignatureRules) {
  Emitter& e = Plain();
  Any b = tvm_test::Var("b", "bool"), i = tvm_test::Var("i", "int32"), h = frontend_test::PointerVar("h");
  Any u = tvm_test::Var("u", "uint64"), f = tvm_test::Var("f", "float32");
  using Rule = std::function<frontend::analyze::Result<pure::CallSignature>(const tvm::ir::Expr&)>;
  // The first two rules need the emitter's context, which the lambdas reach by reference, so e has
  // to outlive them; the shared-address rule looks at the expression alone.
  Rule address = [&](const tvm::ir::Expr& c) { return pure::address_of_signature(e.ctx, c); };
  Rule select = [&](const tvm::ir::Expr& c) { return pure::prim_if_then_else_signature(e.ctx, c); };
  Rule shared = [](const tvm::ir::Expr& c) { return pure::shared_address_signature(c); };
  struct Case {
    Rule rule;
    Any call;
    std::string expected;
  };
  // Each refusal changes one thing in an accepted call: a second operand, an int32 result, an
  // int32 condition, a float32 branch, an int32 address token. The select rule also accepts
  // handles when both branches and the result agree.
  const Case cases[] = {
      {address, OpCall("vura.address_of", {f}, "handle"), "ok"},
      {address, OpCall("vura.address_of", {f, f}, "handle"),
       "Unsupported: Call(vura.address_of(float32, float32)->handle): expected one addressable operand"},
      {address, OpCall("vura.address_of", {f}, "int32"),
       "Unsupported: Call(vura.address_of(float32)->int32): result must be handle or uint64"},
      {select, OpCall("prim.if_then_else", {b, i, i}, "int32"), "ok"},
      {select, OpCall("prim.if_then_else", {i, i, i}, "int32"),
       "Unsupported: Call(prim.if_then_else(int32, int32, int32)->int32): condition must be bool"},
      {select, OpCall("prim.if_then_else", {b, i, f}, "int32"),
       "Unsupported: Call(prim.if_then_else(bool, int32, float32)->int32): branches and result must have the same dtype"},
      {select, OpCall("prim.if_then_else", {b, h, h}, "handle"), "ok"},
      {shared, OpCall("vura.cuda.smem_addr_from_uint64", {u}, "uint32"), "ok"},
      {shared, OpCall("vura.cuda.smem_addr_from_uint64", {i}, "uint32"),
       "Unsupported: Call(vura.cuda.smem_addr_from_uint64(int32)->uint32): source address token must be handle or "
       "uint64"},
  };
  for (const Case& c : cases) {
    // The expected text names the case in a failure, so accepted cases share the trace text ok.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FailureText(c.rule(c.call.as<tvm::ir::Expr>())), c.expected);
  }
}

}  // namespace
}  // namespace pure_signature_test
}  // namespace emit_test
