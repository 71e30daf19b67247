// The synchronisation emitters: mbarrier name classes and variant markers,
// the decoding checks of barrier, fence, mbarrier and launch-control calls,
// their generated lines inside kernels, the CUDA-level rows and the kernel's
// initial register count.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/sync/sync.h"
#include "host_values.h"

namespace emit_test {
namespace sync_test {
namespace {

namespace sync = frontend::emit::sync;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

Any S(std::string_view text) { return tvm_test::StringImm(text); }
// The dtype shows in the generated text: a literal built here keeps its suffix, so U32(64) as a
// thread count is expected as (64_u32) as i64.
Any U32(int64_t value) { return tvm_test::IntImm("uint32", value); }

// `operands` then one string literal per modifier slot of the callee's form.
Any Ptx(std::string_view callee, std::vector<Any> operands, const std::vector<std::string_view>& modifiers) {
  // The vector arrives by value, so the modifiers are appended to a private copy. An empty
  // modifier still becomes an argument because slots go by position: bar_sync_form with U32(1) and
  // {"", "sync"} is a call of three arguments, the empty string holding the first slot.
  for (std::string_view m : modifiers) operands.push_back(S(m));
  return OpCall(callee, std::move(operands));
}

// Two routes lead from a call expression to something a test can compare. Decode stops at the
// decoded record or the reason for refusal, and Variant reads one field of it; Lower goes on
// through a planned kernel to the text written. The operand fields at the end serve both routes.
class SyncTest : public EmitterTest {
 protected:
  // The record a call decodes to, or its failure.
  frontend::analyze::Result<sync::SyncParts> Decode(const Any& call) {
    // Two stages can refuse a call: the context's cached PTX decoding, then the synchronisation
    // decoder working on its result. A failure of the first is moved into the return value, so
    // callers see one Result whichever stage it came from.
    auto ptx = ctx_.ptx_cache.ptx_decoded(Obj(call));
    if (!ptx.ok()) return std::move(ptx).failure();
    return sync::decode_ptx_sync(ctx_, ptx.value());
  }
  std::string Variant(const Any& call) {
    auto parts = Decode(call);
    // A refusal is returned as text in place of the variant, so a table row that stops decoding
    // shows its reason in the mismatch. The std::get below throws std::bad_variant_access if the
    // call decodes to another kind of record, so this helper suits mbarrier statements alone.
    if (!parts.ok()) return FailureText(parts);
    return std::get<sync::MbarrierStatement>(parts.value()).variant;
  }

  // The lines of `call` lowered as the only statement of a kernel over the
  // test's variables and destination buffer, and its status.
  struct Lowered {
    // "ok" on success, otherwise the failure text. The lines are filled in either case.
    std::string status;
    Lines lines;
  };
  // Plans and emits afresh for each call, so temporaries start again at suffix 0 and table rows do
  // not influence one another's names.
  Lowered Lower(const Any& call) {
    // The same body object goes into the planned function and, further down, to emit_stmt_inner. A
    // statement rebuilt for the second step would be a different object from the one that was
    // planned.
    Any body = tvm_test::Evaluate(call);
    Any func = frontend_test::Func({bar_, phase_, count_, pred_, out_, out64_, out8_}, body);
    Emitter& e = Make(Plan(func));
    // The string is the name the generated code uses, and it need not match the variable: count
    // becomes n and pred becomes p, which is why a predicated barrier is expected to test p. The
    // output buffers are parameters of the function but get no binding here.
    e.bind(Obj(bar_), Uniform("bar", "PhysicalPtr"));
    e.bind(Obj(phase_), Uniform("phase", "i32"));
    e.bind(Obj(count_), Uniform("n", "u32"));
    e.bind(Obj(pred_), Uniform("p", "bool"));
    // Taken after the bindings and before the statement, so lines written up to this point stay
    // out of the result.
    const size_t from = e.written_lines().size();
    auto done = e.emit_stmt_inner(body.as<tvm::vura::Stmt>(), nullptr);
    Lines lines;
    // Dropping four characters removes the indentation of the kernel body while deeper nesting
    // stays visible: a call inside a guard still begins with four spaces in the expected lines.
    // substr throws std::out_of_range for a line shorter than four characters.
    for (size_t i = from; i < e.written_lines().size(); ++i) lines.emplace_back(e.written_lines()[i].substr(4));
    return {FailureText(done), lines};
  }

  // The mbarrier address, a pointer to uint64. It also fills both address operands of the
  // try_cancel calls.
  Any bar_ = frontend_test::PointerVar("bar", "uint64");
  Any phase_ = tvm_test::Var("phase", "int32");
  Any count_ = tvm_test::Var("count", "uint32");
  Any pred_ = tvm_test::Var("pred", "bool");
  // Destination buffers by result width: uint32 for predicates and counts, uint64 for state
  // tokens, uint8 for report values. They must be declared ahead of dst_ and state_, since members
  // are initialised in declaration order and those two load from them.
  Any out_ = frontend_test::Buffer("out", "uint32", {I32(4)});
  Any out64_ = frontend_test::Buffer("out64", "uint64", {I32(4)});
  Any out8_ = frontend_test::Buffer("out8", "uint8", {I32(4)});
  // A load doubles as an lvalue: passed in a destination slot, it names the element in which a
  // result is to be stored.
  Any dst_ = frontend_test::Load(out_, {I32(0)});
  // The uint64 state token. DecodingRefusals shows the int32 phase_ being refused in such a slot.
  Any state_ = frontend_test::Load(out64_, {I32(0)});
};

// Start of the site argument in a generated line. The tests take everything from here to the next
// closing parenthesis as the site, which holds as long as the argument itself contains no
// parenthesis.
const std::string kSite = "v2::SiteId::new(";

TEST_F(SyncTest, MbarrierNamesClassify) {
  struct Case {
    std::string part;
    bool statement, query, drop, no_complete;
    std::string base;  // multicast base part, "-" for none
  };
  // A matching prefix is not enough: arrive_drop_drop starts like a drop statement but fails all
  // four predicates. init is neither statement nor query. A multicast name answers the drop
  // question with false even though its base, found by cutting out multicast32, is
  // arrive_drop_nocount.
  const Case cases[] = {
      {"arrive", true, false, false, false, "-"},
      {"arrive_drop_count_state", true, false, true, false, "-"},
      {"arrive_drop_no_complete_sink", true, false, true, true, "-"},
      {"arrive_no_complete", true, false, false, true, "-"},
      {"arrive_drop_multicast32_nocount", true, false, false, false, "arrive_drop_nocount"},
      {"complete_tx_multicast32", true, false, false, false, "complete_tx"},
      {"try_wait_parity_no_hint", false, true, false, false, "-"},
      {"test_wait_parity_report_value", false, true, false, false, "-"},
      {"try_wait_report_value_hint", false, true, false, false, "-"},
      {"init", false, false, false, false, "-"},
      {"arrive_drop_drop", false, false, false, false, "-"},
  };
  for (const Case& c : cases) {
    const std::string name = "vura.ptx.mbarrier_" + c.part;
    SCOPED_TRACE(name);
    EXPECT_EQ(sync::is_mbarrier_statement_call(name), c.statement);
    EXPECT_EQ(sync::is_mbarrier_query_call(name), c.query);
    EXPECT_EQ(sync::is_drop_call(name), c.drop);
    EXPECT_EQ(sync::is_no_complete_call(name), c.no_complete);
    auto base = sync::multicast_base(name);
    // An empty optional is mapped to the dash of the table, so presence and value are checked by
    // one comparison. The base comes back with its full vura.ptx.mbarrier_ prefix.
    EXPECT_EQ(base ? std::string(*base) : "-", c.base == "-" ? "-" : "vura.ptx.mbarrier_" + c.base);
  }
  // report_query recognises a name and describes it in one step. state_form is false here because
  // the parity form waits on a phase instead of a state token. A query without the report part
  // yields nothing, and so does a report name that lacks the mbarrier_ prefix.
  auto report = sync::report_query("vura.ptx.mbarrier_try_wait_parity_report_hint");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->try_wait);
  EXPECT_FALSE(report->state_form);
  EXPECT_FALSE(sync::report_query("vura.ptx.mbarrier_try_wait_parity"));
  EXPECT_FALSE(sync::report_query("vura.ptx.try_wait_report"));
}

TEST_F(SyncTest, BarrierAndFenceMarkers) {
  // The arguments are semantic then scope, while the marker lists scope first. An acq_rel semantic
  // and an empty one both leave out the second parameter; sc and release are written out.
  EXPECT_EQ(sync::fence_variant("acq_rel", "gpu"), "v2::sync::variant::Fence<v2::sync::variant::Gpu>");
  EXPECT_EQ(sync::fence_variant("", "cta"), "v2::sync::variant::Fence<v2::sync::variant::Cta>");
  EXPECT_EQ(sync::fence_variant("sc", "sys"), "v2::sync::variant::Fence<v2::sync::variant::Sys, v2::sync::variant::Sc>");
  EXPECT_EQ(sync::fence_variant("release", "cluster"),
            "v2::sync::variant::Fence<v2::sync::variant::Cluster, v2::sync::variant::Release>");
  // An empty space becomes the marker All rather than an omitted parameter.
  EXPECT_EQ(sync::proxy_async_variant(""), "v2::sync::variant::ProxyAsync<v2::sync::variant::All>");
  EXPECT_EQ(sync::proxy_async_variant("shared::cluster"), "v2::sync::variant::ProxyAsync<v2::sync::variant::SharedCluster>");
  // Unlike a fence, an arrive with no semantic still names one, DefaultRelease, ahead of the flag.
  // The flag is the aligned modifier: BarrierAndFenceLines expects true for "aligned" and false
  // for an empty slot.
  EXPECT_EQ(sync::cluster_arrive_variant("", false),
            "v2::sync::variant::ClusterArrive<v2::sync::variant::DefaultRelease, false>");
  EXPECT_EQ(sync::cluster_arrive_variant("relaxed", true),
            "v2::sync::variant::ClusterArrive<v2::sync::variant::Relaxed, true>");
  EXPECT_EQ(sync::cluster_wait_variant(true), "v2::sync::variant::ClusterWait<true>");
}

// The variant strings of mbarrier statements: (callee, operands, modifiers
// action type sem scope space [extra]).
TEST_F(SyncTest, MbarrierStatementVariants) {
  const std::string P = "vura.ptx.mbarrier_";
  struct Case {
    std::string callee;
    std::vector<Any> operands;
    // Needs at least five entries, since the trace below reads index 2, the semantic, and index 4,
    // the space.
    std::vector<std::string_view> modifiers;
    // Compared in full. The outer marker carries no path, though one nested inside Multicast does.
    // For arrive, the space shared::cluster turns Local into Remote and a multicast call wraps the
    // result; the multicast complete_tx wraps CompleteTxLocal in spite of that space.
    std::string variant;
  };
  // Trailing boolean parameters are left out while they keep their defaults. ArriveLocalCount
  // takes drop, then a flag that relaxed turns false: a plain drop gives <true>, a relaxed arrive
  // <false, false>, a relaxed drop <true, false>. ArriveLocalCountState puts noComplete in front
  // of those two, so a drop alone reads <false, true>. noComplete selects the state variant even
  // without a state operand. A predicate changes the variant of an arrive by count and of
  // complete_tx, but not of an arrive by state or expect_tx.
  const std::vector<Case> cases = {
      {"arrive_form", {bar_, count_}, {"arrive", "b64", "", "", ""}, "ArriveLocalCount"},
      {"arrive_nocount", {bar_}, {"arrive", "b64", "", "", ""}, "ArriveLocal"},
      {"arrive_state", {bar_, state_}, {"arrive", "b64", "", "", ""}, "ArriveLocalCountState"},
      {"arrive_count_state", {bar_, state_, count_}, {"arrive", "b64", "", "", ""}, "ArriveLocalCountState"},
      {"arrive_no_complete", {bar_, state_, count_}, {"arrive", "b64", "", "", "", "noComplete"},
       "ArriveLocalCountState<true>"},
      {"arrive_no_complete_sink", {bar_, count_}, {"arrive", "b64", "", "", "", "noComplete"},
       "ArriveLocalCountState<true>"},
      {"arrive_drop", {bar_, count_}, {"arrive_drop", "b64", "", "", ""}, "ArriveLocalCount<true>"},
      {"arrive_drop_count_state", {bar_, state_, count_}, {"arrive_drop", "b64", "", "", ""},
       "ArriveLocalCountState<false, true>"},
      {"arrive_drop_no_complete", {bar_, state_, count_}, {"arrive_drop", "b64", "", "", "", "noComplete"},
       "ArriveLocalCountState<true, true>"},
      {"arrive_form", {bar_, count_}, {"arrive", "b64", "relaxed", "cta", ""}, "ArriveLocalCount<false, false>"},
      {"arrive_drop", {bar_, count_}, {"arrive_drop", "b64", "relaxed", "cluster", ""},
       "ArriveLocalCount<true, false>"},
      {"arrive_count_state", {bar_, state_, count_}, {"arrive", "b64", "relaxed", "cta", ""},
       "ArriveLocalCountState<false, false, false>"},
      {"arrive_pred", {bar_, count_, pred_}, {"arrive", "b64", "", "", ""}, "ArriveLocalCountPredicated"},
      {"arrive_state_pred", {bar_, state_, pred_}, {"arrive", "b64", "", "", ""}, "ArriveLocalCountState"},
      {"arrive_form", {bar_, count_}, {"arrive", "b64", "", "", "shared::cluster"}, "ArriveRemoteCount"},
      {"arrive_expect_tx", {bar_, count_}, {"arrive", "b64", "", "", "", "expect_tx"}, "ArriveExpectTxLocal"},
      {"arrive_expect_tx_state", {bar_, state_, count_}, {"arrive", "b64", "", "", "", "expect_tx"},
       "ArriveExpectTxLocalState"},
      {"arrive_multicast32", {bar_, count_, count_}, {"arrive", "b64", "", "", "shared::cluster", "multicast::cluster::32b"},
       "Multicast<v2::sync::variant::ArriveRemoteCount>"},
      {"arrive_multicast32_nocount", {bar_, count_}, {"arrive", "b64", "", "", "shared::cluster", "multicast::cluster::32b"},
       "Multicast<v2::sync::variant::ArriveRemoteCount>"},
      {"arrive_expect_tx_multicast32", {bar_, count_, count_},
       {"arrive", "b64", "", "", "shared::cluster", "expect_tx", "multicast::cluster::32b"},
       "Multicast<v2::sync::variant::ArriveExpectTxRemote>"},
      {"expect_tx", {bar_, count_}, {"expect_tx", "b64", "", "", ""}, "ExpectTx"},
      {"expect_tx_pred", {bar_, count_, pred_}, {"expect_tx", "b64", "relaxed", "cta", ""}, "ExpectTx"},
      {"complete_tx_pred", {bar_, count_, pred_}, {"complete_tx", "b64", "relaxed", "cta", ""},
       "CompleteTxLocalPredicated"},
      {"complete_tx_multicast32", {bar_, count_, count_},
       {"complete_tx", "b64", "", "", "shared::cluster", "multicast::cluster::32b"},
       "Multicast<v2::sync::variant::CompleteTxLocal>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee + " " + std::string(c.modifiers[2]) + " " + std::string(c.modifiers[4]));
    EXPECT_EQ(Variant(Ptx(P + c.callee, c.operands, c.modifiers)), c.variant);
  }
}

TEST_F(SyncTest, DecodingRefusals) {
  const std::string P = "vura.ptx.";
  // The same kind of lvalue as dst_ but int32, so the rows using it are refused for the dtype of
  // their destination.
  auto i32_dst = frontend_test::Load(frontend_test::Buffer("o", "int32", {I32(1)}), {I32(0)});
  auto u8_dst = frontend_test::Load(frontend_test::Buffer("v", "uint8", {I32(1)}), {I32(0)});
  struct Case {
    std::string name;
    Any call;
    // The full text, including the kind in front: NotCovered for the layout without a digit,
    // Unsupported for the other rows. The name inside can differ from the callee:
    // mbarrier_arrive_form is reported as vura.ptx.mbarrier_arrive and bar_arrive_nocount as
    // vura.ptx.bar_arrive.
    std::string failure;
  };
  // The order of checks shows where a row breaks two rules. "report value dtype" passes the int32
  // phase as state token and a uint32 destination for the value; the failure names the value, so
  // that destination is checked before the token, whose own refusal the next row shows. The
  // register counts cover both halves of their rule: 100 lies within 24 to 256 but is not a
  // multiple of 8, and 16 is a multiple of 8 but below 24.
  const Case cases[] = {
      {"init layout", Ptx(P + "mbarrier_init", {bar_, count_}, {"init", "b64", "layout::v2", ""}),
       "Unsupported: vura.ptx.mbarrier_init requires layout::v0 or layout::v1, got \"layout::v2\""},
      {"init cluster space", Ptx(P + "mbarrier_init", {bar_, count_}, {"init", "b64", "", "shared::cluster"}),
       "Unsupported: vura.ptx.mbarrier_init has unsupported space \"shared::cluster\""},
      {"layout digit", Ptx(P + "mbarrier_check_layout", {dst_, bar_}, {"layout::vx"}),
       "NotCovered: vura.ptx.mbarrier_check_layout layout does not end in a digit"},
      {"pending count int32", Ptx(P + "mbarrier_pending_count", {i32_dst, state_}, {}),
       "Unsupported: vura.ptx.mbarrier_pending_count.count requires a uint32 TensorLoad lvalue"},
      {"half sem/scope", Ptx(P + "mbarrier_arrive_form", {bar_, count_}, {"arrive", "b64", "release", "", ""}),
       "Unsupported: vura.ptx.mbarrier_arrive requires semantic and scope to be both present or both omitted"},
      {"complete_tx gpu", Ptx(P + "mbarrier_complete_tx", {bar_, count_}, {"complete_tx", "b64", "relaxed", "gpu", ""}),
       "Unsupported: vura.ptx.mbarrier_complete_tx requires relaxed semantics at cta or cluster scope"},
      {"complete_tx bare", Ptx(P + "mbarrier_complete_tx", {bar_, count_}, {"complete_tx", "b64", "", "", ""}),
       "Unsupported: vura.ptx.mbarrier_complete_tx requires relaxed semantics at cta or cluster scope"},
      {"remote state", Ptx(P + "mbarrier_arrive_state", {bar_, state_}, {"arrive", "b64", "", "", "shared::cluster"}),
       "Unsupported: vura.ptx.mbarrier_arrive_state cannot return state from a cluster shared barrier"},
      {"report conditional",
       Ptx(P + "mbarrier_try_wait_parity_report", {dst_, bar_, phase_, dst_},
           {"try_wait", "", "", "", "b64", "parity", "phase_type::conditional"}),
       "Unsupported: vura.ptx.mbarrier_try_wait_parity_report modifier \"phase_type\" must be one of "
       "[\"phase_type::primary\"], got \"phase_type::conditional\""},
      {"report value dtype",
       Ptx(P + "mbarrier_test_wait_report_value", {dst_, bar_, phase_, dst_, dst_},
           {"test_wait", "", "", "", "b64", "phase_type::primary"}),
       "Unsupported: vura.ptx.mbarrier_test_wait_report_value.report_value must be a uint8 TensorLoad lvalue"},
      {"report token dtype",
       Ptx(P + "mbarrier_test_wait_report", {dst_, bar_, phase_, dst_}, {"test_wait", "", "", "", "b64", "phase_type::primary"}),
       "Unsupported: vura.ptx.mbarrier_test_wait_report.state must have dtype in [\"uint64\"], got \"int32\""},
      {"arrive without count", Ptx(P + "bar_arrive_nocount", {count_}, {"", "arrive"}),
       "Unsupported: vura.ptx.bar_arrive requires an explicit thread count"},
      {"popc of pred", Ptx(P + "bar_red_popc", {dst_, count_, pred_}, {"", "red", "popc", "pred"}),
       "Unsupported: vura.ptx.bar_red_popc has unsupported reduction/type"},
      {"and of u32", Ptx(P + "bar_red_pred", {dst_, count_, pred_}, {"", "red", "and", "u32"}),
       "Unsupported: vura.ptx.bar_red_pred has unsupported reduction/type"},
      {"reduction into int32", Ptx(P + "bar_red_popc", {i32_dst, count_, pred_}, {"", "red", "popc", "u32"}),
       "Unsupported: vura.ptx.bar_red_popc destination must be a uint32 TensorLoad"},
      {"cluster wait release", Ptx(P + "barrier_cluster_wait", {}, {"cluster", "wait", "release", "aligned"}),
       "Unsupported: vura.ptx.barrier_cluster_wait has unsupported semantic \"release\""},
      {"cluster arrive acquire", Ptx(P + "barrier_cluster_arrive", {}, {"cluster", "arrive", "acquire", ""}),
       "Unsupported: vura.ptx.barrier_cluster_arrive has unsupported semantic \"acquire\""},
      {"cluster action", Ptx(P + "barrier_cluster_arrive", {}, {"cluster", "wait", "", ""}),
       "Unsupported: vura.ptx.barrier_cluster_arrive requires action \"arrive\", got \"wait\""},
      {"fence scope", Ptx(P + "fence", {}, {"sc", "block"}), "Unsupported: vura.ptx.fence has unsupported scope \"block\""},
      {"proxy kind", Ptx(P + "fence_proxy", {}, {"proxy", "generic", ""}),
       "Unsupported: vura.ptx.fence_proxy proxy kind \"generic\" is not modeled; expected 'async'"},
      {"init fence", Ptx(P + "fence_mbarrier_init", {}, {"mbarrier_init", "acquire", "cluster"}),
       "Unsupported: vura.ptx.fence_mbarrier_init requires sem=release, got \"acquire\""},
      {"setmaxnreg range", Ptx(P + "setmaxnreg", {U32(100)}, {"sync", "aligned", "u32", "inc"}),
       "Unsupported: vura.ptx.setmaxnreg.register_count must be a multiple of 8 in 24..=256, got 100"},
      {"setmaxnreg 16", Ptx(P + "setmaxnreg", {U32(16)}, {"sync", "aligned", "u32", "dec"}),
       "Unsupported: vura.ptx.setmaxnreg.register_count must be a multiple of 8 in 24..=256, got 16"},
      {"setmaxnreg dynamic", Ptx(P + "setmaxnreg", {count_}, {"sync", "aligned", "u32", "inc"}),
       "Unsupported: vura.ptx.setmaxnreg.register_count must be a static integer"},
      {"setmaxnreg action", Ptx(P + "setmaxnreg", {U32(32)}, {"sync", "aligned", "u32", "up"}),
       "Unsupported: vura.ptx.setmaxnreg has invalid action \"up\""},
      {"setmaxnreg type", Ptx(P + "setmaxnreg", {U32(32)}, {"sync", "aligned", "s32", "inc"}),
       "Unsupported: vura.ptx.setmaxnreg requires type=u32, got \"s32\""},
      {"grid action", Ptx(P + "griddepcontrol", {}, {"launch"}),
       "Unsupported: vura.ptx.griddepcontrol has unsupported action \"launch\""},
      {"try_cancel type", Ptx(P + "clusterlaunchcontrol_try_cancel", {bar_, bar_},
                              {"try_cancel", "async", "", "mbarrier::complete_tx::bytes", "", "b64"}),
       "Unsupported: vura.ptx.clusterlaunchcontrol_try_cancel modifier \"type\" must be one of [\"b128\"], got \"b64\""},
      {"no result", OpCall("vura.ptx.mbarrier_arrive", {bar_, S(""), S("")}),
       "Unsupported: vura.ptx.mbarrier_arrive must return void, got result type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FailureText gives "ok" for a call that decodes, so a row whose call is accepted fails this
    // comparison too.
    EXPECT_EQ(FailureText(Decode(c.call)), c.failure);
  }
  // Accepted edge values.
  for (int64_t count : {24, 256}) {
    auto parts = Decode(Ptx(P + "setmaxnreg", {U32(count)}, {"sync", "aligned", "u32", "inc"}));
    // An ASSERT, because the std::get below reads a value that exists only on success.
    ASSERT_TRUE(parts.ok()) << FailureText(parts);
    EXPECT_EQ(std::get<sync::Setmaxnreg>(parts.value()).register_count, count);
  }
  // The count may be an expression as long as it folds to a constant: 200 + 32 gives 232, which is
  // 29 * 8 and inside the range. The variable count_ in the table is refused as not static.
  auto folded = Decode(Ptx(P + "setmaxnreg", {frontend_test::Bin("Add", U32(200), U32(32))}, {"sync", "aligned", "u32", "inc"}));
  ASSERT_TRUE(folded.ok()) << FailureText(folded);
  EXPECT_EQ(std::get<sync::Setmaxnreg>(folded.value()).register_count, 232);
  // Checking a layout accepts versions that initialising does not: v7 decodes to the number 7,
  // while mbarrier_init asks for v0 or v1.
  auto layout = Decode(Ptx(P + "mbarrier_check_layout", {dst_, bar_}, {"layout::v7"}));
  ASSERT_TRUE(layout.ok()) << FailureText(layout);
  EXPECT_EQ(std::get<sync::MbarrierCheckLayout>(layout.value()).layout, 7);
  // The multicast form is accepted with semantic and scope both empty, where the plain complete_tx
  // in the table is refused for the same modifiers.
  EXPECT_EQ(FailureText(Decode(Ptx(P + "mbarrier_complete_tx_multicast32", {bar_, count_, count_},
                                   {"complete_tx", "b64", "", "", "shared::cluster", "multicast::cluster::32b"}))),
            "ok");
  // Counterpart of the "report token dtype" row: with the uint64 state_ in the token slot, a
  // report without parity decodes.
  EXPECT_EQ(FailureText(Decode(Ptx(P + "mbarrier_test_wait_report_novalue", {dst_, bar_, state_, dst_},
                                   {"test_wait", "", "", "", "b64", "phase_type::primary"}))),
            "ok");
}

TEST_F(SyncTest, QueryMarkers) {
  const std::string P = "vura.ptx.mbarrier_";
  struct Case {
    Any call;
    std::string marker;
  };
  // The slot order differs from that of mbarrier statements: semantic and scope directly follow
  // the action and the type comes fifth, with parity and phase type after it where the form has
  // them. Markers are put together from parts: State for a query without parity, Relaxed for that
  // semantic, <true> for a conditional phase, and Report around the whole for a report form. The
  // conditional phase is accepted here on a plain query, while DecodingRefusals has the report
  // form refusing it.
  const Case cases[] = {
      {Ptx(P + "test_wait_parity", {dst_, bar_, phase_}, {"test_wait", "", "", "", "b64", "parity"}), "TestWaitParity"},
      {Ptx(P + "try_wait", {dst_, bar_, state_}, {"try_wait", "relaxed", "cta", "", "b64"}), "TryWaitStateRelaxed"},
      {Ptx(P + "try_wait_parity_phase", {dst_, bar_, phase_},
           {"try_wait", "", "", "", "b64", "parity", "phase_type::conditional"}),
       "TryWaitParity<true>"},
      {Ptx(P + "try_wait_parity_report", {dst_, bar_, phase_, dst_},
           {"try_wait", "relaxed", "cluster", "", "b64", "parity", "phase_type::primary"}),
       "Report<v2::sync::variant::TryWaitParityRelaxed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    // Both stages are run here instead of through Decode, because the marker needs the
    // intermediate PTX decoding as well as the query record.
    auto ptx = ctx_.ptx_cache.ptx_decoded(Obj(c.call));
    ASSERT_TRUE(ptx.ok()) << FailureText(ptx);
    auto parts = sync::decode_ptx_sync(ctx_, ptx.value());
    ASSERT_TRUE(parts.ok()) << FailureText(parts);
    const auto& q = std::get<sync::MbarrierQuery>(parts.value());
    EXPECT_EQ(sync::mbarrier_query_marker(ptx.value(), q.semantic, q.try_wait, q.state_form), c.marker);
  }
}

TEST_F(SyncTest, BarrierAndFenceLines) {
  const std::string P = "vura.ptx.";
  // Holds the opening parenthesis and the two leading arguments, so a row joins the callee, this
  // text and the remainder from SITE on.
  const std::string ctx = "(warp, v2_context(ctx), ";
  struct Case {
    std::string name;
    Any call;
    Lines lines;
  };
  // The bar and barrier.sync calls are wrapped in a test for a non-empty active mask; the cluster
  // barriers, fences and control calls are not. A missing count becomes 32_i64. The aligned
  // modifier decides the callee of barrier.sync: with it the call lowers to bar_sync, without it
  // to barrier_sync. The syncs, the cluster wait, setmaxnreg and try_cancel are awaited, whereas
  // the arrives, the fences and griddepcontrol are not.
  const std::vector<Case> cases = {
      {"bar.sync without count", Ptx(P + "bar_sync_form", {U32(1)}, {"", "sync"}),
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::bar_sync" + ctx + "SITE, (1_u32) as i64, 32_i64).await?;", "}"}},
      {"unaligned barrier.sync", Ptx(P + "barrier_sync", {U32(1)}, {"", "sync", ""}),
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::barrier_sync" + ctx + "SITE, (1_u32) as i64, 32_i64).await?;", "}"}},
      {"aligned barrier.sync", Ptx(P + "barrier_sync", {U32(1)}, {"", "sync", "aligned"}),
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::bar_sync" + ctx + "SITE, (1_u32) as i64, 32_i64).await?;", "}"}},
      {"bar.arrive", Ptx(P + "bar_arrive", {U32(1), U32(64)}, {"", "arrive"}),
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::bar_arrive" + ctx + "SITE, (1_u32) as i64, (64_u32) as i64)?;", "}"}},
      {"cluster arrive", Ptx(P + "barrier_cluster_arrive", {}, {"cluster", "arrive", "relaxed", "aligned"}),
       {"v2::sync::barrier_cluster_arrive::<v2::sync::variant::ClusterArrive<v2::sync::variant::Relaxed, true>>" + ctx +
        "SITE, ())?;"}},
      {"cluster wait", Ptx(P + "barrier_cluster_wait", {}, {"cluster", "wait", "acquire", ""}),
       {"v2::sync::barrier_cluster_wait::<v2::sync::variant::ClusterWait<false>>" + ctx + "SITE, ()).await?;"}},
      {"fence", Ptx(P + "fence", {}, {"acquire", "cta"}),
       {"v2::sync::fence::<v2::sync::variant::Fence<v2::sync::variant::Cta, v2::sync::variant::Acquire>>" + ctx +
        "SITE, ())?;"}},
      {"fence.proxy", Ptx(P + "fence_proxy", {}, {"proxy", "async", ""}),
       {"v2::sync::fence_proxy_async::<v2::sync::variant::ProxyAsync<v2::sync::variant::All>>" + ctx + "SITE, ())?;"}},
      {"fence.mbarrier_init", Ptx(P + "fence_mbarrier_init", {}, {"mbarrier_init", "release", "cluster"}),
       {"v2::sync::fence_mbarrier_init" + ctx + "SITE)?;"}},
      {"griddepcontrol", Ptx(P + "griddepcontrol", {}, {"launch_dependents"}),
       {"v2::control::griddepcontrol" + ctx + "SITE)?;"}},
      {"setmaxnreg", Ptx(P + "setmaxnreg", {U32(240)}, {"sync", "aligned", "u32", "dec"}),
       {"v2::control::setmaxnreg::<v2::control::variant::SetmaxnregDecrease>" + ctx + "SITE, 240_u32).await?;"}},
      {"try_cancel multicast",
       Ptx(P + "clusterlaunchcontrol_try_cancel", {bar_, bar_},
           {"try_cancel", "async", "", "mbarrier::complete_tx::bytes", "multicast::cluster::all", "b128"}),
       {"v2::control::clc_try_cancel::<true>" + ctx +
        "SITE, v2_address::<v2::Shared>((bar).clone()), v2_address::<v2::Shared>((bar).clone())).await?;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lowered out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    // The sizes must agree before the loop indexes both lists with the same i. As an ASSERT, a
    // mismatch also ends the whole test, so later rows are not tried.
    ASSERT_EQ(out.lines.size(), c.lines.size()) << testing::PrintToString(out.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::string expected = c.lines[i];
      // The replacement goes into the expected line, not the generated one: the four characters of
      // SITE give way to the actual text from kSite to its closing parenthesis, and the whole line
      // is then compared exactly. The first SITE of a line is the one replaced.
      if (size_t at = expected.find("SITE"); at != std::string::npos) {
        // The site is the call's op id, whatever number the plan gives it.
        const size_t open = out.lines[i].find(kSite);
        ASSERT_NE(open, std::string::npos) << out.lines[i];
        const size_t close = out.lines[i].find(')', open);
        expected.replace(at, 4, out.lines[i].substr(open, close - open + 1));
      }
      EXPECT_EQ(out.lines[i], expected);
    }
  }
}

TEST_F(SyncTest, PredicatedBarrierClosesBothBlocks) {
  // The predicate first narrows the active mask, and inside the outer block ctx is rebound to that
  // mask. The inner test is the guard a plain bar_sync gets, now reading the narrowed ctx, so two
  // blocks are open at the call and two braces must close them.
  Lowered out = Lower(Ptx("vura.ptx.bar_sync_pred", {U32(1), pred_}, {"", "sync"}));
  ASSERT_EQ(out.status, "ok");
  // Seven lines: the mask, the outer test, the rebinding, the inner test, the barrier call and two
  // braces. The call at index 4 holds the site and is not compared here.
  ASSERT_EQ(out.lines.size(), 7u) << testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines[0], "let barrier_instruction_mask_0 = if p { ctx.active_mask() } else { WarpMask::EMPTY };");
  EXPECT_EQ(out.lines[1], "if !barrier_instruction_mask_0.is_empty() {");
  EXPECT_EQ(out.lines[2], "    let mut ctx = ctx.with_active_mask(barrier_instruction_mask_0);");
  EXPECT_EQ(out.lines[3], "    if !ctx.active_mask().is_empty() {");
  EXPECT_EQ(out.lines[5], "    }");
  EXPECT_EQ(out.lines[6], "}");
}

TEST_F(SyncTest, MbarrierLines) {
  const std::string P = "vura.ptx.mbarrier_";
  struct Case {
    std::string name;
    Any call;
    std::string first;  // the engine call line, the site replaced by SITE
  };
  // count_ and phase_ are bound as uniform values, and the expected calls read them through the
  // temporary broadcast_0, not as n or phase. layout::v1 shows up as MbarrierInit<true>. Of the
  // two queries, try_wait is awaited and test_wait is not.
  const Case cases[] = {
      {"init", Ptx(P + "init", {bar_, count_}, {"init", "b64", "layout::v1", ""}),
       "v2::sync::mbarrier_init::<v2::sync::variant::MbarrierInit<true>>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Shared>((bar).clone()), v2_register((broadcast_0).clone())))?;"},
      {"arrive", Ptx(P + "arrive_form", {bar_, count_}, {"arrive", "b64", "", "", ""}),
       "v2::sync::mbarrier_arrive::<v2::sync::variant::ArriveLocalCount>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Shared>((bar).clone()), v2_register((broadcast_0).clone())))?;"},
      {"expect_tx", Ptx(P + "expect_tx", {bar_, count_}, {"expect_tx", "b64", "", "", ""}),
       "v2::sync::mbarrier_expect_tx::<v2::sync::variant::ExpectTx>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Shared>((bar).clone()), v2_register((broadcast_0).clone())))?;"},
      {"multicast nocount", Ptx(P + "arrive_multicast32_nocount", {bar_, count_},
                                {"arrive", "b64", "", "", "shared::cluster", "multicast::cluster::32b"}),
       "let mbarrier_target_rank_0 = (bar).shared_target_cta_ranks(&ctx, ctx.active_mask())?;"},
      {"try_wait", Ptx(P + "try_wait_parity_form", {dst_, bar_, phase_}, {"try_wait", "", "", "", "b64", "parity"}),
       "let mbarrier_query_0 = v2::sync::mbarrier_try_wait::<v2::sync::variant::TryWaitParity>(warp, v2_context(ctx), "
       "SITE, (v2_address::<v2::Shared>((bar).clone()), v2_register((broadcast_0).clone()))).await?;"},
      {"test_wait", Ptx(P + "test_wait_parity", {dst_, bar_, phase_}, {"test_wait", "", "", "", "b64", "parity"}),
       "let mbarrier_query_0 = v2::sync::mbarrier_test_wait::<v2::sync::variant::TestWaitParity>(warp, "
       "v2_context(ctx), SITE, (v2_address::<v2::Shared>((bar).clone()), v2_register((broadcast_0).clone())))?;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lowered out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    ASSERT_FALSE(out.lines.empty());
    // The line of the engine call (or of the first line the statement needs).
    std::string line = out.lines[0];
    // The first line need not be the wanted one, since broadcast_0 has to be bound before the call
    // that reads it. The first line with either text wins: for the multicast row that is the
    // target rank line, ahead of any engine call.
    for (const std::string& l : out.lines) {
      if (l.find("v2::sync::") != std::string::npos || l.find("mbarrier_target_rank") != std::string::npos) {
        line = l;
        break;
      }
    }
    // Here the generated line is normalised to SITE, the reverse of what BarrierAndFenceLines
    // does. The rank line has no site and passes through as it is.
    if (size_t open = line.find(kSite); open != std::string::npos) {
      line.replace(open, line.find(')', open) - open + 1, "SITE");
    }
    EXPECT_EQ(line, c.first);
  }
}

TEST_F(SyncTest, ReportQueryStoresEachResult) {
  // The report value slot demands a uint8 destination, so dst_ cannot serve for it.
  Any value_dst = frontend_test::Load(out8_, {I32(0)});
  // The query yields a triple: readiness, report predicate, report value. Fields .1 and .2 have to
  // be read before mbarrier_query_0 is rebound to field .0, because from that line on the name
  // means the readiness alone and the triple is out of reach.
  Lowered out = Lower(Ptx("vura.ptx.mbarrier_try_wait_parity_report_value", {dst_, bar_, phase_, dst_, value_dst},
                          {"try_wait", "", "", "", "b64", "parity", "phase_type::primary"}));
  ASSERT_EQ(out.status, "ok");
  // The report lines, the readiness rebinding and one store per result, in
  // order: report predicate, report value, readiness.
  const Lines in_order = {
      "let mbarrier_query_0_report_1 = v2_register_out(mbarrier_query_0.1.map(|_, value| u32::from(value)));",
      "let mbarrier_query_0_report_2 = v2_register_out(mbarrier_query_0.2);",
      "let mbarrier_query_0 = mbarrier_query_0.0;",
      "let mbarrier_query_0 = v2_register_out(mbarrier_query_0.map(|_, ready| u32::from(ready)));",
  };
  size_t at = 0;
  std::vector<size_t> found;
  // The position is not moved past a match, yet one line cannot match twice because the expected
  // texts differ. The search never goes back, so finding all of them proves their order; a text
  // that is missing or comes too early runs the position to the end and fails the ASSERT with the
  // whole output.
  for (const std::string& expected : in_order) {
    while (at < out.lines.size() && out.lines[at] != expected) ++at;
    ASSERT_LT(at, out.lines.size()) << expected << "\n" << testing::PrintToString(out.lines);
    found.push_back(at);
  }
  // A store of each report follows its binding before the next one.
  EXPECT_GT(found[1] - found[0], 1u);
  EXPECT_GT(found[2] - found[1], 1u);
  EXPECT_LT(found[3] + 1, out.lines.size());
}

TEST_F(SyncTest, LegacyRows) {
  struct Case {
    std::string name;
    Any call;
    std::string status;
    Lines lines;  // the site replaced by SITE
  };
  // cta_sync and tvm_storage_sync lower to a guarded bar_sync with barrier 0 and count 32.
  // cluster_sync has no engine call of its own: it writes an arrive and then a wait, both aligned.
  // Argument counts are checked, so a storage sync of two arguments and a warp_sync with one are
  // refused.
  const Case cases[] = {
      {"cta_sync", OpCall("vura.cuda.cta_sync", {}), "ok",
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::bar_sync(warp, v2_context(ctx), SITE, 0_i64, 32_i64).await?;",
        "}"}},
      {"storage sync", OpCall("vura.tvm_storage_sync", {S("shared"), I32(0), I32(0)}), "ok",
       {"if !ctx.active_mask().is_empty() {", "    v2::sync::bar_sync(warp, v2_context(ctx), SITE, 0_i64, 32_i64).await?;",
        "}"}},
      {"storage sync of two", OpCall("vura.tvm_storage_sync", {S("shared"), I32(0)}),
       "Unsupported: vura.tvm_storage_sync expects 3 arguments, got 2", {}},
      {"warp_sync", OpCall("vura.cuda.warp_sync", {}), "ok",
       {"v2::warp::bar_warp_sync(warp, v2_context(ctx), SITE, v2::R::splat(u32::MAX)).await?;"}},
      {"warp_sync with a mask", OpCall("vura.cuda.warp_sync", {U32(1)}),
       "Unsupported: vura.cuda.warp_sync expects 0 arguments, got 1", {}},
      {"grid_sync", OpCall("vura.cuda.grid_sync", {}), "ok",
       {"v2::collective::grid_sync(warp, v2_context(ctx), SITE).await?;"}},
      {"cluster_sync", OpCall("vura.cuda.cluster_sync", {}), "ok",
       {"v2::sync::barrier_cluster_arrive::<v2::sync::variant::ClusterArrive<v2::sync::variant::DefaultRelease, "
        "true>>(warp, v2_context(ctx), SITE, ())?;",
        "v2::sync::barrier_cluster_wait::<v2::sync::variant::ClusterWait<true>>(warp, v2_context(ctx), SITE, ()).await?;"}},
      {"thread_fence", OpCall("vura.cuda.thread_fence", {}), "ok",
       {"v2::sync::fence::<v2::sync::variant::Fence<v2::sync::variant::Gpu, v2::sync::variant::Sc>>(warp, "
        "v2_context(ctx), SITE, ())?;"}},
      {"printf of a format only", OpCall("vura.cuda.printf", {S("hi")}), "ok", {"let debug_printf_0: u64 = SITEN;"}},
      {"printf of a half", OpCall("vura.cuda.printf", {S("%f"), tvm_test::Var("h", "float16")}),
       "Unsupported: vura.cuda.printf unsupported argument dtypes [\"float16\"]", {}},
      {"printf without format", OpCall("vura.cuda.printf", {I32(1)}),
       "Unsupported: vura.cuda.printf requires a static format string", {}},
      {"a result", OpCall("vura.cuda.cta_sync", {}, "int32"), "Unsupported: vura.cuda.cta_sync must have a void result",
       {}},
      {"wait phase dtype", OpCall("vura.cuda.mbarrier_wait", {bar_, tvm_test::Var("f", "float32")}),
       "Unsupported: vura.cuda.mbarrier_wait.phase must have dtype in [\"int16\", \"int32\", \"int64\", "
       "\"int8\", \"uint16\", \"uint32\", \"uint64\", \"uint8\"], got \"float32\"",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lowered out = Lower(c.call);
    EXPECT_EQ(out.status, c.status);
    // Refused rows end here, so their line lists stay empty and lines written before the refusal
    // do not matter.
    if (c.status != "ok") continue;
    ASSERT_EQ(out.lines.size(), c.lines.size()) << testing::PrintToString(out.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::string line = out.lines[i];
      if (size_t open = line.find(kSite); open != std::string::npos) {
        line.replace(open, line.find(')', open) - open + 1, "SITE");
      } else if (size_t eq = line.find(": u64 = "); eq != std::string::npos) {
        // The printf line carries a bare number instead of a site. Whatever follows the eight
        // characters of ": u64 = " is cut off and replaced, so the name debug_printf_0 and the
        // type are still compared while the number is not.
        line = line.substr(0, eq + 8) + "SITEN;";
      }
      EXPECT_EQ(line, c.lines[i]);
    }
  }
  // Both legacy waits write the same lines.
  Lowered wait = Lower(OpCall("vura.cuda.mbarrier_wait", {bar_, phase_}));
  // These lines are compared as generated, site numbers included; the two kernels have the same
  // shape, so their numbering has to agree as well.
  Lowered cluster = Lower(OpCall("vura.cuda.mbarrier_wait_acquire_cluster", {bar_, phase_}));
  ASSERT_EQ(wait.status, "ok");
  EXPECT_EQ(wait.lines, cluster.lines);
}

TEST_F(SyncTest, SetmaxnregStateAndInitialCount) {
  // A default State stands for a kernel without setmaxnreg. The initial count is then absent, and
  // zero blocks, which the table below refuses, do not matter.
  sync::State unused;
  EXPECT_EQ(FailureText(sync::calling_initial_count(unused, 8, 0)), "ok");
  EXPECT_FALSE(sync::calling_initial_count(unused, 8, 0).value());
  const std::string too_few =
      "Unsupported: launch bounds cannot provide the minimum 24 registers per thread required by setmaxnreg";
  struct Case {
    // The register bound that increasing setmaxnreg calls leave behind, empty when there were
    // none.
    std::optional<int64_t> bound;
    int64_t warps, blocks;
    std::string expected;
  };
  // The figures fit 2048 / (warps * blocks), rounded down to a multiple of 8 and capped at the
  // bound, or at 256 without one. 8 * 2 gives 128, below the bound of 232; 12 * 2 gives 85.3 and
  // so 80; 4 * 32 gives 16, under the minimum of 24. Zero warps are refused with that same text,
  // not by a division by zero. The INT64_MAX rows have products that do not fit in int64_t and
  // must be refused as well, not wrap around to a usable count.
  const Case cases[] = {
      {232, 8, 1, "232"},
      {232, 8, 2, "128"},
      {std::nullopt, 12, 2, "80"},
      {std::nullopt, 8, 1, "256"},
      {std::nullopt, 8, 0, "Unsupported: min_blocks_per_sm must be positive"},
      {std::nullopt, 4, 32, too_few},
      {std::nullopt, 0, 1, too_few},
      {std::nullopt, 8, INT64_MAX, too_few},
      {std::nullopt, INT64_MAX, 3, too_few},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.warps) + " warps, " + std::to_string(c.blocks) + " blocks");
    auto count = sync::calling_initial_count(sync::State{true, c.bound}, c.warps, c.blocks);
    // A missing count would print as -1, which no row expects, so an empty result cannot pass for
    // a number.
    EXPECT_EQ(count.ok() ? std::to_string(count.value().value_or(-1)) : FailureText(count), c.expected);
  }
}

TEST_F(SyncTest, SetmaxnregRaisesTheBoundOnlyWhenIncreasing) {
  // The decrease carries the larger number, so a bound that took it in as a maximum would end at
  // 240 instead of 232.
  Any dec = Ptx("vura.ptx.setmaxnreg", {U32(240)}, {"sync", "aligned", "u32", "dec"});
  Any inc = Ptx("vura.ptx.setmaxnreg", {U32(232)}, {"sync", "aligned", "u32", "inc"});
  Any first = tvm_test::Evaluate(dec);
  Any second = tvm_test::Evaluate(inc);
  // Both statements are planned as one sequence but emitted singly through the same emitter, so
  // the state can be read between them. first and second are the very objects inside the planned
  // sequence.
  Emitter& e = Make(Plan(frontend_test::Func({}, frontend_test::Seq({first, second}))));
  ASSERT_EQ(FailureText(e.emit_stmt_inner(first.as<tvm::vura::Stmt>(), nullptr)), "ok");
  // A decrease marks the kernel as using setmaxnreg, which is enough for calling_initial_count to
  // work out a count, yet it leaves the bound empty.
  EXPECT_TRUE(e.families.sync.used);
  EXPECT_FALSE(e.families.sync.register_bound);
  ASSERT_EQ(FailureText(e.emit_stmt_inner(second.as<tvm::vura::Stmt>(), nullptr)), "ok");
  EXPECT_EQ(e.families.sync.register_bound.value_or(-1), 232);
}

}  // namespace
}  // namespace sync_test
}  // namespace emit_test
