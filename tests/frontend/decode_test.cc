// PTX payload decoding through the test host's decoder, the decoded form's
// accessors, the per-module decode cache and call decoding against the
// operation registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "decode_values.h"
#include "ffi/array.h"
#include "frontend/decode/cache.h"
#include "frontend/decode/decoded.h"
#include "frontend/decode/ptx.h"
#include "frontend/registry.h"
#include "host_values.h"

namespace decode_test {
namespace {

using frontend::decode::Cache;
using frontend::decode::Decoded;
using frontend::decode::DecodedPtx;
using frontend::decode::PtxDecode;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using tvm_ffi::Any;
namespace decode = frontend::decode;

constexpr const char* kBarSync = "vura.ptx.bar_sync";

tvm::ir::Call CallOf(const Any& call) { return call.as<tvm::ir::Call>(); }

// A bar_sync call of two uint32 variables: any payload may name them.
Any TwoArgumentCall() {
  // Two arguments make 0 and 1 the valid argument indices in a payload, which is why a lane value
  // of 2 is refused as out of range.
  return OpCall(kBarSync, {tvm_test::Var("a", "uint32"), tvm_test::Var("b", "uint32")});
}

// A payload around `operands` and extra members.
std::string Payload(const std::string& operands, const std::string& extra = "") {
  // Both parameters are spliced in as raw JSON text and nothing checks them, so cases can build
  // malformed payloads. A non-empty extra has to begin with its own comma.
  return R"({"op_name":"vura.ptx.bar_sync","preserve_dst":false,"result_type":"void","operands":)" +
         operands + extra + "}";
}

// Decodes one call while the decoder's answer for bar_sync is replaced by the given payload, then
// flattens the three outcomes to text: a failed result, a payload that reports an error ("Failed
// ..."), or "ok". The replacement ends with the scope of the override.
std::string DecodeText(std::string_view payload) {
  frontend_test::PayloadOverride override(kBarSync, payload);
  frontend::analyze::Result<PtxDecode> decoded = decode::decode_call(CallOf(TwoArgumentCall()));
  if (!decoded.ok()) return FailureText(decoded);
  if (const PtxDecode::Failed* f = decoded.value().failed()) return "Failed " + f->op_name + ": " + f->error;
  return "ok";
}

// ---------------------------------------------------------------- payload format

TEST(PtxPayload, FormatFaultsAreHostValueErrors) {
  // Left without its closing brace so that each case can append its own "values" member and close
  // the object.
  const std::string operand = R"({"name":"x","kind":"reg","rw":"r","lanes":1,"allow_imm_offset":false)";
  struct Case {
    std::string payload;
    std::string expected;
  };
  // Some members are strict and others lenient. A modifier needs two strings, and a third is
  // ignored. A lane of 18446744073709551615 does not fit a signed 64-bit index and is malformed. A
  // predicate of -1 is an integer and refused, while 1.5 is passed over. A string "error" ends the
  // reading early, so operands of 7 go unnoticed, but op_name is still required.
  const std::vector<Case> cases = {
      {"[1, 2]", R"(Host ValueError: PTX payload entry is missing "op_name")"},
      {R"("text")", R"(Host ValueError: PTX payload entry is missing "op_name")"},
      {Payload("[]", R"(,"modifiers":[["cache"]])"), "Host ValueError: PTX payload modifier is malformed"},
      {Payload("[]", R"(,"modifiers":[["cache", 1]])"), "Host ValueError: PTX payload modifier is malformed"},
      {Payload("[]", R"(,"modifiers":[["a","b","ignored"]],"modifiers2":1)"), "ok"},
      {Payload("[" + operand + R"(,"values":[1.5]}])"), "Host ValueError: PTX payload lane is malformed"},
      {Payload("[" + operand + R"(,"values":[18446744073709551615]}])"), "Host ValueError: PTX payload lane is malformed"},
      {Payload("[" + operand + R"(,"values":[2]}])"), "Host ValueError: PTX payload argument index is out of range"},
      {Payload(R"([{"name":"x","kind":"reg","rw":"r","allow_imm_offset":false}])"), R"(Host ValueError: PTX payload entry is missing "lanes")"},
      {Payload(R"([{"name":"x","kind":"reg","rw":"r","lanes":1.5,"allow_imm_offset":false}])"), R"(Host ValueError: PTX payload entry is missing "lanes")"},
      {Payload(R"([{"name":"x","kind":"reg","rw":"r","lanes":1,"allow_imm_offset":1}])"), R"(Host ValueError: PTX payload entry is missing "allow_imm_offset")"},
      {Payload("[]", R"(,"predicate":-1)"), "Host ValueError: PTX payload argument index is negative"},
      {Payload("[]", R"(,"predicate":1.5)"), "ok"},
      {R"({"op_name":"o","result_type":"void"})", R"(Host ValueError: PTX payload entry is missing "preserve_dst")"},
      {R"({"op_name":"o","preserve_dst":true})", R"(Host ValueError: PTX payload entry is missing "result_type")"},
      {Payload("[]", R"(,"error":7)"), "ok"},
      {R"({"error":"no such form","op_name":"vura.ptx.abs","operands":7})", "Failed vura.ptx.abs: no such form"},
      {R"({"error":"no such form"})", R"(Host ValueError: PTX payload entry is missing "op_name")"},
      // Every fault of the reader is the payload's own ValueError: a number
      // beyond the double range, text that goes on after a NUL byte.
      {"1e999", "Host ValueError: PTX payload is not JSON: number overflow parsing '1e999'"},
      {Payload("[]") + std::string("\0trailing", 9),
       "Host ValueError: PTX payload is not JSON: parse error at byte " +
           std::to_string(Payload("[]").size() + 1) + ": unexpected NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeText(c.payload), c.expected) << c.payload;
  // Only the prefix is compared because the rest is the JSON parser's own wording.
  EXPECT_TRUE(DecodeText("{not json").starts_with("Host ValueError: PTX payload is not JSON: "));
}

TEST(PtxPayload, TableFormsGiveOperandsModifiersAndPredicate) {
  Any addr = frontend_test::PointerVar("bar", "uint64"), value = tvm_test::Var("v", "uint32");
  Any pred = tvm_test::Var("p", "bool"), dst = tvm_test::Var("d", "uint32");
  std::vector<Any> modifiers;
  for (const char* m : {".relaxed", ".gpu", ".global", ".add", ".u32"}) modifiers.push_back(tvm_test::StringImm(m));
  // Arguments are laid out by position: destination, sources, the optional predicate, then the
  // modifier strings. The decoder has to tell the trailing bool from a fourth operand by this
  // layout.
  std::vector<Any> args = {dst, addr, value, pred};
  args.insert(args.end(), modifiers.begin(), modifiers.end());
  auto decoded = decode::decode_call(CallOf(OpCall("vura.ptx.atom", args, "uint32")));
  ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
  const DecodedPtx& ptx = *decoded.value().parsed();
  EXPECT_EQ(ptx.op_name, "vura.ptx.atom");
  EXPECT_EQ(ptx.result_type, "uint32");
  EXPECT_TRUE(ptx.preserve_dst);
  ASSERT_TRUE(ptx.predicate.has_value());
  EXPECT_TRUE(ptx.predicate->same_as(Obj(pred)));
  // Four variables were passed but three are operands: dst, addr and value. The bool went to the
  // predicate field instead.
  ASSERT_EQ(ptx.operands.size(), 3u);
  EXPECT_EQ(ptx.operands[1].kind, "addr");
  EXPECT_TRUE(ptx.operands[1].allow_imm_offset);
  EXPECT_TRUE(ptx.operands[1].values[0]->same_as(Obj(addr)));
  // The slot name comes from the form, not from the call, which passes bare strings. Here ".add"
  // is the fourth of the five.
  EXPECT_EQ(ptx.modifier_or_empty("op"), ".add");
  EXPECT_EQ(ptx.modifiers.size(), 5u);

  // Lanes written "_" are sunk.
  auto sunk = decode::decode_call(CallOf(OpCall("vura.ptx.cvt_pack", {dst, tvm_test::StringImm("_"),
                                                                       tvm_test::Var("s", "float32"),
                                                                       tvm_test::StringImm(".bf16x2")})));
  ASSERT_TRUE(sunk.ok()) << FailureText(sunk);
  // The second operand has two lanes, "_" and s. A sunk lane stays in the list as an empty
  // optional, so the lanes after it keep their positions.
  EXPECT_FALSE(sunk.value().parsed()->operands[1].values[0].has_value());
  EXPECT_TRUE(sunk.value().parsed()->operands[1].values[1].has_value());
}

TEST(PtxPayload, HostDecodeErrorFailsOnlyWhenTheFormIsAskedFor) {
  frontend_test::PayloadOverride override(kBarSync, R"({"error":"x","op_name":"vura.ptx.abs"})");
  auto decoded = decode::decode_call(CallOf(TwoArgumentCall()));
  ASSERT_TRUE(decoded.ok());
  // decode_call succeeds for a payload that reports an error, and it is this request for the
  // decoded form that turns the stored error into an Unsupported failure, with the payload's op
  // name in its list.
  auto form = decoded.value().decoded();
  ASSERT_FALSE(form.ok());
  const auto* unsupported = form.failure().get_if<frontend::analyze::Failure::Unsupported>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->message, "x");
  EXPECT_EQ(unsupported->unsupported, std::vector<std::string>{"vura.ptx.abs"});
}

TEST(PtxPayload, MissingOrFailingDecoderIsAHostFailure) {
  ASSERT_TRUE(tvm_test::RemoveGlobal("talvex.frontend.decode_ptx_call"));
  EXPECT_EQ(FailureText(decode::decode_call(CallOf(TwoArgumentCall()))),
            "Host RuntimeError: Function talvex.frontend.decode_ptx_call not found");
  // The function table is shared by the whole process, so the decoder has to be put back before
  // other tests decode anything.
  tvm_test::ReinstallHostFunction("talvex.frontend.decode_ptx_call");

  // A decoder that exists but raises is told apart from a missing one: the kind and message of its
  // error come through unchanged.
  tvm_test::SetGlobalFault("talvex.frontend.decode_ptx_call", "IndexError", "table fault");
  EXPECT_EQ(FailureText(decode::decode_call(CallOf(TwoArgumentCall()))), "Host IndexError: table fault");
  tvm_test::ClearGlobalFault("talvex.frontend.decode_ptx_call");

}

// ---------------------------------------------------------------- accessors

class Accessors : public ::testing::Test {
 protected:
  // Decodes one crafted payload into ptx_, which the tests then query without going back to the
  // decoder. The values are indices into the call's two arguments, and -1 marks a sunk lane. The
  // operand "one" and the modifier "sem" both appear twice with different contents, so that a
  // lookup returning the later entry would be noticed.
  void SetUp() override {
    // Members common to all five operands. Each operand literal supplies its name, lanes and
    // values and then splices this in before its closing brace.
    const std::string op = R"("kind":"reg","rw":"r","allow_imm_offset":false)";
    std::string payload = Payload(
        R"([{"name":"one","lanes":1,"values":[0],)" + op + R"(},
            {"name":"pair","lanes":2,"values":[1,-1],)" + op + R"(},
            {"name":"sunk","lanes":1,"values":[-1],)" + op + R"(},
            {"name":"none","lanes":0,"values":[],)" + op + R"(},
            {"name":"one","lanes":1,"values":[1],)" + op + R"(}])",
        R"(,"modifiers":[["sem",".acquire"],["cta_group","cta_group::2"],["sem",".release"]])");
    frontend_test::PayloadOverride override(kBarSync, payload);
    // The call is kept in a member because OperandsByName compares the decoded operand with the
    // argument node itself.
    args_ = TwoArgumentCall();
    auto decoded = decode::decode_call(CallOf(args_));
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    // Copied out because decoded is local to this method.
    ptx_ = *decoded.value().parsed();
  }

  // ptx_ with the "cta_group" slot set to `value`.
  DecodedPtx WithCtaGroup(std::string value) const {
    DecodedPtx copy = ptx_;
    // Replaces the whole modifier list, so the copy has no "sem" slot any more.
    copy.modifiers = {{"cta_group", std::move(value)}};
    return copy;
  }

  Any args_;
  DecodedPtx ptx_;
};

TEST_F(Accessors, OperandsByName) {
  const std::string op = "vura.ptx.bar_sync";
  struct Case {
    std::string name;
    std::string scalar_operand, optional_scalar;
  };
  // The two accessors differ on lane counts. No lanes is an error for scalar_operand but an empty
  // success for the optional one, and two lanes is a host ValueError for the first but Unsupported
  // for the second. A sunk lane or an unknown name fails in both.
  const std::vector<Case> cases = {
      {"one", "ok", "ok"},  // the first operand of a name counts
      {"pair", "Host ValueError: " + op + R"( operand "pair" has 2 lanes, expected one)",
       "Unsupported: " + op + ".pair has 2 lanes, expected at most one"},
      {"sunk", "Host ValueError: " + op + R"( operand "sunk" is a sunk lane)",
       "Host ValueError: sunk lane in a scalar operand"},
      {"none", "Host ValueError: " + op + R"( operand "none" has 0 lanes, expected one)", "ok"},
      {"absent", "Host ValueError: " + op + R"( has no operand named "absent")",
       "Host ValueError: " + op + R"( has no operand named "absent")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureText(ptx_.scalar_operand(c.name)), c.scalar_operand) << c.name;
    EXPECT_EQ(FailureText(ptx_.optional_scalar_operand(c.name)), c.optional_scalar) << c.name;
  }
  auto first = ptx_.scalar_operand("one");
  ASSERT_TRUE(first.ok());
  // The first operand called "one" holds index 0, so it must be the variable a; the second one
  // holds index 1 and would give b.
  EXPECT_TRUE(first.value().same_as(Obj(Any(tvm_test::Field(args_, "args").as<tvm_ffi::Array>()[0]))));
  EXPECT_FALSE(ptx_.optional_scalar_operand("none").value().has_value());
  EXPECT_TRUE(ptx_.has_operand("sunk"));
  EXPECT_FALSE(ptx_.has_operand("absent"));
}

TEST_F(Accessors, Modifiers) {
  EXPECT_EQ(ptx_.modifier("sem").value(), ".acquire");
  EXPECT_EQ(FailureText(ptx_.modifier("scope")),
            R"(Host ValueError: vura.ptx.bar_sync has no modifier slot named "scope")");
  // The lenient lookup answers an absent slot with an empty string, so it cannot tell absent from
  // empty; modifier() above reports the absence.
  EXPECT_EQ(ptx_.modifier_or_empty("scope"), "");

  using Slots = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(FailureText(ptx_.require_modifiers(Slots{{"sem", ".acquire"}})), "ok");
  // Pairs are checked in the order given and the first problem ends the check. Here the "sem"
  // mismatch is reported although "scope" does not exist; with the pairs swapped below, the
  // missing slot is reported instead.
  EXPECT_EQ(FailureText(ptx_.require_modifiers(Slots{{"sem", ".release"}, {"scope", ".gpu"}})),
            R"(Unsupported: vura.ptx.bar_sync requires sem=".release", got ".acquire")");
  EXPECT_EQ(FailureText(ptx_.require_modifiers(Slots{{"scope", ".gpu"}, {"sem", ".release"}})),
            R"(Host ValueError: vura.ptx.bar_sync has no modifier slot named "scope")");
}

TEST_F(Accessors, CtaGroup) {
  const std::string op = "vura.ptx.bar_sync";
  struct Case {
    std::string value;
    bool allow_empty;
    std::string expected;
  };
  // What follows the prefix must be decimal digits, so "01" reads as 1 but a plus sign or nothing
  // at all is malformed. A number too large to represent is malformed too, whereas 3 parses and
  // then fails the range check.
  const std::vector<Case> cases = {
      {"cta_group::2", false, "2"},
      {"cta_group::1", false, "1"},
      {"cta_group::01", false, "1"},
      {"", true, "7"},
      {"", false, "Unsupported: " + op + R"( has malformed cta_group modifier "")"},
      {"cta_group::3", false, "Unsupported: " + op + " cta_group must be 1 or 2, got 3"},
      {"cta_group::+1", false, "Unsupported: " + op + R"( has malformed cta_group modifier "cta_group::+1")"},
      {"cta_group::", false, "Unsupported: " + op + R"( has malformed cta_group modifier "cta_group::")"},
      {"cta_group:2", false, "Unsupported: " + op + R"( has malformed cta_group modifier "cta_group:2")"},
      {"cta_group::99999999999999999999", false,
       "Unsupported: " + op + R"( has malformed cta_group modifier "cta_group::99999999999999999999")"},
  };
  for (const Case& c : cases) {
    // The 7 is the value to return for an empty modifier when that is allowed. It lies outside the
    // range of 1 to 2 on purpose, which shows that the default is returned without a range check.
    auto group = WithCtaGroup(c.value).cta_group(c.allow_empty, 7);
    EXPECT_EQ(group.ok() ? std::to_string(group.value()) : FailureText(group), c.expected) << c.value;
  }
  DecodedPtx without = ptx_;
  without.modifiers.clear();
  // Allowing an empty value does not cover a missing slot, so this fails even with the flag set.
  EXPECT_EQ(FailureText(without.cta_group(true, 1)),
            R"(Host ValueError: vura.ptx.bar_sync has no modifier slot named "cta_group")");
}

TEST(CachePolicy, OperandAndHintMustAgree) {
  Any dst = frontend_test::PointerVar("dst", "uint64"), src = frontend_test::PointerVar("src", "uint64");
  Any size = tvm_test::Var("n", "uint32");
  // Decodes a bulk copy with the given policy operand and cache hint and asks for its policy. Both
  // vary on their own, so a policy without a hint and a policy of the wrong type can each be
  // tried.
  auto policy_of = [&](Any policy, const char* cache) {
    auto decoded = decode::decode_call(
        CallOf(OpCall("vura.ptx.cp_async_bulk_s2g", {dst, src, size, policy, tvm_test::StringImm(cache)})));
    EXPECT_TRUE(decoded.ok()) << FailureText(decoded);
    return decoded.value().parsed()->cache_policy_operand();
  };
  const std::string op = "vura.ptx.cp_async_bulk_s2g";
  EXPECT_EQ(FailureText(policy_of(tvm_test::Var("p", "uint64"), "L2::cache_hint")), "ok");
  EXPECT_EQ(FailureText(policy_of(tvm_test::Var("p", "uint64"), "")),
            "Unsupported: " + op + " cache modifier and cache-policy operand disagree");
  EXPECT_EQ(FailureText(policy_of(tvm_test::Var("p", "int32"), "L2::cache_hint")),
            "Unsupported: " + op + R"(.cache_policy must be uint64, got "int32")");

  // A form whose policy operand has no lanes has no policy.
  auto decoded = decode::decode_call(CallOf(OpCall("vura.ptx.cp_async_bulk_g2s_cta",
                                                   {dst, src, size, frontend_test::PointerVar("m", "uint64"),
                                                    tvm_test::StringImm("")})));
  ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
  auto none = decoded.value().parsed()->cache_policy_operand();
  ASSERT_TRUE(none.ok()) << FailureText(none);
  // Having no policy is a success with an empty optional, which callers must check before using
  // the value.
  EXPECT_FALSE(none.value().has_value());
  decoded.value().parsed();
  EXPECT_EQ(FailureText(decoded.value().parsed()->require_cache_policy(std::nullopt, true)),
            "Unsupported: vura.ptx.cp_async_bulk_g2s_cta cache modifier and cache-policy operand disagree");
}

TEST(UnmodeledForm, NamesTheCallTarget) {
  // The op name is enough to build the message. It appears twice there: after "call:" as the
  // target, and again in front of the detail text.
  DecodedPtx ptx;
  ptx.op_name = "vura.ptx.tcgen05_mma_ss";
  EXPECT_EQ(FailureText(decode::unmodeled_form(ptx, "with a sparse operand")),
            "Unmodeled call:vura.ptx.tcgen05_mma_ss: vura.ptx.tcgen05_mma_ss with a sparse operand");
}

// ---------------------------------------------------------------- the cache

class DecodeCache : public frontend_test::ContextFixture, public ::testing::Test {};

TEST_F(DecodeCache, AsksTheHostOncePerCallNode) {
  Any x = tvm_test::Var("x", "uint32");
  // Both nodes share x and are built alike, so a cache keyed by structure would treat them as one.
  Any call = OpCall(kBarSync, {x}), twin = OpCall(kBarSync, {x});
  frontend_test::DecoderCalls calls;
  // Three lookups of one node reach the decoder once; the first answer serves the other two.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ctx_.ptx_cache.ptx_decoded(Obj(call)).ok());
  EXPECT_EQ(calls.count(), 1);
  // The twin is asked through ptx_decode instead of ptx_decoded; it is a new node, so the count
  // rises to 2.
  ASSERT_TRUE(ctx_.ptx_cache.ptx_decode(Obj(twin)).ok());  // structurally equal, another node
  EXPECT_EQ(calls.count(), 2);

  // A host-reported decode error is kept; a malformed payload is not.
  Any failing = TwoArgumentCall(), malformed = TwoArgumentCall();
  {
    frontend_test::PayloadOverride override(kBarSync, R"({"error":"x","op_name":"o"})");
    EXPECT_EQ(FailureText(ctx_.ptx_cache.ptx_decoded(Obj(failing))), "Unsupported: x");
    // The second lookup repeats the error from the cache, so the count below rises by one for the
    // two of them.
    EXPECT_EQ(FailureText(ctx_.ptx_cache.ptx_decoded(Obj(failing))), "Unsupported: x");
  }
  EXPECT_EQ(calls.count(), 3);
  {
    frontend_test::PayloadOverride override(kBarSync, "[]");
    EXPECT_FALSE(ctx_.ptx_cache.ptx_decode(Obj(malformed)).ok());
  }
  // The override has ended, so the same node now decodes. This works because the earlier failure
  // was not remembered.
  EXPECT_TRUE(ctx_.ptx_cache.ptx_decode(Obj(malformed)).ok());
  // Three calls so far, one for the malformed payload and one for the retry make five. Had the
  // malformed answer been cached, the count would have stayed at 4.
  EXPECT_EQ(calls.count(), 5);
}

TEST_F(DecodeCache, OnlyPtxTableCallsHaveAPayload) {
  frontend_test::DecoderCalls calls;
  // Three ways to have no payload: the address wrapper, whose name is excluded despite its prefix,
  // an operation outside the PTX table, and an expression that is not a call.
  for (const Any& expr : {OpCall("vura.ptx.addr", {}), OpCall("prim.exp", {}), tvm_test::Var("x", "int32")}) {
    auto decode = ctx_.ptx_cache.ptx_decode(Obj(expr));
    ASSERT_TRUE(decode.ok());
    // Having no payload is a success with an empty optional here, while ptx_decoded below, which
    // must deliver a form, reports it as a host ValueError. Neither reaches the decoder, as the
    // count of 0 confirms.
    EXPECT_FALSE(decode.value().has_value());
    EXPECT_EQ(FailureText(ctx_.ptx_cache.ptx_decoded(Obj(expr))),
              "Host ValueError: PTX call has no decode payload");
  }
  EXPECT_EQ(calls.count(), 0);
  // The test is a prefix match with a single exact exception. The bare prefix passes, the name
  // without its final dot does not, and "addr2" passes because the exception covers the exact name
  // "vura.ptx.addr".
  EXPECT_TRUE(decode::is_ptx_table_name("vura.ptx."));
  EXPECT_FALSE(decode::is_ptx_table_name("vura.ptx"));
  EXPECT_FALSE(decode::is_ptx_table_name("vura.ptx.addr"));
  EXPECT_TRUE(decode::is_ptx_table_name("vura.ptx.addr2"));
}

// ---------------------------------------------------------------- call decoding

class CallDecoding : public frontend_test::ContextFixture, public ::testing::Test {
 protected:
  // Decodes an expression as if it stood in a function with the given tensor-map parameters, which
  // can change the registry row chosen for an address_of call.
  frontend::analyze::Result<Decoded> Decode(const Any& expr, std::vector<Any> tensor_maps = {}) {
    std::vector<tvm::ir::Var> params;
    for (const Any& p : tensor_maps) params.push_back(p.as<tvm::ir::Var>());
    return Decoded::new_(ctx_, Obj(expr), std::move(params), std::nullopt);
  }
  // The row's family, or the failure of decoding or of the lookup.
  std::string EntryOf(const Any& expr, std::vector<Any> tensor_maps = {}) {
    // Returns the family of the row on success and the failure text otherwise, so one string
    // comparison covers both steps: decoding first, then the registry lookup.
    auto decoded = Decode(expr, std::move(tensor_maps));
    if (!decoded.ok()) return FailureText(decoded);
    auto row = decoded.value().entry(ctx_);
    return row.ok() ? std::string(row.value()->family) : FailureText(row);
  }
};

TEST_F(CallDecoding, RegistryRowsAndRefusals) {
  Any x = tvm_test::Var("x", "uint32");
  // The reasons are read from the registry, so the cases check that the message carries the row's
  // reason without repeating its wording here.
  std::string rejected_reason(schema_.op("vura.ptx.fabric_submit")->reason);
  std::string wgmma_reason(schema_.op("vura.cuda.wgmma_noop_barrier")->reason);
  struct Case {
    Any call;
    std::string expected;
  };
  // The row is found by the decoded name rather than the callee: testhost_alias decodes to
  // bar_sync and lands in its family, and cuda_thread_rank is looked up with a dot after "cuda".
  // For calls without a row, the message spells out the signature with argument and result types.
  const std::vector<Case> cases = {
      {OpCall(kBarSync, {x}), "synchronization"},
      {OpCall("vura.ptx.testhost_alias", {x}), "synchronization"},
      {OpCall("vura.ptx.addr", {frontend_test::PointerVar("p"), tvm_test::IntImm("int32", 4)}, "handle"),
       "ptx_address_wrapper"},
      {OpCall("vura.cuda_thread_rank", {}, "int32"), "pure_scalar"},
      {OpCall("vura.ptx.fabric_submit", {}), "Unsupported: vura.ptx.fabric_submit is unsupported: " + rejected_reason},
      {OpCall("vura.cuda.wgmma_noop_barrier", {}),
       "Unsupported: vura.cuda.wgmma_noop_barrier is unsupported: " + wgmma_reason},
      {OpCall("testhost.read_state", {tvm_test::Var("i", "int32"), tvm_test::Var("f", "float32")}, "int8"),
       "Unsupported: Call(testhost.read_state(int32, float32)->int8): unregistered raw call "
       "(no TalVex classifier registration)"},
      // The payload's op name has no row: the message names the callee.
      {OpCall("vura.ptx.testhost_unreviewed", {x}, "int32"),
       "Unsupported: Call(vura.ptx.testhost_unreviewed(uint32)->int32): unregistered raw call "
       "(no TalVex classifier registration)"},
      {tvm_test::Var("x", "int32"), "Host ValueError: call decoding expects a VURa Call"},
      {tvm_test::Node("ir.Call", {{"ty", tvm_test::PrimType("int32")},
                                  {"op", tvm_test::Node("ir.GlobalVar", {{"ty", tvm_test::PrimType("int32")},
                                                                          {"name", Any("f")}})},
                                  {"args", tvm_test::Array({})},
                                  {"type_list", tvm_test::Array({})}}),
       "NotCovered: call without an Op callee"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryOf(c.call), c.expected);
}

TEST_F(CallDecoding, DecodedFields) {
  Any x = tvm_test::Var("x", "uint32");
  auto ptx = Decode(OpCall("vura.ptx.testhost_alias", {x}, "int32"));
  ASSERT_TRUE(ptx.ok()) << FailureText(ptx);
  // The op name comes from the payload, not from the callee that the call was written with.
  EXPECT_EQ(ptx.value().op_name, "vura.ptx.bar_sync");
  ASSERT_TRUE(ptx.value().ptx.has_value());
  EXPECT_EQ(ptx.value().dtype, "int32");
  ASSERT_EQ(ptx.value().args.size(), 1u);
  EXPECT_TRUE(ptx.value().args[0].same_as(Obj(x)));
  EXPECT_TRUE(ptx.value().expr.same_as(ptx.value().call));

  auto plain = Decode(OpCall("vura.cuda_thread_rank", {}, "int32"));
  ASSERT_TRUE(plain.ok());
  // Without a payload the name is the callee's in canonical form.
  EXPECT_EQ(plain.value().op_name, "vura.cuda.thread_rank");
  EXPECT_FALSE(plain.value().ptx.has_value());
  EXPECT_EQ(plain.value().dtype, "int32");
}

TEST_F(CallDecoding, AddressWrappersOnlyWhereTheOperandAllowsThem) {
  // A pointer with a byte offset, the address form that an operand accepts only if its table entry
  // allows it.
  auto wrapper = [](Any offset) {
    return OpCall("vura.ptx.addr", {frontend_test::PointerVar("p", "uint64"), offset}, "handle");
  };
  // A call whose address operand takes a wrapper, so the refusals below come from the wrapper's
  // own contents. The last case uses bar_sync, whose operand does not take one at all.
  auto arrive = [](Any addr) {
    return OpCall("vura.ptx.mbarrier_arrive", {addr, tvm_test::StringImm(".release"), tvm_test::StringImm(".cta")},
                  "uint64");
  };
  Any n = tvm_test::Var("n", "int32");
  struct Case {
    Any call;
    std::string expected;
  };
  // The offset 1 << 31 is 2147483648, one past the largest signed int32. The bool variable is
  // refused for its type and the int32 variable for not being constant, so the type is checked
  // before constancy. The base must be a pointer even when an integer has the same width, as the
  // uint64 variable shows.
  const std::vector<Case> cases = {
      {arrive(wrapper(tvm_test::IntImm("int32", 8))), "synchronization"},
      {arrive(wrapper(tvm_test::IntImm("int64", int64_t{1} << 31))),
       "Unsupported: vura.ptx.addr byte_offset 2147483648 is outside signed int32 range"},
      {arrive(wrapper(n)), "Unsupported: vura.ptx.addr byte_offset must be a compile-time signed int32 constant"},
      {arrive(wrapper(tvm_test::Var("b", "bool"))),
       "Unsupported: vura.ptx.addr byte_offset must be an integer scalar, got bool"},
      {arrive(OpCall("vura.ptx.addr", {wrapper(tvm_test::IntImm("int32", 0)), tvm_test::IntImm("int32", 0)}, "handle")),
       "Unsupported: vura.ptx.addr cannot be nested"},
      {arrive(OpCall("vura.ptx.addr", {tvm_test::Var("i", "uint64"), tvm_test::IntImm("int32", 0)}, "handle")),
       "Unsupported: vura.ptx.addr base must retain a physical pointer type"},
      {arrive(OpCall("vura.ptx.addr", {frontend_test::PointerVar("p")}, "handle")),
       "Unsupported: vura.ptx.addr expects base and byte_offset"},
      {OpCall(kBarSync, {wrapper(tvm_test::IntImm("int32", 8))}),
       "Unsupported: vura.ptx.bar_sync: operand 'a' does not support T.ptx.addr"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryOf(c.call), c.expected);
}

TEST_F(CallDecoding, AddressOfATensorMapParameterTakesTheContextualRow) {
  // Two variables with the same name and type but separate nodes, to tell a match by identity from
  // a match by name.
  Any tmap = frontend_test::TensorMapVar("tmap"), other = frontend_test::TensorMapVar("tmap");
  Any address = OpCall("vura.address_of", {tmap}, "handle");
  EXPECT_EQ(EntryOf(address, {tmap}), "raw_tma");
  EXPECT_EQ(EntryOf(address, {other}), "pure_scalar");  // identity, not equality
  EXPECT_EQ(EntryOf(address), "pure_scalar");
  // The parameter matches, but the result is int32 instead of a handle, so the contextual row does
  // not apply.
  EXPECT_EQ(EntryOf(OpCall("vura.address_of", {tmap}, "int32"), {tmap}), "pure_scalar");
}

// ---------------------------------------------------------------- call queries

TEST(CallQueries, CanonicalNames) {
  // The underscore after "vura.cuda" becomes a dot when no further dot follows, so "vura.cuda_x.y"
  // stays as it is. An empty rest is still rewritten, and other prefixes are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vura.cuda_thread_rank", "vura.cuda.thread_rank"},
      {"vura.cuda_x.y", "vura.cuda_x.y"},
      {"vura.cuda", "vura.cuda"},
      {"vura.cuda_", "vura.cuda."},
      {"prim.cuda_x", "prim.cuda_x"},
      {"vura.ptx.bar_sync", "vura.ptx.bar_sync"},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(decode::canonical_op_name(name), canonical);
  auto name = decode::call_name(Obj(OpCall("vura.cuda_thread_rank", {}, "int32")));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "vura.cuda.thread_rank");
  // An expression that is not a call yields an empty name, not a failure.
  EXPECT_FALSE(decode::call_name(Obj(tvm_test::Var("x", "int32"))).value().has_value());
}

TEST(CallQueries, PointerCalls) {
  Any a = tvm_test::Var("a", "int32"), b = tvm_test::Var("b", "int32"), c = tvm_test::Var("c", "int32");
  using Kind = decode::PointerCall::Kind;
  struct Case {
    Any call;
    Kind kind;
    std::vector<Any> operands;
  };
  // The operands are the ones the resulting pointer comes from. A select lists both branches
  // without its condition, tvm_access_ptr forwards its second argument and reinterpret its first.
  // A call with the wrong number of arguments is reported as not a pointer call, with no operands
  // and no failure.
  const std::vector<Case> cases = {
      {OpCall("vura.address_of", {a}, "handle"), Kind::kAddressOf, {a}},
      {OpCall("vura.address_of", {a, b}, "handle"), Kind::kNotPointer, {}},
      {OpCall("prim.if_then_else", {a, b, c}, "handle"), Kind::kSelect, {b, c}},
      {OpCall("prim.if_then_else", {a, b}, "handle"), Kind::kNotPointer, {}},
      {OpCall("vura.tvm_access_ptr", {a, b, c}, "handle"), Kind::kForward, {b}},
      {OpCall("vura.tvm_access_ptr", {a}, "handle"), Kind::kNotPointer, {}},
      {OpCall("vura.reinterpret", {a, b}, "handle"), Kind::kForward, {a}},
      {OpCall("vura.reinterpret", {}, "handle"), Kind::kNotPointer, {}},
      {OpCall("prim.exp", {a}, "handle"), Kind::kNotPointer, {}},
  };
  for (const Case& c : cases) {
    auto pointer = decode::pointer_call(c.call.as<tvm::ir::Call>());
    ASSERT_TRUE(pointer.ok());
    EXPECT_EQ(pointer.value().kind, c.kind);
    // Has to be fatal, because the loop below indexes the result by the size of the wanted list.
    ASSERT_EQ(pointer.value().operands.size(), c.operands.size());
    for (size_t i = 0; i < c.operands.size(); ++i) {
      EXPECT_TRUE(pointer.value().operands[i].same_as(Obj(c.operands[i])));
    }
  }
}

TEST(CallQueries, ProjectedBuffer) {
  Any buffer = tvm_test::BufferVar("A", "float32", "global");
  auto projected = decode::projected_buffer(Obj(OpCall("vura.buffer_data", {buffer}, "handle")));
  ASSERT_TRUE(projected.ok() && projected.value().has_value());
  EXPECT_TRUE(projected.value()->same_as(Obj(buffer)));
  // Near misses that must give an empty result: one argument too many, an argument that is not a
  // buffer, another operation with a similar name, and the buffer by itself.
  for (const Any& other : {OpCall("vura.buffer_data", {buffer, buffer}, "handle"),
                           OpCall("vura.buffer_data", {tvm_test::Var("x", "int32")}, "handle"),
                           OpCall("testhost.buffer_data", {buffer}, "handle"), buffer}) {
    auto none = decode::projected_buffer(Obj(other));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
  }
}

}  // namespace

// ---------------------------------------------------------------- tcgen05 and warp MMA forms

// The test host has a form for every tcgen05 and warp MMA operation: asked
// with no arguments, each names its operation and its arity.
TEST(TcgenAndWarpMmaForms, EveryOperationHasAForm) {
  std::vector<std::string> names = {
      "tcgen05_alloc", "tcgen05_alloc_exclusive", "tcgen05_commit", "tcgen05_commit_multicast",
      "tcgen05_commit_multicast_width", "tcgen05_commit_sync_restrict", "tcgen05_commit_sync_restrict_multicast",
      "tcgen05_dealloc", "tcgen05_dealloc_exclusive", "tcgen05_fence", "tcgen05_relinquish_alloc_permit",
      "tcgen05_wait", "tcgen05_ld", "tcgen05_ld_red", "tcgen05_ld_red_split", "tcgen05_ld_split",
      "tcgen05_ld_spcompress", "tcgen05_ld_red_spcompress", "tcgen05_st", "tcgen05_st_split", "tcgen05_cp",
      "mma", "mma_f16acc", "mma_f16c_f32d", "mma_f64", "mma_int", "mma_sp", "mma_sp_all", "mma_sp_pair",
      "mma_sp_f16acc", "mma_sp_f16acc_pair", "mma_sp_int_all", "mma_sp_int_pair"};
  for (const char* form : {"ss", "ts", "ti16_ss", "ti16_ts", "ti16_ss_collector_b", "ti16_ts_collector_b",
                           "collector_ab_ss", "collector_ab_ts", "ashift_collector_b_ts", "lut_b_ss", "lut_b_ts",
                           "sp_collector_ab_ss", "sp_collector_ab_ts", "sp_ashift_collector_b_ts", "sp_ti16_ss",
                           "sp_ti16_ts", "sp_ti16_ss_collector_b", "sp_ti16_ts_collector_b", "ws_ss", "ws_ts",
                           "ws_ti16_ss", "ws_ti16_ts", "ws_ti16_ss_mask", "ws_ti16_ts_mask", "ws_sp_ti16_ss",
                           "ws_sp_ti16_ts", "ws_sp_ti16_ss_mask", "ws_sp_ti16_ts_mask", "block_scale_ss",
                           "block_scale_ts", "block_scale_block_ss", "block_scale_block_ts",
                           "block_scale_collector_ab_ss", "block_scale_collector_ab_ts", "block_scale_lut_b_ss",
                           "block_scale_lut_b_ts", "sp_block_scale_collector_ab_ss",
                           "sp_block_scale_collector_ab_ts"}) {
    // These suffixes share one prefix, so they are listed apart from the 33 names above; the 38 of
    // them bring the total to 71.
    names.push_back(std::string("tcgen05_mma_") + form);
  }
  ASSERT_EQ(names.size(), 71u);
  for (const std::string& short_name : names) {
    const std::string name = "vura.ptx." + short_name;
    SCOPED_TRACE(name);
    // A call without arguments fits none of these forms, so a known operation answers with a
    // complaint about its arity.
    auto decoded = decode::decode_call(CallOf(OpCall(name, {})));
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    const PtxDecode::Failed* failed = decoded.value().failed();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->op_name, name);
    // Finding the text at position 0 is a prefix check. The word "takes" identifies the arity
    // message, which separates it from other decode errors.
    EXPECT_EQ(failed->error.rfind(name + " takes ", 0), 0u) << failed->error;
  }
}

// ---------------------------------------------------------------- result-less forms

// Forms of calls without a result decode with an empty result type, as the
// emitters' "must return void" checks expect; "void" would refuse them.
TEST(ResultlessForms, DecodeWithAnEmptyResultType) {
  Any p = frontend_test::PointerVar("p", "uint64");
  Any x = tvm_test::Var("x", "uint32");
  Any y = tvm_test::Var("y", "uint64");
  struct Case {
    const char* callee;
    std::vector<Any> args;
  };
  // The cases mix operations that the registry accepts, rejects or does not list, since decoding
  // comes before the registry lookup and must succeed for all of them.
  const Case cases[] = {
      {"vura.ptx.cp_async_bulk_s2g", {p, p, x, y, tvm_test::StringImm("L2::cache_hint")}},
      {"vura.ptx.cp_async_bulk_g2s_cta", {p, p, x, p, tvm_test::StringImm("")}},
      {"vura.ptx.fabric_submit", {}},
      {"vura.ptx.testhost_unreviewed", {x}},
      {"vura.ptx.testhost_tmap_rewrite", {y, y}},
      {"vura.ptx.testhost_alias", {x}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee);
    auto decoded = decode::decode_call(CallOf(OpCall(c.callee, c.args)));
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    const PtxDecode::Failed* failed = decoded.value().failed();
    // The streamed text is evaluated only when the assertion fails, that is when failed is not
    // null, so reading its error there is valid.
    ASSERT_EQ(failed, nullptr) << failed->error;
    ASSERT_NE(decoded.value().parsed(), nullptr);
    EXPECT_EQ(decoded.value().parsed()->result_type, "");
  }
}

// ---------------------------------------------------------------- TMA forms

// The test host has a form for each of the 79 rows the four TMA handlers
// serve: asked with no arguments, each names its own operation.
TEST(TmaForms, EveryTmaRowHasAForm) {
  using frontend::schema::HandlerId;
  const HandlerId handlers[] = {HandlerId::raw_tma_emit, HandlerId::raw_tma_emit_cache_hint,
                                HandlerId::raw_tma_emit_replace, HandlerId::raw_tma_emit_fence};
  size_t rows = 0;
  for (const frontend::schema::OpRow& row : frontend::schema::builtin_registry()) {
    // Rows are picked by handler, so a new row for one of these four handlers is tested without
    // naming it here, though the total below has to be raised with it.
    if (std::find(std::begin(handlers), std::end(handlers), row.handler) == std::end(handlers)) continue;
    ++rows;
    const std::string name(row.ir_name);
    SCOPED_TRACE(name);
    auto decoded = decode::decode_call(CallOf(OpCall(name, {})));
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    const PtxDecode::Failed* failed = decoded.value().failed();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->op_name, name);
    // Only the operation name and a space are required at the start, a looser check than the
    // "takes" wording used for the MMA forms.
    EXPECT_EQ(failed->error.rfind(name + " ", 0), 0u) << failed->error;
  }
  // Keeps the test from passing on an empty loop if the handlers or the registry change.
  EXPECT_EQ(rows, 79u);
}

// A call laid out as a form expects decodes to the operands and modifiers its
// emitter reads, with no result type.
TEST(TcgenAndWarpMmaForms, DecodeToWhatTheEmittersRead) {
  struct Case {
    std::string callee;
    // The number of uint32 variables to pass, which is the sum of the operand lanes in the wanted
    // text. For mma_pred that is 4 + 4 + 2 + 4 = 14, with the predicate added separately.
    int lanes;
    bool predicated;
    std::vector<std::string> modifiers;
    std::string expected;  // op, operands "name:lanes", modifier slots
  };
  // Several callees carry a suffix that selects a layout, while the decoded name leaves it out:
  // tcgen05_ld_regs7 decodes to tcgen05_ld with 7 lanes in r, and mma_pred decodes to mma with a
  // predicate.
  const Case cases[] = {
      {"vura.ptx.tcgen05_alloc", 2, false, {"alloc", "sync", "aligned", "cta_group::2", "", "b32"},
       "vura.ptx.tcgen05_alloc dst:1 ncols:1 | action sync aligned cta_group space type"},
      {"vura.ptx.tcgen05_commit_sync_restrict_multicast", 2, false,
       {"commit", "mbarrier::arrive::one", "cta_group::1", "", "b64", "sync_restrict::shared::read::mma::a",
        "multicast::cluster"},
       "vura.ptx.tcgen05_commit_sync_restrict_multicast mbar:1 cta_mask:1 | action completion cta_group space type "
       "sync_restrict multicast"},
      {"vura.ptx.tcgen05_ld_regs7", 8, false, {"ld", "sync", "aligned", "16x128b", "x4", "", "b32"},
       "vura.ptx.tcgen05_ld r:7 taddr:1 | action sync aligned shape num pack type"},
      {"vura.ptx.tcgen05_ld_red_split", 5, false,
       {"ld", "sync", "aligned", "16x32bx2", "x2", "red", "max", "abs", "", "f32"},
       "vura.ptx.tcgen05_ld_red_split r:2 redval:1 taddr:1 imm_half_splitoff:1 | action sync aligned shape num red "
       "redop abs nan type"},
      {"vura.ptx.tcgen05_cp_pred", 2, true, {"cp", "cta_group::1", "128x256b", "", "", ""},
       "vura.ptx.tcgen05_cp taddr:1 s_desc:1 | action cta_group shape multicast dst_fmt src_fmt | predicated"},
      {"vura.ptx.tcgen05_mma_ss_lanes8", 13, false, {"mma", "cta_group::2", "kind::f16"},
       "vura.ptx.tcgen05_mma_ss d_tmem:1 a_desc:1 b_desc:1 idesc:1 disable_output_lane:8 enable_input_d:1 | action "
       "cta_group kind"},
      {"vura.ptx.tcgen05_mma_ws_sp_ti16_ts_mask", 7, false,
       {"mma", "ws", "cta_group::1", "kind::f16", "collector::b0::fill"},
       "vura.ptx.tcgen05_mma_ws_sp_ti16_ts_mask d_tmem:1 a_tmem:1 b_desc:1 sp_meta_tmem:1 idesc:1 enable_input_d:1 "
       "zero_col_mask:1 | action ws cta_group kind collector_b"},
      {"vura.ptx.tcgen05_mma_block_scale_lut_b_ts", 8, false, {"mma", "block_scale", "cta_group::1", "kind::mxf4"},
       "vura.ptx.tcgen05_mma_block_scale_lut_b_ts d_tmem:1 a_tmem:1 b_compressed_desc:1 b_decompress_metadata:1 "
       "idesc:1 sfa_tmem:1 sfb_tmem:1 enable_input_d:1 | action block_scale cta_group kind"},
      {"vura.ptx.mma_pred", 14, true,
       {"sync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""},
       "vura.ptx.mma d:4 a:4 b:2 c:4 | sync aligned shape alayout blayout dtype atype btype ctype satfinite | "
       "predicated"},
      {"vura.ptx.mma_sp_pair", 18, false,
       {"sync", "aligned", "sp", "m16n8k32", "row", "col", "f32", "bf16", "bf16", "f32", ""},
       "vura.ptx.mma_sp_pair d:4 a:4 b:4 c:4 e:1 f:1 | sync aligned spvariant shape alayout blayout dtype atype btype "
       "ctype satfinite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee);
    std::vector<Any> args;
    // The argument order matches the layout of the forms: lanes first, then the predicate if there
    // is one, then the modifier strings.
    for (int i = 0; i < c.lanes; ++i) args.push_back(tvm_test::Var("x" + std::to_string(i), "uint32"));
    if (c.predicated) args.push_back(tvm_test::Var("p", "bool"));
    for (const std::string& m : c.modifiers) args.push_back(tvm_test::StringImm(m));
    auto decoded = decode::decode_call(CallOf(OpCall(c.callee, args)));
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    const PtxDecode::Failed* failed = decoded.value().failed();
    ASSERT_EQ(failed, nullptr) << failed->error;
    const DecodedPtx& ptx = *decoded.value().parsed();
    EXPECT_EQ(ptx.result_type, "");
    std::string text = ptx.op_name;
    for (const auto& o : ptx.operands) text += " " + o.name + ":" + std::to_string(o.lanes);
    text += " |";
    // Slot names alone go into the summary; the values are compared one by one at the end.
    for (const auto& [slot, value] : ptx.modifiers) text += " " + slot;
    if (ptx.predicate) text += " | predicated";
    EXPECT_EQ(text, c.expected);
    // Slots come back in argument order, and empty strings keep their places, so each value can be
    // matched by its index.
    for (size_t i = 0; i < c.modifiers.size(); ++i) EXPECT_EQ(ptx.modifiers[i].second, c.modifiers[i]);
  }
}
}  // namespace decode_test
