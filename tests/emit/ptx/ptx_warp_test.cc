// The PTX warp collectives through the call dispatch: the engine call of
// each collective with its fresh names in order, the stores of data and
// predicate results, and the forms the handler refuses.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_warp_test {

using frontend_test::OpCall;
using N = PtxRegisters::Names;
using PtxWarp = PtxRegisters;


// Names carry a running number, so the suffix in a fragment fixes how many ptx_ names were drawn
// before it. The float shuffle reaches raw_3 after a lane mask, an access mask and source bits;
// the uint32 shuffle reaches raw_2 because it needs no bits temporary. Broadcast operands count on
// their own, which is why broadcast_0 stands beside a ptx_ name ending in 0.
TEST_F(PtxWarp, CollectivesWriteTheirCalls) {
  // A case lists selected fragments, found in this order with other lines allowed between them. A
  // first entry that begins with Unsupported makes the case a refusal, as for the int64 source of
  // an s32 reduction. The active mask passes no operand tuple: its raw register is number 0, the
  // unwrapped bits number 1.
  Check({
      {"activemask lowers no member mask",
       [](const N& n) { return PtxCall("activemask", {n.Reg("uint32")}, {"b32"}); },
       {"let ptx_activemask_raw_0 = v2::warp::activemask(warp, v2_context(ctx), SITE)?;",
        "let ptx_activemask_bits_1 = v2_register_out(ptx_activemask_raw_0);", "&(ptx_activemask_bits_1))?;"}},
      {"shfl bfly: source masks before operand a",
       [](const N& n) {
         // A float32 source travels in the U32 carrier: its bits are bound as number 2, shuffled,
         // and turned back with f32::from_bits. The source lane mask is computed before that and
         // holds numbers 0 and 1. The collective takes broadcast_0, the source bits, then
         // broadcast_1 and broadcast_2.
         return PtxCall("shfl_sync", {n.Reg("float32"), n.Var("float32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32")},
                     {"b32", "bfly"});
       },
       {"let ptx_shfl_source_lane_mask_0 = v2::warp::shfl_source_mask_bfly(v2_context(ctx), "
        "v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), v2_register((broadcast_2).clone()))?;",
        "let ptx_shfl_source_access_mask_1 = WarpMask::from_bits(ptx_shfl_source_lane_mask_0.bits());",
        "let ptx_shfl_source_bits_2 = ",
        "let ptx_shfl_raw_3 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, "
        "v2::warp::variant::Butterfly, v2::warp::variant::DataOnly>>(warp, v2_context(ctx), SITE, "
        "(v2_register((broadcast_0).clone()), v2_register((ptx_shfl_source_bits_2).clone()), "
        "v2_register((broadcast_1).clone()), v2_register((broadcast_2).clone())))?;",
        "let ptx_shfl_bits_4 = v2_register_out(ptx_shfl_raw_3);", "let ptx_shfl_result_5 = ",
        "f32::from_bits(ptx_shfl_bits_4[lane])"}},
      {"shfl_sync_p destructures the pair and stores the predicate second",
       [](const N& n) {
         // Two destinations come first, the data element and then the bool element. The pair is
         // split into raw numbers 3 and 4, the data is unwrapped as 5 and stored, then the
         // predicate is unwrapped as 6. It is widened to a 32-bit word, true as 1 and false as 0,
         // under number 7.
         return PtxCall("shfl_sync_p", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"),
                                     n.Var("uint32")},
                     {"b32", "idx"});
       },
       {"v2::warp::shfl_source_mask_idx(", "Shfl<v2::reg::variant::U32, v2::warp::variant::Index, "
        "v2::warp::variant::DataAndPredicate>>(",
        "let (ptx_shfl_bits_raw_3, ptx_shfl_predicate_raw_4) = ptx_shfl_raw_2;",
        "let ptx_shfl_bits_5 = v2_register_out(ptx_shfl_bits_raw_3);", "&(ptx_shfl_bits_5))?;",
        "let ptx_shfl_predicate_6 = v2_register_out(ptx_shfl_predicate_raw_4);",
        "let ptx_warp_predicate_u32_7 = WarpValue::from_fn(|lane| u32::from(ptx_shfl_predicate_6[lane]));"}},
      {"redux f32 with abs and NaN",
       [](const N& n) {
         // The slots are type, operation, abs and NaN. Here abs binds the absolute value as number
         // 0, which moves the raw result to 1, and NaN turns max into MaxNan; the next case leaves
         // both empty and gets raw number 0 with plain Min. The uint32 operand is broadcast first
         // although it is passed last, so broadcast_1 is the float source.
         return PtxCall("redux_sync_f32", {n.Reg("float32"), n.Var("float32"), n.Var("uint32")}, {"f32", "max", "abs", "NaN"});
       },
       {"let ptx_redux_absolute_0 = WarpValue::from_fn(|lane| broadcast_1[lane].abs());",
        "let ptx_redux_raw_1 = v2::warp::redux_sync::<v2::warp::variant::Redux<v2::reg::variant::F32, "
        "v2::warp::variant::MaxNan>>(warp, v2_context(ctx), SITE, (v2_register((broadcast_0).clone()), "
        "v2_register((ptx_redux_absolute_0).clone())))?;",
        "let ptx_redux_2 = v2_register_out(ptx_redux_raw_1);", "&(ptx_redux_2))?;"}},
      {"redux f32 without abs or NaN",
       [](const N& n) { return PtxCall("redux_sync_f32", {n.Reg("float32"), n.Var("float32"), n.Var("uint32")}, {"f32", "min", "", ""}); },
       {"let ptx_redux_raw_0 = v2::warp::redux_sync::<v2::warp::variant::Redux<v2::reg::variant::F32, "
        "v2::warp::variant::Min>>("}},
      {"redux s32 of an i64 source",
       [](const N& n) { return PtxCall("redux_sync", {n.Reg("int32"), n.Var("int64"), n.Var("uint32")}, {"s32", "add"}); },
       {"Unsupported: vura.ptx.redux_sync.a lowered to i64, expected i32"}},
      {"bitwise redux goes through the u32 carrier",
       [](const N& n) { return PtxCall("redux_sync_bitwise", {n.Reg("int32"), n.Var("int32"), n.Var("uint32")}, {"b32", "xor"}); },
       {"let ptx_redux_source_bits_0 = ", "Redux<v2::reg::variant::B32, v2::warp::variant::Xor>>(",
        "let ptx_redux_result_3 = "}},
      {"vote uni stores a predicate",
       [](const N& n) { return PtxCall("vote_sync", {n.Reg("bool"), n.Var("bool"), n.Var("uint32")}, {"uni", "pred"}); },
       {"let ptx_vote_raw_0 = v2::warp::vote_sync::<v2::warp::variant::Uniform>(warp, v2_context(ctx), SITE, "
        "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;",
        "let ptx_vote_1 = v2_register_out(ptx_vote_raw_0);",
        "let ptx_warp_predicate_u32_2 = WarpValue::from_fn(|lane| u32::from(ptx_vote_1[lane]));"}},
      {"ballot stores the 32 bits",
       [](const N& n) { return PtxCall("vote_sync_ballot", {n.Reg("int32"), n.Var("bool"), n.Var("uint32")}, {"ballot", "b32"}); },
       {"v2::warp::vote_sync::<v2::warp::variant::Ballot>(", "let ptx_vote_ballot_result_2 = "}},
      {"match b64 reads a 64-bit source and stores a 32-bit mask",
       [](const N& n) {
         // The b64 type describes the source, not the result: the int64 is recast as u64 under
         // number 0 and matched as B64, while the mask that comes back goes straight into a uint32
         // element. DataOnly marks the form without a predicate destination.
         return PtxCall("match_any_sync", {n.Reg("uint32"), n.Var("int64"), n.Var("uint32")}, {"b64", "sync", "any"});
       },
       {"let ptx_match_source_bits_0 = ", "as u64",
        "let ptx_match_raw_1 = v2::warp::match_sync::<v2::warp::variant::Match<v2::reg::variant::B64, "
        "v2::warp::variant::Any, v2::warp::variant::DataOnly>>(",
        "let ptx_match_mask_2 = v2_register_out(ptx_match_raw_1);", "&(ptx_match_mask_2))?;"}},
      {"match_all_sync_p",
       [](const N& n) {
         // A uint32 source needs no bits temporary, so the raw pair is number 0 here against 1 for
         // the b64 match. Numbers 1 and 2 split the pair; the unwrapped predicate is 4, which
         // leaves 3 for the data mask between them.
         return PtxCall("match_all_sync_p", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32"), n.Var("uint32")},
                     {"b32", "sync", "all"});
       },
       {"Match<v2::reg::variant::B32, v2::warp::variant::All, v2::warp::variant::DataAndPredicate>>(",
        "let (ptx_match_mask_raw_1, ptx_match_predicate_raw_2) = ptx_match_raw_0;",
        "let ptx_match_predicate_4 = v2_register_out(ptx_match_predicate_raw_2);"}},
      {"elect draws its five names first",
       [](const N& n) { return PtxCall("elect_sync", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32")}, {}); },
       {"let ptx_elect_raw_0 = v2::warp::elect_sync(warp, v2_context(ctx), SITE, v2_register((broadcast_0).clone()))?;",
        "let (ptx_elect_lane_raw_1, ptx_elect_predicate_raw_2) = ptx_elect_raw_0;",
        "let ptx_elect_lane_3 = v2_register_out(ptx_elect_lane_raw_1);",
        "let ptx_elect_predicate_4 = v2_register_out(ptx_elect_predicate_raw_2);", "&(ptx_elect_lane_3))?;",
        "let ptx_warp_predicate_u32_5 = "}},
      {"movmatrix",
       [](const N& n) {
         // Of the five slots the last one shows in the written call, b16 as MovMatrixB16. The
         // others still matter: an empty aligned slot is refused in HandlerRefusals. There is no
         // member mask, so the call takes a single register and no tuple.
         return PtxCall("movmatrix", {n.Reg("uint32"), n.Var("uint32")}, {"sync", "aligned", "m8n8", "trans", "b16"});
       },
       {"let ptx_movmatrix_raw_0 = v2::warp::movmatrix::<v2::warp::variant::MovMatrixB16>(warp, v2_context(ctx), SITE, "
        "v2_register((broadcast_0).clone()))?;",
        "let ptx_movmatrix_bits_1 = v2_register_out(ptx_movmatrix_raw_0);"}},
      {"a predicated shuffle finishes its destination outside the region",
       [](const N& n) {
         // The extra bool operand at the end is the predicate. It becomes ptx_warp_mask_0 before
         // the shuffle's own lines, and the two instruction_ names are expected after a closing
         // brace, once the predicated region has ended. Their fragments stop at the underscore, so
         // their numbers are not fixed here.
         return PtxCall("shfl_sync_pred", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"),
                                        n.Var("bool")},
                     {"b32", "down"});
       },
       {"let ptx_warp_mask_0 = ", "v2::warp::shfl_source_mask_down(", "}",
        "let instruction_inactive_", "let instruction_undefined_zero_"}},
  });
}

// An expectation here is one whole message, compared for equality; it comes from analysis if that
// already fails, otherwise from lowering. The texts also fix the order of the checks: the b64
// shuffle has an unsupported mode as well, yet the type is what gets reported.
TEST_F(PtxWarp, HandlerRefusals) {
  // A mode belongs to one callee even if a sibling accepts it: vote_sync takes all, any and uni
  // and refuses ballot, vote_sync_ballot refuses any, and match_any_sync refuses all. Modifiers
  // are compared by exact spelling, so nan is refused where NaN is accepted. For movmatrix one
  // wrong slot makes the message print the five slots by name.
  Check({
      {"shfl mode xor",
       [](const N& n) { return PtxCall("shfl_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b32", "xor"}); },
       {"Unsupported: vura.ptx.shfl_sync has unsupported mode \"xor\""}},
      {"shfl of b64",
       [](const N& n) { return PtxCall("shfl_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b64", "xor"}); },
       {"Unsupported: vura.ptx.shfl_sync requires the b32 instruction type"}},
      {"match any with mode all",
       [](const N& n) { return PtxCall("match_any_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b32", "sync", "all"}); },
       {"Unsupported: vura.ptx.match_any_sync requires mode=\"any\""}},
      {"match of u32",
       [](const N& n) { return PtxCall("match_all_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32")}, {"u32", "sync", "all"}); },
       {"Unsupported: vura.ptx.match_all_sync has unsupported comparison type \"u32\""}},
      {"match without sync",
       [](const N& n) { return PtxCall("match_all_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b32", "", "all"}); },
       {"Unsupported: vura.ptx.match_all_sync requires sync"}},
      {"movmatrix lists all five slots",
       [](const N& n) { return PtxCall("movmatrix", {n.Reg("uint32"), n.Var("uint32")}, {"sync", "", "m8n8", "trans", "b16"}); },
       {"Unsupported: vura.ptx.movmatrix has unsupported modifiers {\"sync\": \"sync\", \"aligned\": \"\", "
        "\"shape\": \"m8n8\", \"trans\": \"trans\", \"type\": \"b16\"}"}},
      {"redux of b32",
       [](const N& n) { return PtxCall("redux_sync", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b32", "add"}); },
       {"Unsupported: vura.ptx.redux_sync has unsupported reduction type \"b32\""}},
      {"redux and of s32",
       [](const N& n) { return PtxCall("redux_sync", {n.Reg("int32"), n.Var("int32"), n.Var("uint32")}, {"s32", "and"}); },
       {"Unsupported: vura.ptx.redux_sync requires add/min/max."}},
      {"bitwise redux add",
       [](const N& n) { return PtxCall("redux_sync_bitwise", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32")}, {"b32", "add"}); },
       {"Unsupported: vura.ptx.redux_sync_bitwise requires and/or/xor.b32"}},
      {"f32 redux add",
       [](const N& n) { return PtxCall("redux_sync_f32", {n.Reg("float32"), n.Var("float32"), n.Var("uint32")}, {"f32", "add", "", ""}); },
       {"Unsupported: vura.ptx.redux_sync_f32 requires min/max.f32"}},
      {"f32 redux nan spelled wrong",
       [](const N& n) { return PtxCall("redux_sync_f32", {n.Reg("float32"), n.Var("float32"), n.Var("uint32")}, {"f32", "min", "", "nan"}); },
       {"Unsupported: vura.ptx.redux_sync_f32 has unsupported NaN modifier \"nan\""}},
      {"vote ballot mode",
       [](const N& n) { return PtxCall("vote_sync", {n.Reg("bool"), n.Var("bool"), n.Var("uint32")}, {"ballot", "pred"}); },
       {"Unsupported: vura.ptx.vote_sync requires all/any/uni.pred"}},
      {"ballot of any",
       [](const N& n) { return PtxCall("vote_sync_ballot", {n.Reg("uint32"), n.Var("bool"), n.Var("uint32")}, {"any", "b32"}); },
       {"Unsupported: vura.ptx.vote_sync_ballot requires ballot.b32"}},
      {"activemask of b64",
       [](const N& n) { return PtxCall("activemask", {n.Reg("uint32")}, {"b64"}); },
       {"Unsupported: vura.ptx.activemask requires the b32 instruction type"}},
  });
}

}  // namespace ptx_warp_test
}  // namespace emit_test
