// lop3, the unary math instructions and createpolicy through the call
// dispatch: the worked lines of each writer, the variant each handler
// chooses from its slots, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "decode_values.h"
#include "frontend/emit/ptx/ptx_address.h"
#include "frontend/emit/ptx/ptx_arithmetic.h"
#include "frontend/emit/ptx/ptx_cache_policy.h"
#include "frontend/emit/ptx/ptx_cvt.h"
#include "frontend/emit/ptx/ptx_cvt_pack.h"
#include "frontend/emit/ptx/ptx_lop3.h"
#include "frontend/emit/ptx/ptx_spdecompress.h"
#include "frontend/emit/ptx/ptx_unary.h"
#include "frontend/emit/ptx/ptx_warp.h"
#include "frontend/registry.h"
#include "host_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_logic_unary_test {

using frontend_test::Bin;
using frontend_test::I32;
using frontend_test::OpCall;
using N = PtxRegisters::Names;

using PtxLogicUnary = PtxRegisters;
using Case = PtxRegisters::Case;

// The operand order is fixed: the destination, three sources, the table, then the instruction
// type. The table comes in as Any so that a test can pass a constant, a sum still to be folded, or
// a variable that has to be refused.
Any Lop3(const N& n, Any lut, std::string_view type = "b32") {
  return OpCall("vura.ptx.lop3", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), lut, Str(type)});
}

// Every row of the families below (111 in all) leads to its family's handler.
TEST(PtxRegistry, EachSecondPartRowReachesItsFamilyHandler) {
  namespace emit = frontend::emit;
  // The ops are written without the "vura.ptx." prefix, which the loop adds before the lookup. The
  // handler is a plain function address, so two families can be told apart by comparing pointers.
  struct Family {
    frontend::schema::Handler handler;
    std::vector<std::string_view> ops;
  };
  // Each name must sit under the handler it is bound to, not under the one its spelling suggests:
  // createpolicy rows share one handler, while cvt and cvt_pack have two different ones. A new
  // registry row for one of these handlers needs an entry here and a higher total below.
  const Family families[] = {
      {&emit::ptx_lop3::emit, {"lop3", "lop3_bool", "lop3_bool_sink"}},
      {&emit::ptx_unary::emit,
       {"abs_f", "abs_half", "cos", "ex2", "ex2_half", "lg2", "neg", "neg_half", "rcp", "rsqrt", "sin", "sqrt", "tanh",
        "tanh_half"}},
      {&emit::ptx_cache_policy::emit,
       {"createpolicy_cvt", "createpolicy_fraction", "createpolicy_fractional", "createpolicy_range"}},
      {&emit::ptx_cvt::emit,
       {"cvt", "cvt_94_narrow_f32", "cvt_94_narrow_fp16x2", "cvt_bf16x2_f32", "cvt_bf16x2_f4x2", "cvt_bf16x2_f6x2",
        "cvt_bf16x2_f8x2", "cvt_bf16x2_s2f6x2", "cvt_bf16x2_ue5m3x2", "cvt_bf16x2_ue8m0x2", "cvt_f16x2_f32",
        "cvt_f16x2_f4x2", "cvt_f16x2_f6x2", "cvt_f16x2_f8x2", "cvt_f16x2_ue5m3x2", "cvt_f4x2_f32", "cvt_f4x2_fp16x2",
        "cvt_f6x2_f32", "cvt_f6x2_fp16x2", "cvt_f8x2_f32", "cvt_f8x2_fp16x2", "cvt_pzo_fp16x2_f32",
        "cvt_pzo_scalar_f32", "cvt_pzo_tf32_f32", "cvt_rs_bf16x2_f32", "cvt_rs_f16x2_f32", "cvt_rs_f4x4_f32",
        "cvt_rs_f6x4_f32", "cvt_rs_f8x4_f32", "cvt_s2f6x2_bf16x2", "cvt_s2f6x2_f32", "cvt_tf32_f32",
        "cvt_ue5m3x2_f32", "cvt_ue5m3x2_f32_scaled", "cvt_ue5m3x2_fp16x2", "cvt_ue5m3x2_fp16x2_scaled",
        "cvt_ue8m0x2_bf16x2", "cvt_ue8m0x2_f32"}},
      {&emit::ptx_cvt_pack::emit, {"cvt_pack", "cvt_pack_c"}},
      {&emit::ptx_warp::emit,
       {"activemask", "elect_sync", "match_all_sync", "match_all_sync_p", "match_any_sync", "movmatrix", "redux_sync",
        "redux_sync_bitwise", "redux_sync_f32", "shfl_sync", "shfl_sync_p", "vote_sync", "vote_sync_ballot"}},
      {&emit::ptx_spdecompress::emit, {"spcompress", "spdecompress"}},
      {&emit::ptx_address::emit,
       {"cvta", "cvta_generic", "getctarank", "getctarank_generic", "isspacep", "mapa", "mapa_u32", "mapa_u64_raw",
        "mapa_u64_shared"}},
      {&emit::ptx_arithmetic::emit,
       {"add", "add_half", "add_int", "add_mixed_vec_down_bf16", "add_mixed_vec_down_f16", "add_mixed_vec_up",
        "copysign", "div_f", "fma", "fma_half", "fma_mixed_vec", "mad_f", "mad_int", "mul", "mul_half", "mul_int",
        "mul_mixed_vec_bf16_f16", "mul_mixed_vec_down_bf16", "mul_mixed_vec_down_f16", "mul_mixed_vec_f16_bf16", "sub",
        "sub_half", "sub_int", "sub_mixed_vec_down_bf16", "sub_mixed_vec_down_f16", "sub_mixed_vec_up"}},
  };
  // Counts the names that got through the fatal checks. A failed ASSERT leaves the test at once,
  // so the total is compared only when each name was found and bound.
  size_t rows = 0;
  const auto registry = frontend::schema::builtin_registry();
  for (const Family& family : families) {
    for (std::string_view op : family.ops) {
      const std::string name = "vura.ptx." + std::string(op);
      SCOPED_TRACE(name);
      // The whole name has to be equal, so "lop3" cannot be satisfied by the row of "lop3_bool" or
      // the other way round.
      const auto row = std::find_if(registry.begin(), registry.end(),
                                    [&](const frontend::schema::OpRow& r) { return r.ir_name == name; });
      // This must be fatal, because the next statement dereferences the iterator and an unknown
      // name would leave it at the end of the registry.
      ASSERT_NE(row, registry.end());
      auto bound = frontend::schema::handler_for(*row);
      ASSERT_TRUE(bound.ok()) << frontend_test::FailureText(bound);
      // Being bound is not enough: the row must point to this family's own function, or a call
      // would be lowered by another family's rules.
      EXPECT_TRUE(bound.value().function == family.handler);
      EXPECT_FALSE(row->suspends);
      ++rows;
    }
  }
  // 3 lop3, 14 unary, 4 cache policy, 38 cvt, 2 cvt_pack, 13 warp, 2 spdecompress, 9 address and
  // 26 arithmetic names add up to 111. The sum catches a name that drops out of a list above,
  // which the loop alone would not notice.
  EXPECT_EQ(rows, 111u);
}

// Pins the full text of the engine call and of its conversion, then only the order of the store.
// The temporaries draw on one counter, so the raw result is 0 and the bits are 1, while the
// broadcast names count separately from 0.
TEST_F(PtxLogicUnary, Lop3WritesItsLines) {
  Out out = Lower([](const N& n) { return Lop3(n, I32(150)); });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let lop3_raw_");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "let lop3_raw_0 = v2::reg::lop3::<v2::reg::variant::Lop3<150>>(v2_context(ctx), SITE, "
            "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), "
            "v2_register((broadcast_2).clone())))?;");
  EXPECT_EQ(lines[1], "let lop3_bits_1 = v2_register_out(lop3_raw_0);");
  // The store must read the converted lop3_bits_1, not the raw engine result, and it comes after
  // both lines.
  ExpectInOrder(lines, {"talvex_local_st_u32(", "&(lop3_bits_1))?;"});
}

TEST_F(PtxLogicUnary, Lop3Forms) {
  // Each row is a name, a call builder and either output fragments or one failure text. The table
  // is folded before it is judged, so 240 + 12 passes as 252. The range is closed at both ends: 0
  // and 255 are accepted, 256 and -1 are refused with the value in the message, and a variable is
  // refused because the table becomes a const generic of the variant.
  Check({
      {"a table that simplifies to a constant", [](const N& n) { return Lop3(n, Bin("Add", I32(240), I32(12))); },
       {"v2::reg::variant::Lop3<252>>("}},
      {"table 0", [](const N& n) { return Lop3(n, I32(0)); }, {"Lop3<0>>("}},
      {"table 255", [](const N& n) { return Lop3(n, I32(255)); }, {"Lop3<255>>("}},
      {"table 256", [](const N& n) { return Lop3(n, I32(256)); },
       {"Unsupported: vura.ptx.lop3.immLut must be in [0, 255], got 256"}},
      {"table -1", [](const N& n) { return Lop3(n, I32(-1)); },
       {"Unsupported: vura.ptx.lop3.immLut must be in [0, 255], got -1"}},
      {"table not static", [](const N& n) { return Lop3(n, n.Var("int32")); },
       {"Unsupported: vura.ptx.lop3.immLut must be a static integer, got v_int32"}},
      {"type b16", [](const N& n) { return Lop3(n, I32(1), "b16"); },
       {"Unsupported: vura.ptx.lop3 requires the b32 instruction type"}},
      {"int32 sources and a float32 destination go through their carriers",
       [](const N& n) {
         // Sources 0 and 2 are int32 and each get a conversion line; source 1 is uint32 already
         // and needs none. The float32 destination takes the result through f32::from_bits, which
         // keeps the bit pattern, where a numeric cast would turn the bits into a different
         // number.
         return OpCall("vura.ptx.lop3", {n.Reg("float32"), n.Var("int32"), n.Var("uint32"), n.Var("int32"), I32(7), Str("b32")});
       },
       {"let lop3_source_0_", "let lop3_source_2_", "let lop3_raw_", "let lop3_bits_", "let lop3_result_", "f32::from_bits("}},
      {"float16 destination has no 32-bit reading",
       [](const N& n) {
         // The result has 32 bits and a float16 holds 16, so the handler refuses instead of
         // cutting the value down. The sources are valid here, which leaves the destination as the
         // only cause.
         return OpCall("vura.ptx.lop3", {n.Reg("float16"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), I32(7), Str("b32")});
       },
       {"Unsupported: vura.ptx.lop3 destination float16 has no exact b32 representation"}},
      {"bool or: four operands, the pair destructured, both stored",
       [](const N& n) {
         // The slots run data destination, predicate destination, three sources, table, predicate
         // input, type, combiner. The predicate input becomes the fourth member of the operand
         // tuple. The counter runs through raw 0, the destructured pair 1 and 2, bits 3, predicate
         // 4 and its u32 form 5; that last step is there because the bool store takes lanes of 0
         // or 1 as u32.
         return OpCall("vura.ptx.lop3_bool", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32"), n.Var("uint32"),
                                              n.Var("uint32"), I32(128), n.Var("bool"), Str("b32"), Str("or")});
       },
       {"let lop3_raw_0 = v2::reg::lop3::<v2::reg::variant::Lop3Bool<128, v2::reg::variant::BoolOr>>(v2_context(ctx), "
        "SITE, (v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), "
        "v2_register((broadcast_2).clone()), v2_register((broadcast_3).clone())))?;",
        "let (lop3_bits_raw_1, lop3_predicate_raw_2) = lop3_raw_0;", "let lop3_bits_3 = v2_register_out(lop3_bits_raw_1);",
        "&(lop3_bits_3)", "let lop3_predicate_4 = v2_register_out(lop3_predicate_raw_2);",
        "let lop3_predicate_u32_5 = WarpValue::from_fn(|lane| u32::from(lop3_predicate_4[lane]));",
        "(lop3_predicate_u32_5)[lane]", "v2::mem::st::<v2::mem::variant::St<v2::mem::variant::Bool, v2::Local>>("}},
      {"bool xor is refused",
       [](const N& n) {
         // Only the combiner differs from the row above, so the refusal can come from nothing
         // else.
         return OpCall("vura.ptx.lop3_bool", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32"), n.Var("uint32"),
                                              n.Var("uint32"), I32(128), n.Var("bool"), Str("b32"), Str("xor")});
       },
       {"Unsupported: vura.ptx.lop3_bool requires an and/or predicate combiner, got \"xor\""}},
  });
}

// The engine still returns a pair when the data result has no destination, so both halves are
// bound by the destructuring, but only the predicate may be converted and stored.
TEST_F(PtxLogicUnary, Lop3SinkStoresOnlyThePredicate) {
  Out out = Lower([](const N& n) {
    // The single destination is the bool register; no data register is passed, and the rest of the
    // slots follow the order of lop3_bool.
    return OpCall("vura.ptx.lop3_bool_sink",
                  {n.Reg("bool"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), I32(3), n.Var("bool"), Str("b32"), Str("and")});
  });
  ASSERT_EQ(out.status, "ok");
  ExpectInOrder(out.lines, {"Lop3Bool<3, v2::reg::variant::BoolAnd>>(", "let (lop3_bits_raw_1, lop3_predicate_raw_2)",
                            "let lop3_predicate_3 = v2_register_out(lop3_predicate_raw_2);"});
  // With two destinations the data result takes number 3, as in the "bool or" row. Here the
  // predicate takes it, so a lop3_bits_3 would mean that the dropped half was converted after all.
  // The raw name lop3_bits_raw_1 does not match the pattern.
  for (const std::string& line : out.lines) EXPECT_EQ(line.find("lop3_bits_3"), std::string::npos) << line;
}

TEST_F(PtxLogicUnary, Lop3UnderAPreservingPredicateKeepsBothDestinations) {
  Out out = Lower([](const N& n) {
    // Of the two bool variables one is the input of the combiner and the other guards the whole
    // instruction.
    return OpCall("vura.ptx.lop3_bool_pred_keep", {n.Reg("uint32"), n.Reg("bool"), n.Var("uint32"), n.Var("uint32"),
                                                   n.Var("uint32"), I32(1), n.Var("bool"), n.Var("bool"), Str("b32"), Str("and")});
  });
  // A failed lowering has no useful lines, so the status is checked before the output is searched.
  ASSERT_EQ(out.status, "ok");
  // Inside the region both results are stored; after it the data register
  // keeps its old lanes untouched and the predicate register its truth.
  ExpectInOrder(out.lines, {"let lop3_mask_0 = if buffers.scalar_1 {", "let lop3_raw_1 = ", "talvex_local_st_u32(",
                            "(lop3_predicate_u32_6)[lane]", "}", "let instruction_inactive_7 = ctx.active_mask() - lop3_mask_0;",
                            "v2::mem::ld::<v2::mem::variant::Ld<v2::mem::variant::Bool",
                            "v2::mem::st::<v2::mem::variant::St<v2::mem::variant::Bool"});
  // The data store inside the region is expected, so the search for a stray one may begin only at
  // the inactive mask. Run over the whole output, the loop below would always find the legitimate
  // store.
  std::vector<std::string> after = From(out.lines, "let instruction_inactive_7");
  for (const std::string& line : after) EXPECT_EQ(line.find("talvex_local_st_u32("), std::string::npos) << line;
}

// The plain approx f32 form selects the bare F32 marker, whereas a rounded f64 root goes through
// the composite Sqrt marker, as the rz row of UnaryVariants shows.
TEST_F(PtxLogicUnary, SqrtWritesItsWorkedLines) {
  Out out = Lower([](const N& n) {
    return OpCall("vura.ptx.sqrt", {n.Reg("float32"), n.Var("float32"), Str("approx"), Str(""), Str("f32")});
  });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let decoded_sqrt_raw_");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "let decoded_sqrt_raw_0 = v2::reg::sqrt::<v2::reg::variant::F32>(v2_context(ctx), SITE, "
                      "v2_register((broadcast_0).clone()))?;");
  EXPECT_EQ(lines[1], "let decoded_sqrt_1 = v2_register_out(decoded_sqrt_raw_0);");
  // The stored value is the converted result 1, after the raw result 0, so the order of the two
  // lines above matters to the store.
  ExpectInOrder(lines, {"talvex_local_st_f32(", "&(decoded_sqrt_1))?;"});
}

// (callee, destination and source dtype, slots, marker or failure)
struct UnaryCase {
  // One dtype serves both the destination and the source. The slots are appended in order, so
  // their number must fit the callee: three for rcp, two for neg, one for neg_without_ftz.
  std::string callee, dtype;
  std::vector<std::string> slots;
  std::string expected;
};

// Sweeps the choice of variant. A combination of slots that has no variant gives "Unmodeled call",
// while operands whose dtype does not fit the type slot give "Unsupported", as with neg_half on
// float32.
TEST_F(PtxLogicUnary, UnaryVariants) {
  // The callee stands twice in these messages, once after this prefix and once at the start of the
  // reason, so each row spells it out again.
  const std::string u = "Unmodeled call:vura.ptx.";
  // Whether ftz is accepted depends on the instruction. For f64, rcp.rn takes it and maps to
  // F64Arithmetic<Rn> without a flush marker, but neg and sqrt.rz refuse it. The spelling counts
  // too: "FTZ" is refused where "ftz" gives F32RnFtz. Single halves travel in uint16 and packed
  // pairs such as f16x2 in uint32. The markers run up to the closing ">(", so F32 cannot be
  // mistaken for F32Ftz.
  const UnaryCase cases[] = {
      {"neg", "float64", {"f64", ""}, "v2::reg::neg::<v2::reg::variant::F64>("},
      {"neg", "float64", {"f64", "ftz"}, u + "neg: vura.ptx.neg neg.ftz.f64 has no exact TalVex engine variant"},
      {"neg_without_ftz", "float32", {"f32"}, "v2::reg::neg::<v2::reg::variant::F32>("},
      {"abs_f", "float32", {"f32", "ftz"}, "v2::reg::abs::<v2::reg::variant::F32Ftz>("},
      {"abs_f", "uint16", {"f16", ""}, u + "abs_f: vura.ptx.abs_f abs_f.f16 has no exact TalVex engine variant"},
      {"neg_half", "uint16", {"bf16", "ftz"}, u + "neg_half: vura.ptx.neg_half ftz.bf16 is not a legal closed variant"},
      {"neg_half", "uint32", {"f16x2", "ftz"}, "v2::reg::neg::<v2::reg::variant::F16x2Ftz>("},
      {"abs_half", "uint16", {"bf16", ""}, "v2::reg::abs::<v2::reg::variant::Bf16>("},
      {"abs_half", "uint16", {"f32", ""}, u + "abs_half: vura.ptx.abs_half f32 has no half-precision TalVex variant"},
      {"neg_half", "float32", {"f16x2", ""}, "Unsupported: vura.ptx.neg_half expects uint32 -> uint32, got float32 -> float32"},
      {"rcp", "float32", {"rn", "ftz", "f32"},
       "v2::reg::rcp::<v2::reg::variant::F32Arithmetic<v2::reg::variant::Rn, v2::reg::variant::Ftz>>("},
      {"rcp", "float64", {"rn", "ftz", "f64"}, "v2::reg::rcp::<v2::reg::variant::F64Arithmetic<v2::reg::variant::Rn>>("},
      {"rcp", "float64", {"approx", "ftz", "f64"},
       "v2::reg::rcp::<v2::reg::variant::F64Arithmetic<v2::reg::variant::Approx>>("},
      {"rcp", "float32", {"approx", "ftz", "f32"}, "v2::reg::rcp::<v2::reg::variant::F32RnFtz>("},
      {"rcp", "float32", {"rni", "", "f32"}, u + "rcp: vura.ptx.rcp rcp.rni.f32 has no legal TalVex variant"},
      {"sqrt", "float64", {"rz", "ftz", "f64"}, u + "sqrt: vura.ptx.sqrt sqrt.rnd.ftz.f64 is not a legal PTX form"},
      {"sqrt", "float64", {"rz", "", "f64"},
       "v2::reg::sqrt::<v2::reg::variant::Sqrt<v2::reg::variant::F64, v2::reg::variant::Rz, "
       "v2::reg::variant::PreserveSubnormal>>("},
      {"sqrt", "float64", {"approx", "", "f64"}, u + "sqrt: vura.ptx.sqrt sqrt.approx.f64 has no legal TalVex variant"},
      {"sqrt", "uint16", {"rn", "", "f16"}, u + "sqrt: vura.ptx.sqrt sqrt.rn.f16 has no closed TalVex variant"},
      {"ex2", "float64", {"approx", "", "f64"}, u + "ex2: vura.ptx.ex2 ex2.approx.f64 has no exact TalVex engine variant"},
      {"ex2", "float32", {"approx", "ftz", "f32"}, "v2::reg::exp2::<v2::reg::variant::F32RnFtz>("},
      {"ex2", "float32", {"approx", "FTZ", "f32"}, u + "ex2: vura.ptx.ex2 ex2.approx.FTZ.f32 has no exact TalVex engine variant"},
      {"rsqrt", "float64", {"approx", "", "f64"}, "v2::reg::rsqrt::<v2::reg::variant::F64>("},
      {"rsqrt", "float64", {"approx", "ftz", "f64"}, "v2::reg::rsqrt::<v2::reg::variant::F64Arithmetic<v2::reg::variant::Approx>>("},
      {"lg2", "float32", {"approx", "", "f32"}, "v2::reg::lg2::<v2::reg::variant::F32>("},
      {"ex2_half", "uint16", {"approx", "", "bf16"}, u + "ex2_half: vura.ptx.ex2_half ex2.approx.bf16 has no TalVex representative"},
      {"ex2_half", "uint16", {"approx", "ftz", "bf16"}, "v2::reg::exp2::<v2::reg::variant::Bf16>("},
      {"ex2_half", "uint32", {"approx", "", "f16x2"}, "v2::reg::exp2::<v2::reg::variant::F16x2>("},
      {"ex2_half", "uint16", {"approx", "ftz", "f16"}, u + "ex2_half: vura.ptx.ex2_half ex2.approx.ftz.f16 has no TalVex representative"},
      {"cos", "float32", {"approx", "ftz", "f32"}, "v2::reg::cos::<v2::reg::variant::F32Ftz>("},
      {"sin", "float64", {"approx", "", "f64"}, u + "sin: vura.ptx.sin sin.approx.f64 has no TalVex representative"},
      {"tanh", "float32", {"approx", "f32"}, "v2::reg::tanh::<v2::reg::variant::F32>("},
      {"tanh_half", "uint32", {"approx", "bf16x2"}, "v2::reg::tanh::<v2::reg::variant::Bf16x2>("},
      {"tanh_half", "uint16", {"rn", "f16"}, u + "tanh_half: vura.ptx.tanh_half tanh.rn.f16 has no TalVex representative"},
  };
  for (const UnaryCase& c : cases) {
    // Several rows share a callee and a dtype, for example rcp on float64, so the trace narrows a
    // failure down and the expected text in the message tells which row it was.
    SCOPED_TRACE(c.callee + " " + c.dtype);
    // The builder captures the current row by reference and is called within the same iteration
    // only, by either Failing or Lower.
    auto make = [&](const N& n) {
      std::vector<Any> args = {n.Reg(c.dtype), n.Var(c.dtype)};
      // The slots go behind both operands in table order, so {"rn", "ftz", "f32"} become arguments
      // 2, 3 and 4 of the call.
      for (const std::string& slot : c.slots) args.push_back(Str(slot));
      return OpCall("vura.ptx." + c.callee, std::move(args));
    };
    // A failure is compared as a whole text, so a change in wording shows up here; a success is
    // checked only for its marker, since the surrounding lines are covered by the sqrt test.
    if (IsFailure(c.expected)) {
      EXPECT_EQ(Failing(make), c.expected);
      continue;
    }
    Out out = Lower(make);
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, {c.expected});
  }
}

TEST_F(PtxLogicUnary, UnaryDtypesMustMatchTheForm) {
  EXPECT_EQ(Failing([](const N& n) {
              // The type slot agrees with the destination and only the source is wrong. The
              // message writes the source first, so float64 -> float32 means a float64 read into a
              // float32 register.
              return OpCall("vura.ptx.sqrt", {n.Reg("float32"), n.Var("float64"), Str("approx"), Str(""), Str("f32")});
            }),
            "Unsupported: vura.ptx.sqrt expects float32 -> float32, got float64 -> float32");
}

TEST_F(PtxLogicUnary, UnaryTakesOneDestinationAndOneSource) {
  EXPECT_EQ(Failing([](const N& n) {
              // The dtypes and the slots are valid, so the count of sources alone decides. The
              // message names vura.ptx.sqrt although the call goes to sqrt_two_sources.
              return OpCall("vura.ptx.sqrt_two_sources",
                            {n.Reg("float32"), n.Var("float32"), n.Var("float32"), Str("approx"), Str(""), Str("f32")});
            }),
            "Unsupported: vura.ptx.sqrt requires one destination and one source");
}

TEST_F(PtxLogicUnary, UnaryUnderAPredicateZeroesTheOtherLanesAfterTheRegion) {
  Out out = Lower([](const N& n) {
    // The guard is the bool variable between the source and the string slots.
    return OpCall("vura.ptx.sqrt_pred", {n.Reg("float32"), n.Var("float32"), n.Var("bool"), Str("approx"), Str(""), Str("f32")});
  });
  ASSERT_EQ(out.status, "ok");
  // The mask takes number 0, which moves the raw result to 1 and the converted one to 2. The
  // inactive mask is the active lanes minus the guarded ones, so it must be computed after the
  // closing brace, and the zeros are written only under that mask.
  ExpectInOrder(out.lines, {"let raw_unary_mask_0 = ", "let decoded_sqrt_raw_1 = ", "&(decoded_sqrt_2))?;", "}",
                            "let instruction_inactive_3 = ctx.active_mask() - raw_unary_mask_0;",
                            "let instruction_undefined_zero_4 = WarpValue::splat(0.0_f32);",
                            "ctx.with_active_mask((ctx.active_mask()) & instruction_inactive_3)"});
}

TEST(PtxUnaryNames, ShortNamesAndDottedSlots) {
  namespace unary = frontend::emit::ptx_unary;
  // The prefix is cut off when it is there, and a bare name comes back unchanged, so the function
  // can be applied twice without harm.
  EXPECT_EQ(unary::short_name("vura.ptx.abs_f"), "abs_f");
  EXPECT_EQ(unary::short_name("abs_f"), "abs_f");
  // The leading dot lets a slot be joined straight onto an instruction name, the shape seen in
  // neg.ftz.f64.
  EXPECT_EQ(unary::dotted("ftz"), ".ftz");
  EXPECT_EQ(unary::dotted(""), "");
}

TEST_F(PtxLogicUnary, CachePolicies) {
  // The callee picks the marker: PolicyConvert, PolicyFraction or PolicyRange. Both fractional
  // forms use PolicyFraction; the one without an operand supplies a splat of 1.0 in its place. A
  // destination must be a register element and must be uint64, and both mistakes give the same
  // message. An unknown kind string is a host ValueError, not an "Unsupported" refusal.
  Check({
      {"cvt passes one register",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_cvt", {n.Reg("uint64"), n.Var("uint64")}); },
       {"let cache_policy_result_0 = v2::reg::createpolicy::<v2::reg::variant::PolicyConvert>(v2_context(ctx), SITE, "
        "v2_register((broadcast_0).clone()))?;",
        "v2_register_out(cache_policy_result_0)"}},
      {"fractional without a fraction covers everything",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_fractional", {n.Reg("uint64")}); },
       {"let cache_policy_result_0 = v2::reg::createpolicy::<v2::reg::variant::PolicyFraction>(v2_context(ctx), SITE, "
        "v2::R::splat(1.0_f32))?;"}},
      {"fractional with a fraction",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_fraction", {n.Reg("uint64"), n.Var("float32"), Str("fractional")}); },
       {"PolicyFraction>(v2_context(ctx), SITE, v2_register((broadcast_0).clone()))?;"}},
      {"range passes one tuple, the address first",
       [](const N& n) {
         // The first source is wrapped as a global address and the two sizes as plain registers,
         // all inside one tuple, which is why an extra parenthesis opens before v2_address.
         return OpCall("vura.ptx.createpolicy_range", {n.Reg("uint64"), n.Var("uint64"), n.Var("uint32"), n.Var("uint32")});
       },
       {"v2::reg::createpolicy::<v2::reg::variant::PolicyRange>(v2_context(ctx), SITE, (v2_address::<v2::Global>((",
        ").clone()), v2_register((broadcast_"}},
      {"a uint32 destination", [](const N& n) { return OpCall("vura.ptx.createpolicy_cvt", {n.Reg("uint32"), n.Var("uint64")}); },
       {"Unsupported: vura.ptx.createpolicy_cvt requires a uint64 destination lvalue"}},
      {"a destination that is no element",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_cvt", {n.Var("uint64"), n.Var("uint64")}); },
       {"Unsupported: vura.ptx.createpolicy_cvt requires a uint64 destination lvalue"}},
      {"a uint32 access property",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_cvt", {n.Reg("uint64"), n.Var("uint32")}); },
       {"Unsupported: vura.ptx.createpolicy_cvt.access_property must be uint64"}},
      {"a float16 fraction",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_fraction", {n.Reg("uint64"), n.Var("float16"), Str("fractional")}); },
       {"Unsupported: vura.ptx.createpolicy_fraction.fraction must be float32"}},
      {"range checks primary_size first",
       [](const N& n) {
         // Both sizes have the wrong dtype, so the message that names primary_size fixes the order
         // in which they are checked.
         return OpCall("vura.ptx.createpolicy_range", {n.Reg("uint64"), n.Var("uint64"), n.Var("float32"), n.Var("float32")});
       },
       {"Unsupported: vura.ptx.createpolicy_range.primary_size must be uint32"}},
      {"fraction is no kind",
       [](const N& n) { return OpCall("vura.ptx.createpolicy_fraction", {n.Reg("uint64"), n.Var("float32"), Str("fraction")}); },
       {"Host ValueError: \"fraction\""}},
  });
}

TEST_F(PtxLogicUnary, CachePolicyUnderAPreservingPredicate) {
  Out out = Lower([](const N& n) {
    // The trailing bool guards the instruction; the other two operands are those of plain
    // createpolicy_cvt.
    return OpCall("vura.ptx.createpolicy_cvt_pred_keep", {n.Reg("uint64"), n.Var("uint64"), n.Var("bool")});
  });
  ASSERT_EQ(out.status, "ok");
  // The numbers are left out of these fragments on purpose of order alone: the result is made and
  // converted first, and a closing brace follows.
  ExpectInOrder(out.lines, {"let cache_policy_result_", "v2_register_out(cache_policy_result_", "}"});
}

TEST(PtxWarpModes, ShuffleModes) {
  namespace warp = frontend::emit::ptx_warp;
  // The columns are the slot text, the marker name and the helper that computes the source mask.
  // The slot text and the marker differ by more than case: bfly becomes Butterfly and idx becomes
  // Index.
  const std::tuple<std::string, std::string, std::string> modes[] = {
      {"up", "Up", "warp::shfl_source_mask_up"},
      {"down", "Down", "warp::shfl_source_mask_down"},
      {"bfly", "Butterfly", "warp::shfl_source_mask_bfly"},
      {"idx", "Index", "warp::shfl_source_mask_idx"},
  };
  for (const auto& [mode, marker, source_mask] : modes) {
    SCOPED_TRACE(mode);
    auto found = warp::shfl_mode(mode);
    // Fatal, because the two checks that follow dereference the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, marker);
    EXPECT_EQ(found->second, source_mask);
  }
  // The match is exact and case-sensitive. "Up" is a marker name and not a slot, so it finds
  // nothing.
  for (std::string_view other : {"Up", "", "xor"}) EXPECT_FALSE(warp::shfl_mode(other).has_value()) << other;
}

TEST(PtxSparseNames, GroupsInOrderEachCountedFromZero) {
  // Four separate objects with different values, so that a swapped group or a wrong order shows in
  // both the name and the value.
  const Any a = I32(1), b = I32(2), c = I32(3), d = I32(4);
  auto expr = [](const Any& value) { return value.as<tvm::ir::Expr>(); };
  // The arguments are the data, mdata and cdata groups, here with 2, 1 and 1 members. The index
  // restarts in each group, so the third entry is mdata[0] and not mdata[2].
  auto named = frontend::emit::ptx_spdecompress::named_registers({expr(a), expr(b)}, {expr(c)}, {expr(d)});
  // The loop indexes two arrays of four entries, so a longer result must stop the test before it
  // reads past them.
  ASSERT_EQ(named.size(), 4u);
  const std::string names[] = {"data[0]", "data[1]", "mdata[0]", "cdata[0]"};
  const Any* values[] = {&a, &b, &c, &d};
  for (size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].first, names[i]);
    // same_as asks for the same object, not for an equal one: the registers must be passed
    // through, and a rebuilt constant 1 would fail.
    EXPECT_TRUE(named[i].second.same_as(expr(*values[i]))) << names[i];
  }
}

}  // namespace ptx_logic_unary_test
}  // namespace emit_test
