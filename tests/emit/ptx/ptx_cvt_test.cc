// The PTX conversions: the packed table and mode predicates, the marker
// the handler names for each spelling, the writer's worked lines, the
// packed cvt.pack.sat forms, and the refusals.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/emit/ptx/ptx_cvt.h"
#include "frontend/emit/ptx/ptx_cvt_variants.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_cvt_test {

using frontend_test::OpCall;
using N = PtxRegisters::Names;
namespace variants = frontend::emit::ptx_cvt_variants;

// The comma is skipped while the result is still empty, so {"float32", "uint16"} gives
// "float32,uint16" and an empty list gives "". An empty first text would get no comma after it
// either.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// The table is queried directly, so a row checks the marker, the source carriers and the
// destination carrier without lowering a call.
TEST(PtxCvtVariants, PackedLookups) {
  struct Case {
    variants::CvtSpelling spelling;
    // The loop reads these fields in a fixed way. An empty destination means the lookup must find
    // nothing. An empty marker beside a filled destination only skips the marker comparison, as in
    // the two scaled rows.
    std::string carriers, marker, destination;  // marker empty: no variant
  };
  const std::string v = "v2::reg::variant::";
  // The carriers list one entry per operand, not per type. For e4m3x4 with rs that is four floats
  // and then a uint32 of random bits; a scale adds a last operand, uint16 for n2::ue8m0 and uint8
  // for n1::ue8m0. A scale of n4 does not fit a two-element destination, so that row finds
  // nothing. The f32 to f16x2 conversion uses the bare Rn marker until relu is set, and then needs
  // the full PackedMode.
  const Case cases[] = {
      {{"e4m3x4", "f32", "rs"}, "float32,float32,float32,float32,uint32",
       "v2::reg::variant::Cvt<" + v + "F32, " + v + "E4m3x4, " + v + "PackedMode<" + v + "Rs, " + v + "NoSatFinite, " + v +
           "NoRelu>>",
       "uint32"},
      {{"f16x2", "f32", "rn"}, "float32,float32", "v2::reg::variant::Cvt<" + v + "F32, " + v + "F16x2, " + v + "Rn>", "uint32"},
      {{"f16x2", "f32", "rn", "", false, false, true}, "float32,float32",
       "v2::reg::variant::Cvt<" + v + "F32, " + v + "F16x2, " + v + "PackedMode<" + v + "Rn, " + v + "NoSatFinite, " + v +
           "Relu>>",
       "uint32"},
      {{"bf16x2", "ue8m0x2", "rn"}, "uint16", "v2::reg::variant::Cvt<" + v + "Ue8m0x2, " + v + "Bf16x2, " + v + "PackedMode<" +
           v + "Rn, " + v + "NoSatFinite, " + v + "NoRelu>>", "uint32"},
      {{"ue5m3x2", "f32", "rn", "n2::ue8m0"}, "float32,float32,uint16", "", "uint16"},
      {{"e2m1x2", "f16x2", "rn", "n1::ue8m0"}, "uint32,uint8", "", "uint8"},
      {{"f32", "f16x2", "rn"}, "", "", ""},
      {{"e4m3x2", "f32", ""}, "", "", ""},  // no rounding names no mode
      {{"e4m3x2", "f32", "rn", "n4::ue8m0"}, "", "", ""},
  };
  for (const Case& c : cases) {
    // The spelling holds views, which cannot be joined with +, so each is copied into a string
    // first.
    SCOPED_TRACE(std::string(c.spelling.destination_type) + " from " + std::string(c.spelling.source_type) + " " +
                 std::string(c.spelling.rounding));
    auto found = variants::lookup_packed_cvt_variant(c.spelling);
    if (c.destination.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    // The lines below dereference the result, so the test has to stop here when nothing was found.
    ASSERT_TRUE(found.has_value());
    // Joining the carriers checks their number and order in one comparison and prints both lists
    // readably on a mismatch.
    EXPECT_EQ(Joined(found->source_carriers), c.carriers);
    if (!c.marker.empty()) {
      EXPECT_EQ(found->marker, c.marker);
    }
    EXPECT_EQ(found->destination_carrier, c.destination);
  }
}

TEST(PtxCvtVariants, PackedModesAndScalarPredicates) {
  const std::string v = "v2::reg::variant::";
  // The fourth argument alone adds Pzo. Since Pzo comes after the scale, NoScale must be written
  // out to hold that position; the markers in PackedLookups, which lack Pzo, end after the relu
  // entry.
  EXPECT_EQ(variants::packed_mode_marker("rn", false, false, true, ""),
            v + "PackedMode<" + v + "Rn, " + v + "NoSatFinite, " + v + "NoRelu, " + v + "NoScale, " + v + "Pzo>");
  EXPECT_EQ(variants::packed_mode_marker("rz", true, true, true, "n2::ue8m0"),
            v + "PackedMode<" + v + "Rz, " + v + "SatFinite, " + v + "Relu, " + v + "ScaledUe8m0N2, " + v + "Pzo>");
  // An empty rounding has no default here, unlike round_marker in the arithmetic code, where it
  // means Rn.
  EXPECT_FALSE(variants::packed_mode_marker("", false, false, false, "").has_value());
  EXPECT_EQ(variants::marker("ue8m0x2"), v + "Ue8m0x2");
  // One e2m1 element takes 4 bits, so two of them fill a uint8.
  EXPECT_EQ(variants::carrier("e2m1x2"), "uint8");
  EXPECT_FALSE(variants::carrier("float4_e2m1fn").has_value());

  variants::CvtSpelling half{"f16", "f32", "rn"};
  EXPECT_TRUE(variants::scalar_uses_packed_mode(half));
  half.ftz = true;
  EXPECT_FALSE(variants::scalar_uses_packed_mode(half));
  // Clearing ftz before setting sat makes sure that the next false comes from sat alone. Either
  // modifier takes the conversion out of the packed mode.
  half.ftz = false;
  half.sat = true;
  EXPECT_FALSE(variants::scalar_uses_packed_mode(half));
  EXPECT_FALSE(variants::scalar_uses_packed_mode({"bf16", "f32", "rna"}));
  // The same rounding is refused for bf16 just above, so the answer depends on the destination and
  // rounding together.
  EXPECT_TRUE(variants::scalar_uses_packed_mode({"tf32", "f32", "rna"}));

  // An f32 has 24 bits of precision, so each u16 value fits exactly. A u32 need not: 16777217 lies
  // between two floats and has to be rounded.
  EXPECT_TRUE(variants::scalar_cvt_rounding_is_inert("f32", "u16", false));
  EXPECT_FALSE(variants::scalar_cvt_rounding_is_inert("f32", "u32", false));
  // With the last argument set, u32 counts as inert too. This agrees with the saturating s32 row
  // of ScalarModes, which is written as Exact: an integer clamped to the range 0 to 1 ends at 0 or
  // 1, and both are exact.
  EXPECT_TRUE(variants::scalar_cvt_rounding_is_inert("f32", "u32", true));
  // In the other direction rounding still matters, because a float such as 0.5 has to become one
  // integer or another.
  EXPECT_FALSE(variants::scalar_cvt_rounding_is_inert("s32", "f32", true));
  // A nonzero integer has a magnitude of at least 1, so converting it cannot produce a subnormal
  // to flush. Narrowing f64 to f32 can, which is why the next check is false.
  EXPECT_TRUE(variants::scalar_cvt_flush_is_inert("f64", "s64"));
  EXPECT_FALSE(variants::scalar_cvt_flush_is_inert("f32", "f64"));
  EXPECT_EQ(frontend::emit::ptx_cvt::scalar_carrier("bf16"), "uint16");
  // Packed types have their own carrier table, so the scalar lookup must not know them.
  EXPECT_FALSE(frontend::emit::ptx_cvt::scalar_carrier("e4m3x2").has_value());
}

using PtxCvt = PtxRegisters;
using Case = PtxRegisters::Case;

// A scalar cvt: destination register dtype, source scalar dtype, then the
// dtype, atype, rnd, ftz and sat slots.
Any Scalar(const N& n, std::string_view dst, std::string_view src, std::vector<std::string_view> slots) {
  // The register dtypes and the PTX types are separate inputs, because a bf16 or tf32 value
  // travels in an integer register of its width.
  std::vector<Any> args = {n.Reg(dst), n.Var(src)};
  for (std::string_view slot : slots) args.push_back(Str(slot));
  return OpCall("vura.ptx.cvt", std::move(args));
}

// This conversion has neither ftz nor sat, so it takes the PackedMode marker, in line with
// scalar_uses_packed_mode for the same spelling.
TEST_F(PtxCvt, TheWorkedExampleWritesItsLines) {
  Out out = Lower([](const N& n) { return Scalar(n, "float16", "float32", {"f16", "f32", "rn", "", ""}); });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let decoded_cvt_raw_");
  ASSERT_GE(lines.size(), 2u);
  const std::string v = "v2::reg::variant::";
  EXPECT_EQ(lines[0], "let decoded_cvt_raw_0 = v2::reg::cvt::<" + v + "Cvt<" + v + "F32, " + v + "F16, " + v + "PackedMode<" +
                          v + "Rn, " + v + "NoSatFinite, " + v + "NoRelu>>>(v2_context(ctx), SITE, "
                          "v2_register((broadcast_0).clone()))?;");
  // The raw engine result and its unwrapped form are two temporaries, numbered 0 and 1, and the
  // store has to use the second.
  EXPECT_EQ(lines[1], "let decoded_cvt_1 = v2_register_out(decoded_cvt_raw_0);");
  // The float16 destination is stored through the u16 helper, so what is written is the bit
  // pattern.
  ExpectInOrder(lines, {"talvex_local_st_u16(", "&(decoded_cvt_1))?;"});
}

// Modifiers that cannot change the result are dropped from the marker, so different spellings may
// share one.
TEST_F(PtxCvt, ScalarModes) {
  const std::string v = "v2::reg::variant::";
  // This local Case hides the alias of the fixture's Case within the test; the later tests that
  // build on Check use the alias.
  struct Case {
    std::string dst, src;
    std::vector<std::string_view> slots;
    std::string expected;  // the marker, or the failure
  };
  // Compare the rows in pairs. With ftz, s32 to f32 is still PreserveSubnormal, while f64 to f32
  // gets Ftz. With sat, an f32 destination gains a third Sat entry, but f32 to s32 gets no such
  // entry. An empty rounding gives Unmodified for f16 to f32 and Exact for u16 to f32. The tf32
  // row is the scalar one that goes through PackedMode.
  const Case cases[] = {
      {"float32", "uint16", {"f32", "f16", "", "", ""}, "Cvt<" + v + "F16, " + v + "F32, " + v + "Unmodified>"},
      {"float32", "uint16", {"f32", "u16", "", "", ""},
       "Cvt<" + v + "U16, " + v + "F32, " + v + "CvtMode<" + v + "Exact, " + v + "PreserveSubnormal>>"},
      {"float32", "int32", {"f32", "s32", "rn", "", "sat"},
       "Cvt<" + v + "I32, " + v + "F32, " + v + "CvtMode<" + v + "Exact, " + v + "PreserveSubnormal, " + v + "Sat>>"},
      {"int32", "float32", {"s32", "f32", "rni", "", "sat"},
       "Cvt<" + v + "F32, " + v + "I32, " + v + "CvtMode<" + v + "Rni, " + v + "PreserveSubnormal>>"},
      {"float32", "float32", {"f32", "f32", "", "", "sat"},
       "Cvt<" + v + "F32, " + v + "F32, " + v + "CvtMode<" + v + "Unmodified, " + v + "PreserveSubnormal, " + v + "Sat>>"},
      {"float32", "int32", {"f32", "s32", "rz", "ftz", ""},
       "Cvt<" + v + "I32, " + v + "F32, " + v + "CvtMode<" + v + "Rz, " + v + "PreserveSubnormal>>"},
      {"float32", "float64", {"f32", "f64", "rm", "ftz", ""},
       "Cvt<" + v + "F64, " + v + "F32, " + v + "CvtMode<" + v + "Rm, " + v + "Ftz>>"},
      {"uint32", "float32", {"tf32", "f32", "rna", "", ""},
       "Cvt<" + v + "F32, " + v + "Tf32, " + v + "PackedMode<" + v + "Rna, " + v + "NoSatFinite, " + v + "NoRelu>>"},
      {"uint16", "float32", {"e4m3x2", "f16", "rn", "", ""},
       "Unmodeled call:vura.ptx.cvt: TalVex has not reviewed modified packed PTX cvt e4m3x2.f16"},
      {"float32", "float32", {"f32", "f32", "rs", "", ""}, "Host RuntimeError: vura.ptx.cvt has an unknown rounding \"rs\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst + " from " + c.src + " " + c.expected);
    auto make = [&](const N& n) { return Scalar(n, c.dst, c.src, c.slots); };
    // Markers begin with "Cvt<" and failures do not, which is how a row chooses its check; a
    // marker written with the full prefix would be taken for a failure.
    if (!c.expected.starts_with("Cvt<")) {
      EXPECT_EQ(Failing(make), c.expected);
      continue;
    }
    Out out = Lower(make);
    ASSERT_EQ(out.status, "ok");
    // The row leaves out the outermost prefix, which is added here. The closing ">(" makes sure
    // that the marker ends where the row says and has no further entry.
    ExpectInOrder(out.lines, {"v2::reg::cvt::<" + v + c.expected + ">("});
  }
}

// These rows look at the operands around the conversion: how a register is narrowed or widened to
// its carrier, and what happens when the number of sources is wrong.
TEST_F(PtxCvt, SourcesReachTheirCarriers) {
  const Case cases[] = {
      {"an int64 source of a u32 carrier is truncated",
       [](const N& n) { return Scalar(n, "float32", "int64", {"f32", "u32", "rn", "", ""}); },
       {"let cvt_source_bits_0 = ", "let cvt_source_low_bits_", "v2::reg::cvt::<"}},
      {"a signed result sign-extends into a wider destination",
       [](const N& n) { return Scalar(n, "int64", "float32", {"s32", "f32", "rzi", "", ""}); },
       {"v2::reg::cvt::<", "let cvt_result_", "as i64"}},
      {"two packed sources pass one tuple",
       [](const N& n) {
         // Two scalar floats feed one e4m3x2, so both registers go into a single tuple argument,
         // in source order.
         return OpCall("vura.ptx.cvt_packed", {n.Reg("uint16"), n.Var("float32"), n.Var("float32"), Str("e4m3x2"),
                                               Str("f32"), Str("rn"), Str(""), Str("satfinite"), Str(""), Str("")});
       },
       {"(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;"}},
      {"more sources than the conversion takes",
       [](const N& n) {
         // Too many sources are caught by counting them against the operands of the conversion,
         // before any types are compared.
         return OpCall("vura.ptx.cvt_packed_three", {n.Reg("uint16"), n.Var("float32"), n.Var("float32"), n.Var("float32"),
                                                     Str("e4m3x2"), Str("f32"), Str("rn"), Str(""), Str(""), Str(""), Str("")});
       },
       {"Unsupported: vura.ptx.cvt has 3 sources for a conversion of 2 operands"}},
      {"fewer sources than carriers",
       [](const N& n) {
         // Too few sources get a different message, which lists the lowered types beside the
         // carriers, here one f32 against two.
         return OpCall("vura.ptx.cvt_packed_one", {n.Reg("uint16"), n.Var("float32"), Str("e4m3x2"), Str("f32"), Str("rn"),
                                                   Str(""), Str(""), Str(""), Str("")});
       },
       {"Unsupported: vura.ptx.cvt operands lowered to [\"f32\"], expected carriers [\"f32\", \"f32\"]"}},
      {"a packed spelling without rounding",
       [](const N& n) {
         // Only the rounding differs from the accepted packed call above. Without it there is no
         // packed mode, so the lookup finds no variant and the call is unmodeled.
         return OpCall("vura.ptx.cvt_packed", {n.Reg("uint16"), n.Var("float32"), n.Var("float32"), Str("e4m3x2"),
                                               Str("f32"), Str(""), Str(""), Str("satfinite"), Str(""), Str("")});
       },
       {"Unmodeled call:vura.ptx.cvt: TalVex has not reviewed modified packed PTX cvt e4m3x2.f32"}},
      {"two sources of a scalar spelling",
       [](const N& n) {
         // The same types and slots are accepted with one source in ScalarModes; the second source
         // is what fits neither the scalar nor the packed route.
         return OpCall("vura.ptx.cvt_two_sources", {n.Reg("float32"), n.Var("float32"), n.Var("float32"), Str("f32"),
                                                    Str("f16"), Str(""), Str(""), Str("")});
       },
       {"Unmodeled call:vura.ptx.cvt: TalVex currently models one-primary scalar PTX cvt spellings and the reviewed "
        "packed conversion spellings"}},
      {"stochastic rounding takes its random bits after the sources",
       [](const N& n) {
         // Only two empty slots are passed, since the types and the rounding are not among the
         // arguments of this callee. The uint32 with the random bits must stay last: it becomes
         // broadcast_2, behind the two values being converted.
         return OpCall("vura.ptx.cvt_rs_f16x2_f32", {n.Reg("uint32"), n.Var("float32"), n.Var("float32"), n.Var("uint32"),
                                                     Str(""), Str("")});
       },
       {"PackedMode<v2::reg::variant::Rs, v2::reg::variant::NoSatFinite, v2::reg::variant::NoRelu>>>(",
        "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), v2_register((broadcast_2).clone())))?;"}},
  };
  // Check takes a vector of the fixture's Case, so the array is copied into one.
  Check(std::vector<Case>(std::begin(cases), std::end(cases)));
}

// The first source has its own parameter with a default, so that a single row can change its dtype
// to uint32 and the others need not mention it. The destination is a uint32 in each call.
Any Pack(const N& n, std::string_view callee, std::vector<Any> sources, std::vector<std::string_view> slots,
         std::string_view a = "int32") {
  std::vector<Any> args = {n.Reg("uint32"), n.Var(a)};
  // The list is taken by value, so its entries can be moved into the call; the slots have to
  // follow them.
  for (Any& source : sources) args.push_back(std::move(source));
  for (std::string_view slot : slots) args.push_back(Str(slot));
  return OpCall(callee, std::move(args));
}

// The syntax ties the operands to the element width. Two 8-bit results fill 16 bits of the uint32
// destination and the form takes a third operand c, while two 16-bit results fill all 32 bits and
// leave no room for one.
TEST_F(PtxCvt, PackedIntegerConversions) {
  struct Case {
    std::string name;
    std::function<Any(const N&)> call;
    std::string expected;
  };
  // The marker records the width and whether c is present, so s8 with c is CvtPack<8, true> and
  // u16 is CvtPack<16, false>. The opposite pairings, u8 without c and s16 with c, are refused for
  // their operand shape. The later refusals spoil one slot, one operand or one dtype each.
  const Case cases[] = {
      {"s8 with c", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_c", {n.Var("int32"), n.Var("uint32")}, {"sat", "s32", "s8", "b32"}); },
       "let cvt_pack_raw_0 = v2::reg::cvt_pack::<v2::reg::variant::CvtPack<8, true>>(v2_context(ctx), SITE, "
       "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), v2_register((broadcast_2).clone())))?;"},
      {"u16 passes two registers", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_sat", {n.Var("int32")}, {"sat", "s32", "u16"}); },
       "let cvt_pack_raw_0 = v2::reg::cvt_pack::<v2::reg::variant::CvtPack<16, false>>(v2_context(ctx), SITE, "
       "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;"},
      {"u8 without c", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_sat", {n.Var("int32")}, {"sat", "s32", "u8"}); },
       "Unsupported: vura.ptx.cvt_pack.u8 operand shape disagrees with the PTX syntax line"},
      {"s16 with c", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_c", {n.Var("int32"), n.Var("uint32")}, {"sat", "s32", "s16", "b32"}); },
       "Unsupported: vura.ptx.cvt_pack_c.s16 operand shape disagrees with the PTX syntax line"},
      {"c of b16", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_c", {n.Var("int32"), n.Var("uint32")}, {"sat", "s32", "s8", "b16"}); },
       "Unsupported: vura.ptx.cvt_pack_c requires the .b32 c-type"},
      {"c form with two sources", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_c_two_sources", {n.Var("int32")}, {"sat", "s32", "u4", "b32"}); },
       "Unsupported: vura.ptx.cvt_pack_c operand shape disagrees with its schema"},
      {"abtype u32", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_sat", {n.Var("int32")}, {"sat", "u32", "u16"}); },
       "Unsupported: vura.ptx.cvt_pack requires cvt.pack.sat.*.s32"},
      {"convert s32", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_sat", {n.Var("int32")}, {"sat", "s32", "s32"}); },
       "Unsupported: vura.ptx.cvt_pack has unreviewed convert type \"s32\""},
      {"a of uint32", [](const N& n) { return Pack(n, "vura.ptx.cvt_pack_sat", {n.Var("int32")}, {"sat", "s32", "s16"}, "uint32"); },
       "Unsupported: vura.ptx.cvt_pack.a and .b must lower to i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal in this table starts with this word; a row expecting another kind of failure
    // would be lowered as if it should succeed.
    if (c.expected.starts_with("Unsupported")) {
      EXPECT_EQ(Failing(c.call), c.expected);
      continue;
    }
    Out out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    // The conversion comes first, then the unwrapping of its raw result, then the store, which is
    // a u32 one because Pack passes a uint32 register.
    ExpectInOrder(out.lines, {c.expected, "v2_register_out(cvt_pack_raw_0);", "talvex_local_st_u32("});
  }
}

}  // namespace ptx_cvt_test
}  // namespace emit_test
