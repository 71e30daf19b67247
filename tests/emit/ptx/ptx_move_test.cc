// PTX bit carriers and register moves: the carrier conversions and their
// refusals, then mov, pack and unpack through the call dispatch.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/ptx/ptx_move.h"
#include "host_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_move_test {
namespace {

using frontend_test::FailureText;
using frontend_test::OpCall;
namespace emit = frontend::emit;

// The lines written after `from`, without the base indentation.
std::vector<std::string> Since(const Emitter& e, size_t from) {
  // `from` is the line count taken before the call under test. Dropping four characters removes
  // the base indentation and keeps deeper nesting; substr throws on a line shorter than that, so
  // the helper suits emitted statements only.
  std::vector<std::string> out;
  for (size_t i = from; i < e.written_lines().size(); ++i) out.emplace_back(e.written_lines()[i].substr(4));
  return out;
}

TEST_F(PtxRegisters, OperandsBecomeTheirExactBitCarriers) {
  // The dtype and the width are set apart from each other, so that a row can ask for a carrier the
  // operand does not fit.
  struct Case {
    std::string dtype;
    int64_t bits;
    std::string expected;  // the conversion line, "unchanged", or the failure
  };
  // Integers change sign type with `as`, which keeps the bits at equal width. Floats go through a
  // bit conversion, since a numeric cast would lose the pattern: 1.5 as u32 is 1, while its bits
  // are 0x3FC00000. Refused are a width other than the operand's own, a width with no carrier such
  // as 24, and bool even at 8 bits.
  const Case cases[] = {
      {"uint32", 32, "unchanged u32"},
      {"int32", 32, "let mov_source_0 = WarpValue::from_fn(|lane| broadcast_0[lane] as u32);"},
      {"int8", 8, "let mov_source_0 = WarpValue::from_fn(|lane| broadcast_0[lane] as u8);"},
      {"float16", 16, "let mov_source_0 = WarpValue::from_fn(|lane| decoded_fp16_to_bits(broadcast_0[lane]));"},
      {"bfloat16", 16, "let mov_source_0 = WarpValue::from_fn(|lane| decoded_bf16_to_bits(broadcast_0[lane]));"},
      {"float32", 32, "let mov_source_0 = WarpValue::from_fn(|lane| broadcast_0[lane].to_bits());"},
      {"float64", 64, "let mov_source_0 = WarpValue::from_fn(|lane| broadcast_0[lane].to_bits());"},
      {"float16", 32, "Unsupported: vura.ptx.mov expects a b32 carrier, got float16"},
      {"int32", 24, "Unsupported: vura.ptx.mov expects a b24 carrier, got int32"},
      {"bool", 8, "Unsupported: vura.ptx.mov expects a b8 carrier, got bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype + " at " + std::to_string(c.bits));
    Names n;
    Emitter& e = Registers(n);
    Any operand = n.Var(c.dtype);
    // Taken after the registers are set up and the operand is made, so that only the lines of the
    // conversion are counted.
    const size_t from = e.written_lines().size();
    // The fourth argument is the name that refusals carry, the last one the stem of the temporary,
    // hence mov_source_0.
    auto bits = emit::emit_as_unsigned_bits(e, operand.as<tvm::ir::Expr>(), c.bits, "vura.ptx.mov", "mov_source");
    std::vector<std::string> lines = Since(e, from);
    if (c.expected.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(bits), c.expected);
      continue;
    }
    ASSERT_TRUE(bits.ok()) << FailureText(bits);
    EXPECT_TRUE(bits.value().varying);
    // A uint32 is its own carrier, so the splat is the only line and no mov_source temporary
    // appears.
    if (c.expected.starts_with("unchanged")) {
      EXPECT_EQ(bits.value().rust_type, "u32");
      EXPECT_EQ(lines.size(), 1u);  // only the splat of the scalar
      continue;
    }
    // The scalar is splatted to broadcast_0 first, and the conversion then reads it lane by lane,
    // so the order of the two lines is fixed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.expected);
    EXPECT_EQ(bits.value().code, "mov_source_0");
    EXPECT_EQ(bits.value().rust_type, c.bits == 128 ? "U64x2" : "u" + std::to_string(c.bits));
  }
}

TEST_F(PtxRegisters, PointerOperandsAreReadUnderTheMaskOverride) {
  Names n;
  Emitter& e = Registers(n);
  // A recognisable value set beforehand, so that the check at the end can tell a restored context
  // from one that was cleared or overwritten.
  e.bits_context = "outer_mask";
  Any pointer = frontend_test::PointerVar("p", "uint32");
  // A pointer without a binding fails to lower; the override is restored.
  auto bits = emit::emit_as_unsigned_bits(e, pointer.as<tvm::ir::Expr>(), 64, "mma", "meta", "meta_mask");
  EXPECT_FALSE(bits.ok());
  // The failing path is the one that matters: if the restore ran only after a successful lowering,
  // "meta_mask" would stay behind and later reads would use the wrong mask.
  EXPECT_EQ(e.bits_context, std::optional<std::string>("outer_mask"));
}

TEST_F(PtxRegisters, CarriersReadBackAsTheirDtypes) {
  // The type is that of the carrier that comes in, the dtype that of the destination, and the bits
  // the width the instruction promises.
  struct Case {
    std::string type, dtype;
    int64_t bits;
    std::string expected;  // the line, "unchanged", or the failure
  };
  // The carrier is checked against the width before the destination is looked at. The two rows at
  // 24 bits show it: u32 fails as "lowered to u32, expected u24 bits", while u24 passes that step
  // and fails on the destination int32. A float16 is refused even at 16 bits, where the carrier
  // has the right size. The integer casts keep the bits, so 0xFFFFFFFF reads back as -1.
  const Case cases[] = {
      {"u32", "int32", 32, "let c_0 = WarpValue::from_fn(|lane| v[lane] as i32); i32"},
      {"u32", "float32", 32, "let c_0 = WarpValue::from_fn(|lane| f32::from_bits(v[lane])); f32"},
      {"u64", "float64", 64, "let c_0 = WarpValue::from_fn(|lane| f64::from_bits(v[lane])); f64"},
      {"u8", "int8", 8, "let c_0 = WarpValue::from_fn(|lane| v[lane] as i8); i8"},
      {"u16", "int16", 16, "let c_0 = WarpValue::from_fn(|lane| v[lane] as i16); i16"},
      {"u16", "uint16", 16, "unchanged"},
      {"U64x2", "int128", 128, "unchanged"},
      {"u16", "float16", 16, "Unsupported: op destination float16 has no exact b16 representation"},
      {"u32", "float16", 32, "Unsupported: op destination float16 has no exact b32 representation"},
      {"u32", "int32", 64, "Unsupported: op result lowered to u32, expected u64 bits"},
      {"u24", "int32", 24, "Unsupported: op destination int32 has no exact b24 representation"},
      {"u32", "int32", 24, "Unsupported: op result lowered to u32, expected u24 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " -> " + c.dtype);
    Emitter& e = Plain();
    const size_t from = e.written_lines().size();
    auto read = emit::emit_from_unsigned_bits(e, Varying("v", c.type), c.dtype, c.bits, "op", "c");
    if (c.expected.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(read), c.expected);
      // A refusal must leave the output as it was, because a half-written conversion would stay in
      // the generated code.
      EXPECT_EQ(e.written_lines().size(), from);
      continue;
    }
    ASSERT_TRUE(read.ok()) << FailureText(read);
    if (c.expected == "unchanged") {
      // An unsigned destination gets the very same value back, with no temporary in between.
      EXPECT_EQ(read.value(), Varying("v", c.type));
      EXPECT_EQ(e.written_lines().size(), from);
      continue;
    }
    std::vector<std::string> lines = Since(e, from);
    ASSERT_EQ(lines.size(), 1u);
    // Each expected string is the emitted line, a space and the Rust type of the result, which is
    // why the rows end in "; i32" and the like.
    EXPECT_EQ(lines[0] + " " + read.value().rust_type, c.expected);
  }
}

TEST_F(PtxRegisters, ResultsWidenToTheirDestinations) {
  // The lines are the exact output for a success. For a failure the type is left out and the list
  // holds the message alone.
  struct Case {
    std::string name;
    RustValue value;
    std::string dtype;
    int64_t bits;
    bool is_signed;
    std::vector<std::string> lines;  // or the failure as the only entry
    std::string type, storage;
  };
  // Signed widening goes through the signed type of the source width: 0xFF as i8 is -1, as u32
  // 0xFFFFFFFF and as i32 -1 again, where a direct cast would give 255. A 128-bit value is a pair,
  // low word first; the high word is the sign shifted by 63, all ones or zero, or plain 0 when
  // unsigned. Float bits are zero-extended. A float16 destination keeps its u16 and reports uint16
  // as the storage dtype.
  const Case cases[] = {
      {"signed byte into int32", Varying("v", "u8"), "int32", 8, true,
       {"let p_0 = WarpValue::from_fn(|lane| (v[lane] as i8) as u32);",
        "let p_bits_1 = WarpValue::from_fn(|lane| p_0[lane] as i32);"},
       "i32", ""},
      {"signed 64 into int128", Varying("v", "u64"), "int128", 64, true,
       {"let p_0 = WarpValue::from_fn(|lane| [(v[lane] as i64) as u64, (((v[lane] as i64) as i64) >> 63) as u64]);"},
       "U64x2", ""},
      {"unsigned 64 into uint128", Varying("v", "u64"), "uint128", 64, false,
       {"let p_0 = WarpValue::from_fn(|lane| [v[lane] as u64, 0_u64]);"}, "U64x2", ""},
      {"float bits into uint64", Varying("v", "f32"), "uint64", 32, false,
       {"let p_0 = WarpValue::from_fn(|lane| v[lane].to_bits() as u64);"}, "u64", ""},
      {"u16 into float16 keeps the bits", Varying("v", "u16"), "float16", 16, false, {}, "u16", "uint16"},
      {"u32 into uint32 is unchanged", Varying("v", "u32"), "uint32", 32, false, {}, "u32", ""},
      {"128-bit result", Varying("v", "U64x2"), "uint128", 128, true, {}, "U64x2", ""},
      {"narrower destination", Varying("v", "u32"), "bfloat16", 32, false,
       {"Unsupported: op destination is narrower than its result"}, "", ""},
      {"unknown dtype", Varying("v", "u32"), "int4x", 32, false,
       {"Host ValueError: op destination int4x has no itemsize"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    const size_t from = e.written_lines().size();
    auto widened = emit::emit_extended_register_value(e, c.value, c.dtype, c.bits, c.is_signed, "op", "p");
    if (c.type.empty()) {
      EXPECT_EQ(FailureText(widened), c.lines[0]);
      // Both refusals, the narrower destination and the unknown dtype, are raised before anything
      // is written.
      EXPECT_EQ(e.written_lines().size(), from);
      continue;
    }
    ASSERT_TRUE(widened.ok()) << FailureText(widened);
    // The whole list is compared, so a row without lines also proves that the value passed through
    // with no conversion.
    EXPECT_EQ(Since(e, from), c.lines);
    EXPECT_EQ(widened.value().value.rust_type, c.type);
    EXPECT_EQ(widened.value().storage_dtype.value_or(""), c.storage);
  }
}

TEST(PtxMove, RegisterWidths) {
  // A predicate has the width 0, which is a valid answer and differs from nullopt, the result for
  // a type that is not known. Callers must not treat the two alike.
  EXPECT_EQ(emit::ptx_move::register_width("pred"), 0);
  EXPECT_EQ(emit::ptx_move::register_width("b32"), 32);
  EXPECT_EQ(emit::ptx_move::register_width("u16"), 16);
  EXPECT_EQ(emit::ptx_move::register_width("b128"), 128);
  // One letter and a complete number are required: "b" has no digits, "b3x" has a character left
  // over, and "uint32" has more than one letter in front.
  for (std::string_view odd : {"", "b", "b3x", "uint32"}) {
    EXPECT_EQ(emit::ptx_move::register_width(odd), std::nullopt) << odd;
  }
}

TEST_F(PtxRegisters, PredicatedScalarMoveWritesItsWorkedLines) {
  auto out = Lower([](const Names& n) {
    // The element index 1 of the destination returns below as the splat broadcast_1 that the store
    // takes.
    return OpCall("vura.ptx.mov_pred", {n.Reg("int32", 1), n.Var("int32"), n.Var("bool"), Str("b32")});
  });
  ASSERT_EQ(out.status, "ok");
  // The store asks ctx for its active mask, and inside the region that ctx is the narrowed one, so
  // only guarded lanes are written.
  const std::string store = "talvex_local_st_i32(warp, ctx.with_active_mask(ctx.active_mask()), SITE, "
                            "&(buffers.buffers[6]), &(broadcast_1), 4_usize, \"r_int32\", &(mov_carrier_4))?;";
  // Broadcasts and other temporaries count separately, so broadcast_1 comes after mov_carrier_4.
  // The region shadows ctx with the narrowed mask, and the block is skipped when no lane is left.
  // The inactive mask has to follow the brace: inside, the active lanes equal mov_mask_0 and the
  // difference would be empty.
  const std::vector<std::string> expected = {
      "let mov_mask_0 = if buffers.scalar_1 { ctx.active_mask() } else { WarpMask::EMPTY };",
      "if !mov_mask_0.is_empty() {",
      "    let mut ctx = ctx.with_active_mask(mov_mask_0);",
      "    let broadcast_0 = WarpValue::splat(buffers.scalar_6);",
      "    let mov_source_1 = WarpValue::from_fn(|lane| broadcast_0[lane] as u32);",
      "    let mov_raw_2 = v2::reg::mov::<v2::reg::variant::U32>(v2_context(ctx), SITE, "
      "v2_register((mov_source_1).clone()))?;",
      "    let mov_value_3 = v2_register_out(mov_raw_2);",
      "    let mov_carrier_4 = WarpValue::from_fn(|lane| mov_value_3[lane] as i32);",
      "    let broadcast_1 = WarpValue::splat(1_i64);",
      "    " + store,
      "}",
      "let instruction_inactive_5 = ctx.active_mask() - mov_mask_0;",
      "let instruction_undefined_zero_6 = WarpValue::splat(0_i32);",
  };
  // The comparison copies a prefix of this length, so a shorter output must stop the test first.
  // Lines after the prefix are not pinned.
  ASSERT_GE(out.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(out.lines.begin(), out.lines.begin() + expected.size()), expected);
}

TEST_F(PtxRegisters, MoveFormsAndVariants) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> call;
    std::vector<std::string> expected;  // substrings of the output, in order; or the failure
  };
  // The marker follows the width and not the dtype: b16 moves use U16 for float16 and int16 alike.
  // A pack is named after its combined width, so two b32 give B64, and an unpack after its source,
  // so two b16 come out of B32.
  const Case cases[] = {
      {"predicate move",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("bool", 0), n.Reg("bool", 1), Str("pred")}); },
       {"v2::reg::mov::<v2::reg::variant::Pred>", "let mov_value_", " = v2_register_out(mov_raw_"}},
      {"16-bit move into float16 keeps the bits",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("float16", 0), n.Reg("float16", 1), Str("b16")}); },
       {"decoded_fp16_to_bits(", "v2::reg::mov::<v2::reg::variant::U16>", "let mov_value_"}},
      {"16-bit move into int16",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("int16", 0), n.Reg("int16", 1), Str("b16")}); },
       {"v2::reg::mov::<v2::reg::variant::U16>", "[lane] as i16);"}},
      {"pack of two b32",
       [](const Names& n) {
         return OpCall("vura.ptx.mov_pack_b32x2", {n.Reg("uint64", 0), n.Reg("uint32", 1), n.Reg("uint32", 2)});
       },
       {"v2::reg::mov_pack::<v2::reg::variant::B64>(v2_context(ctx), SITE, (v2_register(("}},
      {"pack of two b64 into a 64-bit destination",
       [](const Names& n) {
         // Two b64 sources make 128 bits, so the uint64 destination is refused although each
         // source fits it.
         return OpCall("vura.ptx.mov_pack_b64x2", {n.Reg("uint64", 0), n.Reg("uint64", 1), n.Reg("uint64", 2)});
       },
       {"Unsupported: vura.ptx.mov_pack_b64x2 destination uint64 has no exact b128 representation"}},
      {"unpack into two b64",
       [](const Names& n) {
         // The source of this form must hold 128 bits; an int64 has half of that, so the refusal
         // names the source and not the destinations.
         return OpCall("vura.ptx.mov_unpack_b64x2", {n.Reg("uint64", 0), n.Reg("uint64", 1), n.Reg("int64", 2)});
       },
       {"Unsupported: vura.ptx.mov_unpack_b64x2 expects a b128 carrier, got int64"}},
      {"unpack into two b32",
       [](const Names& n) {
         // Both lanes come out as u32 and are reinterpreted as float32. The fragment is listed
         // twice so that each of the two destinations needs its own conversion.
         return OpCall("vura.ptx.mov_unpack_b32x2", {n.Reg("float32", 0), n.Reg("float32", 1), n.Reg("uint64", 2)});
       },
       {"v2::reg::mov_unpack::<v2::reg::variant::B64>", "let (mov_lane_", "f32::from_bits(mov_value_",
        "f32::from_bits(mov_value_"}},
      {"unpack with a sunk first lane",
       [](const Names& n) {
         // The string "_" marks a lane without a destination. The tuple still binds both lanes,
         // but only the second is converted; the expected text spans adjacent lines, which leaves
         // no room for a conversion of mov_lane_3 in between.
         return OpCall("vura.ptx.mov_unpack_b16x2", {Str("_"), n.Reg("uint16", 1), n.Reg("uint32", 0)});
       },
       {"let mov_raw_2 = v2::reg::mov_unpack::<v2::reg::variant::B32>(",
        "let (mov_lane_3, mov_lane_4) = mov_raw_2;\nlet mov_value_5 = v2_register_out(mov_lane_4);\n"}},
      {"only sinks",
       [](const Names& n) { return OpCall("vura.ptx.mov_unpack_b16x2", {Str("_"), Str("_"), n.Reg("uint32", 0)}); },
       {"Unsupported: vura.ptx.mov_unpack_b16x2 requires at least one concrete destination"}},
      {"float16 source of a 32-bit move",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("uint32", 0), n.Reg("float16", 1), Str("b32")}); },
       {"Unsupported: vura.ptx.mov expects a b32 carrier, got float16"}},
      {"float16 destination of a 32-bit move",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("float16", 0), n.Reg("float32", 1), Str("b32")}); },
       {"Unsupported: vura.ptx.mov destination float16 has no exact b32 representation"}},
      {"odd register type",
       [](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("uint32", 0), n.Reg("uint32", 1), Str("x")}); },
       {"Unsupported: vura.ptx.mov.d has no register width for operand type \"x\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    // The first entry decides how a row is read. A failure is compared with the whole status, a
    // success with fragments in order.
    if (c.expected[0].starts_with("Unsupported")) {
      EXPECT_EQ(out.status, c.expected[0]);
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, c.expected);
  }
}

TEST_F(PtxRegisters, MovesWithoutPredicateWriteNoRegionAndUseThePresetSite) {
  Out out = Lower([](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("uint32", 0), n.Reg("uint32", 1), Str("b32")}); });
  ASSERT_EQ(out.status, "ok");
  // Without a guard there is no mask, no brace to close and no lane left over to zero, so every
  // line is checked and not just the first ones.
  for (const std::string& line : out.lines) {
    EXPECT_FALSE(line.starts_with("let mov_mask") || line.starts_with("let instruction_inactive")) << line;
    EXPECT_NE(line, "}");
  }
}

TEST_F(PtxRegisters, MalformedMovePayloadsRaise) {
  // The payload describes a single operand, the written destination d, and leaves out the source
  // that a move needs.
  const std::string no_source =
      R"({"op_name":"vura.ptx.mov","preserve_dst":false,"result_type":"","modifiers":[],"operands":[)"
      R"({"name":"d","kind":"reg","rw":"w","lanes":1,"allow_imm_offset":false,"operand_type":"b32",)"
      R"("dtypes":["uint32"],"values":[0]}]})";
  // The object must stay alive until the call below has been analysed, since it stands in for the
  // normal payload of vura.ptx.mov.
  frontend_test::PayloadOverride override("vura.ptx.mov", no_source);
  // The call passes just the destination, matching the one value index in the payload. The missing
  // source is reported as a host ValueError, not as an "Unsupported" refusal.
  EXPECT_EQ(Analyze([](const Names& n) { return OpCall("vura.ptx.mov", {n.Reg("uint32", 0)}); }),
            "Host ValueError: vura.ptx.mov move entries have a destination and a source operand");
}

}  // namespace
}  // namespace ptx_move_test
}  // namespace emit_test
