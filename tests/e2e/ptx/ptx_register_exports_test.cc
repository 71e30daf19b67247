// The PTX register instruction families through the compile and analyze
// exports, loaded with dlopen and called as a TVM host does: one kernel
// per family compiles into a module that parses, with its engine calls,
// fresh names and stores in order; the refusals come back as unsupported
// reasons, unmodeled failures of the call, or raised ValueErrors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ptx_exports.h"

namespace ptx_register_exports_test {

using e2e::Analyzed;
using e2e::Family;
using e2e::Ptx;
using e2e::Registers;
using e2e::S;
using ffi_host::Any;

// Each entry has a name, a builder for the calls of one kernel, and fragments of the compiled text
// in the order they must appear. A fragment often ends at an open bracket, which pins the variant
// and leaves the arguments free.
std::vector<Family> Families() {
  using R = Registers;
  // Generated names are numbered across all calls of a family, so inserting or reordering calls
  // changes the numbers expected further down.
  return {
      {"moves",
       [](const R& r) {
         // The b32 move works on u32 bits: the int32 source is converted first (1), and the value
         // (3) is turned back with f32::from_bits for the float32 destination (4). The bool move
         // needs neither step and takes 5 and 6. That it starts at 5 also shows that the _keep
         // form adds no names after its carrier.
         return std::vector<Any>{
             Ptx("vura.ptx.mov_pred_keep", {r.R("float32"), r.V("int32"), r.V("bool"), S("b32")}),
             Ptx("vura.ptx.mov", {r.R("bool"), r.V("bool"), S("pred")}),
         };
       },
       {"let mov_mask_0 = if ", "let mov_source_1 = WarpValue::from_fn_copy(|lane| broadcast_",
        "let mov_raw_2 = v2::reg::mov::<v2::reg::variant::U32>(v2_context(ctx), v2::SiteId::new(",
        "let mov_value_3 = v2_register_out(mov_raw_2);",
        "let mov_carrier_4 = WarpValue::from_fn_copy(|lane| f32::from_bits(mov_value_3[lane]));", "mov_carrier_4",
        "v2::reg::mov::<v2::reg::variant::Pred>(", "let mov_value_6 = v2_register_out(mov_raw_5);"}},
      {"pack and unpack",
       [](const R& r) {
         // Two float16 sources are turned into bits (0 and 1) and packed into 2 x 16 = 32 bits,
         // hence B32. Unpacking a uint64 yields two lanes, 5 and 6. The first destination is the
         // sink "_", so just lane 6 is read out (7) and then cast to i32 for its register (8).
         return std::vector<Any>{
             Ptx("vura.ptx.mov_pack_b16x2", {r.R("uint32"), r.V("float16"), r.V("float16")}),
             Ptx("vura.ptx.mov_unpack_b32x2", {S("_"), r.R("int32", 1), r.V("uint64")}),
         };
       },
       {"let mov_source_0 = WarpValue::from_fn_copy(|lane| decoded_fp16_to_bits(",
        "let mov_source_1 = WarpValue::from_fn_copy(|lane| decoded_fp16_to_bits(",
        "let mov_raw_2 = v2::reg::mov_pack::<v2::reg::variant::B32>(v2_context(ctx), v2::SiteId::new(",
        "(v2_register((mov_source_0).clone()), v2_register((mov_source_1).clone())))?;",
        "let mov_value_3 = v2_register_out(mov_raw_2);", "v2_register((mov_value_3).clone())",
        "let mov_raw_4 = v2::reg::mov_unpack::<v2::reg::variant::B64>(",
        "let (mov_lane_5, mov_lane_6) = mov_raw_4;", "let mov_value_7 = v2_register_out(mov_lane_6);",
        "let mov_carrier_8 = WarpValue::from_fn_copy(|lane| mov_value_7[lane] as i32);", "mov_carrier_8"}},
      {"packed set",
       [](const R& r) {
         // In set_packed_source_1_1 the first 1 is the operand index and the second the running
         // number. The uint32 operand 0 gets no such name. Without _keep, a zero of the
         // destination's type is prepared for the inactive lanes.
         return std::vector<Any>{
             Ptx("vura.ptx.set_packed_pred", {r.R("uint32"), r.V("uint32"), r.V("int32"), r.V("uint32"), S("lt"), S("s16x2")})};
       },
       {"let set_packed_mask_0 = ", "let set_packed_source_1_1 = WarpValue::from_fn_copy(|lane| ",
        "let set_packed_raw_2 = v2::reg::set::<v2::reg::variant::SetPacked<v2::reg::variant::I16, "
        "v2::reg::variant::Lt>>(",
        "let set_packed_bits_3 = v2_register_out(set_packed_raw_2);", "set_packed_bits_3",
        "let instruction_inactive_4 = ", "let instruction_undefined_zero_5 = WarpValue::splat(0_u32);"}},
      {"bit operations",
       [](const R& r) {
         // The first three calls take two numbers each, raw and value: prmt 0 and 1, shf 2 and 3,
         // bfind 4 and 5. The selp of s64 runs on B64, so both int64 sources become bits (6 and 7)
         // and the result is cast back (10). The predicate and adds a mask (11) and a u32 copy of
         // its bool result (14). Empty modifiers select Wrap and BitPosition.
         return std::vector<Any>{
             Ptx("vura.ptx.prmt", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), S("b32"), S("f4e")}),
             Ptx("vura.ptx.shf", {r.R("uint32", 1), r.V("uint32"), r.V("uint32"), r.V("uint32"), S("b32"), S("r"), S("")}),
             Ptx("vura.ptx.bfind", {r.R("uint32", 2), r.V("int64"), S("s64"), S("")}),
             Ptx("vura.ptx.selp", {r.R("int64"), r.V("int64"), r.V("int64"), r.V("bool"), S("s64")}),
             Ptx("vura.ptx.and_pred", {r.R("bool"), r.V("bool"), r.V("bool"), r.V("bool"), S("pred")}),
         };
       },
       {"let decoded_prmt_raw_0 = v2::reg::prmt::<v2::reg::variant::Prmt<v2::reg::variant::F4e>>(",
        "let decoded_prmt_1 = v2_register_out(decoded_prmt_raw_0);",
        "let decoded_shf_raw_2 = v2::reg::shf::<v2::reg::variant::Shf<v2::reg::variant::Right, "
        "v2::reg::variant::Wrap>>(",
        "let decoded_bfind_raw_4 = v2::reg::bfind::<v2::reg::variant::Bfind<v2::reg::variant::I64, "
        "v2::reg::variant::BitPosition>>(",
        "let bitop_source_1_bits_6 = ", "let bitop_source_2_bits_7 = ",
        "let decoded_selp_raw_8 = v2::reg::selp::<v2::reg::variant::B64>(",
        "let bitop_result_carrier_10 = WarpValue::from_fn_copy(|lane| decoded_selp_9[lane] as i64);",
        "let bitop_mask_11 = ", "v2::reg::and::<v2::reg::variant::Pred>(",
        "let decoded_bitop_predicate_u32_14 = WarpValue::from_fn_copy(|lane| u32::from(decoded_and_13[lane]));",
        "let instruction_inactive_15 = "}},
      {"min, max and clmad",
       [](const R& r) {
         // The 3 that ends F32MinMax is the number of sources, and true, false before it stand for
         // the abs that is given and a modifier left empty. The packed min keeps its two u16
         // values in one uint32 register.
         return std::vector<Any>{
             Ptx("vura.ptx.max3", {r.R("float32"), r.V("float32"), r.V("float32"), r.V("float32"), S("f32"), S("ftz"),
                                   S("NaN"), S("abs"), S(""), S("")}),
             Ptx("vura.ptx.min", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("u16x2"), S(""), S(""), S(""), S(""),
                                  S("relu")}),
             Ptx("vura.ptx.clmad_pred", {r.R("uint64"), r.V("uint64"), r.V("uint64"), r.V("uint64"), r.V("bool"),
                                         S("u64"), S("lo")}),
         };
       },
       {"let decoded_max_raw_0 = v2::reg::max::<v2::reg::variant::F32MinMax<v2::reg::variant::Ftz, "
        "v2::reg::variant::PropagateNan, true, false, 3>>(",
        "let decoded_min_raw_2 = v2::reg::min::<v2::reg::variant::IntegerMinMax<v2::reg::variant::U16x2, "
        "v2::reg::variant::Relu>>(",
        "let ptx_clmad_mask_4 = ", "let decoded_clmad_raw_5 = v2::reg::clmad::<v2::reg::variant::ClmadLo>(",
        "let decoded_clmad_6 = v2_register_out(decoded_clmad_raw_5);", "let instruction_inactive_7 = "}},
      {"comparisons",
       [](const R& r) {
         // SetBool lists the source type I32 first, though the call gives f32 before s32. The pair
         // form of setp turns both predicates into u32 (7 and 9), and then each destination uses
         // four numbers for its inactive lanes, 10 to 13 and 14 to 17, so slct starts at 18. There
         // the two int32 operands are converted to bits, and the result is cast back (22).
         return std::vector<Any>{
             Ptx("vura.ptx.set_bool", {r.R("float32"), r.V("int32"), r.V("int32"), r.V("bool"), S("le"), S("or"), S(""),
                                       S("f32"), S("s32")}),
             Ptx("vura.ptx.setp_pq_pred_keep", {r.R("bool"), r.R("bool", 1), r.V("float64"), r.V("float64"),
                                                r.V("bool"), S("nan"), S(""), S("f64")}),
             Ptx("vura.ptx.slct", {r.R("int32"), r.V("int32"), r.V("int32"), r.V("float32"), S("ftz"), S("b32"),
                                   S("f32")}),
             Ptx("vura.ptx.testp", {r.R("bool", 2), r.V("float64"), S("notanumber"), S("f64")}),
         };
       },
       {"let decoded_set_raw_0 = v2::reg::set::<v2::reg::variant::SetBool<v2::reg::variant::I32, "
        "v2::reg::variant::Le, v2::reg::variant::F32, v2::reg::variant::BoolOr, "
        "v2::reg::variant::PreserveSubnormal>>(",
        "let decoded_set_1 = v2_register_out(decoded_set_raw_0);", "let ptx_compare_mask_2 = ",
        "let decoded_setp_raw_3 = v2::reg::setp::<v2::reg::variant::SetpPair<v2::reg::variant::F64, "
        "v2::reg::variant::Nan, v2::reg::variant::PreserveSubnormal>>(",
        "let (compare_first_raw_4, compare_second_raw_5) = decoded_setp_raw_3;",
        "let compare_first_u32_7 = ", "let compare_second_u32_9 = ",
        // Each preserved predicate destination keeps its own inactive lanes.
        "let instruction_inactive_10 = ctx.active_mask() - ptx_compare_mask_2;",
        "let instruction_inactive_14 = ctx.active_mask() - ptx_compare_mask_2;",
        "let compare_source_0_bits_18 = ", "let compare_source_1_bits_19 = ",
        "let decoded_slct_raw_20 = v2::reg::slct::<v2::reg::variant::Slct<v2::reg::variant::B32, "
        "v2::reg::variant::F32, v2::reg::variant::Ftz>>(",
        "let decoded_slct_bits_21 = v2_register_out(decoded_slct_raw_20);",
        "let compare_result_carrier_22 = WarpValue::from_fn_copy(|lane| decoded_slct_bits_21[lane] as i32);",
        "let decoded_testp_raw_23 = v2::reg::testp::<v2::reg::variant::Testp<v2::reg::variant::F64, "
        "v2::reg::variant::NotANumber>>(v2_context(ctx), v2::SiteId::new("}},
      {"integer arithmetic",
       [](const R& r) {
         // The predicated division uses 0 to 4, with a zero typed i32 after its destination. The
         // other calls take two numbers each, so their raw results are 5, 7, 9 and 11. In mad.wide
         // the int32 factors give a 64-bit product, which is why addend and destination are int64.
         return std::vector<Any>{
             Ptx("vura.ptx.div_pred", {r.R("int32"), r.V("int32"), r.V("int32"), r.V("bool"), S("s32")}),
             Ptx("vura.ptx.rem", {r.R("uint64"), r.V("uint64"), r.V("uint64"), S("u64")}),
             Ptx("vura.ptx.mul24", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("lo"), S("u32")}),
             Ptx("vura.ptx.mad_wide", {r.R("int64"), r.V("int32"), r.V("int32"), r.V("int64"), S("wide"), S("s32")}),
             Ptx("vura.ptx.neg_int", {r.R("int16"), r.V("int16"), S("s16")}),
         };
       },
       {"let integer_arithmetic_mask_0 = ",
        "let decoded_div_raw_1 = v2::reg::div::<v2::reg::variant::I32>(",
        "let decoded_div_2 = v2_register_out(decoded_div_raw_1);", "decoded_div_2",
        "let instruction_inactive_3 = ", "let instruction_undefined_zero_4 = WarpValue::splat(0_i32);",
        "let decoded_rem_raw_5 = v2::reg::rem::<v2::reg::variant::U64>(",
        "let decoded_mul24_raw_7 = v2::reg::mul24::<v2::reg::variant::Mul24<v2::reg::variant::U32, "
        "v2::reg::variant::Lo>>(",
        "let decoded_mad_raw_9 = v2::reg::mad::<v2::reg::variant::MadWide<v2::reg::variant::I32>>(",
        "let decoded_neg_raw_11 = v2::reg::neg::<v2::reg::variant::I16>("}},
  };
}

TEST(PtxRegisterExports, EachFamilyCompilesItsCallsInOrder) { e2e::ExpectFamilies(Families()); }

// A refusal is unsupported when the operator rejects its arguments, unmodeled when no variant is
// available for the request, and raised when reading an argument ends in an exception. For raised
// cases the kind is ValueError, and the message may carry a second name: a failed lookup appears
// as ValueError: KeyError: "float32".
TEST(PtxRegisterExports, RefusalsByKind) {
  struct Case {
    std::string name;
    // Called once per case with that case's own registers, so the table can be built before any
    // register exists.
    std::function<Any(const Registers&)> call;
    std::string expected;
  };
  using R = Registers;
  // The expected strings are compared whole, so a changed word in a message fails the case. Near
  // neighbours tell two steps apart: "u32" gives the bitwise and no width at all, while "b128"
  // gives a width that has no variant. In selp the text after the first letter of u16x2 is 16x2,
  // which does not parse as an integer, and that error comes through as raised.
  const Case cases[] = {
      {"packed set of an unpacked type",
       [](const R& r) { return Ptx("vura.ptx.set_packed", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("lt"), S("u32")}); },
       "unmodeled: call:vura.ptx.set_packed vura.ptx.set_packed.lt.u32 has no reviewed TalVex variant"},
      {"packed set unsigned alias on a signed type",
       [](const R& r) { return Ptx("vura.ptx.set_packed", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("hi"), S("s8x4")}); },
       "unmodeled: call:vura.ptx.set_packed vura.ptx.set_packed.hi.s8x4 uses an unsigned comparison alias with a "
       "signed packed type"},
      {"and of a typed register",
       [](const R& r) { return Ptx("vura.ptx.and", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("u32")}); },
       "unmodeled: call:vura.ptx.and vura.ptx.and has no bit width for \"u32\""},
      {"and of 128 bits",
       [](const R& r) { return Ptx("vura.ptx.and", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("b128")}); },
       "unmodeled: call:vura.ptx.and vura.ptx.and has no closed \"b128\" variant"},
      {"abs of a packed type",
       [](const R& r) { return Ptx("vura.ptx.abs", {r.R("int32"), r.V("int32"), S("s16x2")}); },
       "unmodeled: call:vura.ptx.abs vura.ptx.abs has no closed \"s16x2\" variant"},
      {"prmt of an unknown mode",
       [](const R& r) {
         // The operands are those of the prmt that compiles above; the mode is the one change.
         return Ptx("vura.ptx.prmt", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), S("b32"), S("rc4")});
       },
       "unmodeled: call:vura.ptx.prmt vura.ptx.prmt has no closed \"rc4\" permutation variant"},
      {"selp of a packed type",
       [](const R& r) { return Ptx("vura.ptx.selp", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("bool"), S("u16x2")}); },
       "raised: ValueError: ValueError: invalid literal for int() with base 10: \"16x2\""},
      {"bfe of a float",
       [](const R& r) { return Ptx("vura.ptx.bfe", {r.R("float32"), r.V("float32"), r.V("uint32"), r.V("uint32"), S("s32")}); },
       "raised: ValueError: KeyError: \"float32\""},
      {"bit operation with two destinations",
       [](const R& r) {
         // The second destination has index 1, so the count is what is wrong and not an overlap.
         // The message uses the base name vura.ptx.not.
         return Ptx("vura.ptx.not_two_destinations", {r.R("uint32"), r.R("uint32", 1), r.V("uint32"), S("b32")});
       },
       "unsupported: vura.ptx.not requires exactly one register destination, got 2"},
      {"three-source min of f16",
       [](const R& r) {
         // The modifiers are all empty, so the type alone causes the refusal. With f32 the
         // three-source max3 compiles.
         return Ptx("vura.ptx.min3", {r.R("uint16"), r.V("uint16"), r.V("uint16"), r.V("uint16"), S("f16"), S(""), S(""),
                                      S(""), S(""), S("")});
       },
       "unsupported: vura.ptx.min3 requires type f32"},
      {"min of bytes",
       [](const R& r) {
         // Packed u16x2 compiles in the same kind of uint32 registers, but u8 has no variant,
         // hence unmodeled and not unsupported.
         return Ptx("vura.ptx.min", {r.R("uint32"), r.V("uint32"), r.V("uint32"), S("u8"), S(""), S(""), S(""), S(""), S("")});
       },
       "unmodeled: call:vura.ptx.min vura.ptx.min.u8 has no reviewed TalVex register variant"},
      {"min of f64 with abs",
       [](const R& r) {
         // The f64 form takes no modifiers, so a single abs is enough to refuse it.
         return Ptx("vura.ptx.min", {r.R("float64"), r.V("float64"), r.V("float64"), S("f64"), S(""), S(""), S("abs"),
                                     S(""), S("")});
       },
       "unsupported: vura.ptx.min.f64 accepts no modifiers"},
      {"min of f64 without a xorsign slot",
       [](const R& r) {
         // One string fewer than in the case before. The absent slot counts as no modifier, so the
         // f64 form is accepted.
         return Ptx("vura.ptx.min_without_xorsign", {r.R("float64"), r.V("float64"), r.V("float64"), S("f64"), S(""),
                                                     S(""), S(""), S("")});
       },
       "ok"},
      {"clmad of u32",
       [](const R& r) {
         // Both type and mode are wrong here, and the expected text names the type: that check
         // comes before the mode check.
         return Ptx("vura.ptx.clmad", {r.R("uint64"), r.V("uint64"), r.V("uint64"), r.V("uint64"), S("u32"), S("mid")});
       },
       "unsupported: vura.ptx.clmad requires the u64 instruction type"},
      {"clmad of a middle half",
       [](const R& r) {
         // With u64 the type check passes, and the same "mid" now reaches the mode check.
         return Ptx("vura.ptx.clmad", {r.R("uint64"), r.V("uint64"), r.V("uint64"), r.V("uint64"), S("u64"), S("mid")});
       },
       "unsupported: vura.ptx.clmad has unsupported mode \"mid\""},
      {"setp of bytes",
       [](const R& r) { return Ptx("vura.ptx.setp", {r.R("bool"), r.V("uint32"), r.V("uint32"), S("eq"), S(""), S("u8")}); },
       "raised: ValueError: KeyError: \"u8\""},
      {"setp of an unknown comparison",
       [](const R& r) { return Ptx("vura.ptx.setp", {r.R("bool"), r.V("uint32"), r.V("uint32"), S("lg"), S(""), S("u32")}); },
       "unmodeled: call:vura.ptx.setp vura.ptx.setp has no closed type/comparison variant"},
      {"testp of an unknown class",
       [](const R& r) { return Ptx("vura.ptx.testp", {r.R("bool"), r.V("float32"), S("zero"), S("f32")}); },
       "unmodeled: call:vura.ptx.testp vura.ptx.testp has no closed classification variant"},
      {"slct of a width that is no number",
       [](const R& r) {
         // What follows the b should be a width, but x is no number, so this is raised and not
         // reported as unsupported.
         return Ptx("vura.ptx.slct", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("int32"), S(""), S("bx"), S("s32")});
       },
       "raised: ValueError: ValueError: slct dtype \"bx\""},
      {"set with an unknown combine",
       [](const R& r) {
         // The combiner is found by lookup, and a missing entry comes back as a KeyError inside
         // the ValueError. The compiled family uses "or".
         return Ptx("vura.ptx.set_bool", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("bool"), S("eq"), S("nand"),
                                          S(""), S("u32"), S("u32")});
       },
       "raised: ValueError: KeyError: \"nand\""},
      {"negation of an unsigned type",
       [](const R& r) { return Ptx("vura.ptx.neg_int", {r.R("uint32"), r.V("uint32"), S("u32")}); },
       "unsupported: unsupported PTX integer type \"u32\""},
      {"saturated low mad24",
       [](const R& r) {
         // The type s32 would allow .sat; the lo mode is what rules it out.
         return Ptx("vura.ptx.mad24", {r.R("int32"), r.V("int32"), r.V("int32"), r.V("int32"), S("lo"), S("sat"), S("s32")});
       },
       "unsupported: vura.ptx.mad24 .sat applies only to the hi.s32 form"},
      {"mul.wide of a half mode",
       [](const R& r) { return Ptx("vura.ptx.mul_wide", {r.R("int64"), r.V("int32"), r.V("int32"), S("hi"), S("s32")}); },
       "unsupported: vura.ptx.mul_wide requires the wide mode"},
      {"dp2a of a middle half",
       [](const R& r) {
         // The two type strings are the same and valid for int32 registers, leaving the mode as
         // the cause.
         return Ptx("vura.ptx.dp2a", {r.R("int32"), r.V("int32"), r.V("int32"), r.V("int32"), S("mid"), S("s32"), S("s32")});
       },
       "unsupported: vura.ptx.dp2a has unsupported mode \"mid\""},
      {"move with only sunk destinations",
       [](const R& r) { return Ptx("vura.ptx.mov_unpack_b16x2", {S("_"), S("_"), r.V("uint32")}); },
       "unsupported: vura.ptx.mov_unpack_b16x2 requires at least one concrete destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that no case sees the registers of another. It has to exist before
    // the call is built, since both the operands and the kernel that holds the call come from it.
    Registers r;
    EXPECT_EQ(Analyzed(r.Kernel({c.call(r)})), c.expected);
  }
}

}  // namespace ptx_register_exports_test
