// The PTX register instruction families through the call dispatch: the
// shared type and comparison tables, the worked examples of setp and
// div.s32 line for line, and the variant each form writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "decode_values.h"
#include "frontend/emit/ptx/ptx_bitops.h"
#include "frontend/emit/ptx/ptx_clmad.h"
#include "frontend/emit/ptx/ptx_compare.h"
#include "frontend/emit/ptx/ptx_integer_arithmetic.h"
#include "frontend/emit/ptx/ptx_minmax.h"
#include "frontend/emit/ptx/ptx_move.h"
#include "frontend/emit/ptx/ptx_set_packed.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/registry.h"
#include "host_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_register_test {
namespace {

using frontend_test::FailureText;
using frontend_test::OpCall;
namespace ptx_tables = frontend::emit::ptx_tables;

// A lookup that misses comes back as a KeyError text quoting the key, so hits and misses can be
// listed side by side as expected strings.
TEST(PtxTables, TypesComparisonsAndGeneratedTypes) {
  // This has to be fatal, because front() and back() are undefined on an empty container.
  ASSERT_EQ(ptx_tables::ptx_types().size(), 22u);
  EXPECT_EQ(ptx_tables::ptx_types().front().first, "b16");
  EXPECT_EQ(ptx_tables::ptx_types().back().second, "Pred");
  ASSERT_EQ(ptx_tables::comparisons().size(), 18u);
  // hs yields Ge and lo yields Lt, the markers that ge and lt also use, so signedness has to come
  // from the operand type. ltu keeps a marker of its own. Keys are case sensitive, which is why
  // S32 misses although s32 is a type.
  const std::pair<std::string, std::string> markers[] = {
      {"s8", "I8"}, {"s16x2", "I16x2"}, {"bf16x2", "Bf16x2"}, {"tf32", "Tf32"}, {"hs", "Ge"}, {"lo", "Lt"},
      {"ltu", "Ltu"}, {"nan", "Nan"}, {"S32", "Host ValueError: KeyError: \"S32\""}, {"", "Host ValueError: KeyError: \"\""},
  };
  for (const auto& [key, expected] : markers) {
    SCOPED_TRACE(key);
    // The types table is asked first, and a key it lacks goes to the comparisons. hs is therefore
    // resolved as a comparison, while S32 is in neither table and fails in the required lookup
    // below.
    auto table = frontend::emit::register_call::table_marker(ptx_tables::ptx_types(), key) ? ptx_tables::ptx_types()
                                                                                        : ptx_tables::comparisons();
    auto marker = ptx_tables::required_marker(table, key);
    EXPECT_EQ(marker.ok() ? std::string(marker.value()) : FailureText(marker), expected);
  }
  // The Rust type tells how the bits travel, not what they mean: b16 and bf16 both use u16, and
  // the two halves of f16x2 share one u32. pred fails although the marker table ends with Pred, so
  // having a marker does not imply having a Rust type.
  const std::pair<std::string, std::string> types[] = {
      {"b16", "u16"}, {"bf16", "u16"}, {"f16x2", "u32"}, {"b64", "u64"}, {"s16", "i16"}, {"s64", "i64"},
      {"f32", "f32"}, {"f64", "f64"}, {"u8", "Host ValueError: KeyError: \"u8\""},
      {"b128", "Host ValueError: KeyError: \"b128\""}, {"pred", "Host ValueError: KeyError: \"pred\""},
  };
  for (const auto& [type, expected] : types) {
    auto rust = ptx_tables::rust_type(type);
    EXPECT_EQ(rust.ok() ? std::string(rust.value()) : FailureText(rust), expected) << type;
  }
}

// Goes from the op name to its registry row and on to the bound handler, then compares that
// function with the emit of the family. An op wired to a neighbouring family fails here even
// though its name resolves.
TEST(PtxRegistry, EachRowReachesItsFamilyHandler) {
  namespace emit = frontend::emit;
  struct Family {
    frontend::schema::Handler handler;
    std::vector<std::string_view> ops;
  };
  // Grouping follows the handler rather than the mnemonic: set_packed has its own emit apart from
  // set and set_half, and selp sits with the bit operations while slct sits with the comparisons.
  const Family families[] = {
      {&emit::ptx_move::emit,
       {"mov", "mov_pack_b16x2", "mov_pack_b16x4", "mov_pack_b32x2", "mov_pack_b32x4", "mov_pack_b64x2",
        "mov_unpack_b16x2", "mov_unpack_b16x4", "mov_unpack_b32x2", "mov_unpack_b32x4", "mov_unpack_b64x2"}},
      {&emit::ptx_set_packed::emit, {"set_packed"}},
      {&emit::ptx_bitops::emit,
       {"abs", "and", "bfe", "bfi", "bfind", "bmsk", "brev", "clz", "cnot", "fns", "not", "or", "popc", "prmt", "selp",
        "shf", "shl", "shr", "szext", "xor"}},
      {&emit::ptx_minmax::emit, {"max", "max3", "min", "min3"}},
      {&emit::ptx_clmad::emit, {"clmad"}},
      {&emit::ptx_compare::emit,
       {"set", "set_bool", "set_half", "set_half_bool", "setp", "setp_bool", "setp_bool_pq", "setp_half",
        "setp_half_bool", "setp_half_bool_pq", "setp_half_pq", "setp_pq", "slct", "testp"}},
      {&emit::ptx_integer_arithmetic::emit,
       {"div", "dp2a", "dp4a", "mad24", "mad_wide", "mul24", "mul_wide", "neg_int", "rem", "sad"}},
  };
  size_t rows = 0;
  for (const Family& family : families) {
    for (std::string_view op : family.ops) {
      const std::string name = "vura.ptx." + std::string(op);
      SCOPED_TRACE(name);
      // Held in a local so that begin(), end() and the row found between them belong to the same
      // object.
      const auto registry = frontend::schema::builtin_registry();
      const auto row = std::find_if(registry.begin(), registry.end(),
                                    [&](const frontend::schema::OpRow& r) { return r.ir_name == name; });
      // find_if returns end() for an unknown name, and the code below dereferences the row, so the
      // test must stop here.
      ASSERT_NE(row, registry.end());
      auto bound = frontend::schema::handler_for(*row);
      ASSERT_TRUE(bound.ok()) << FailureText(bound);
      EXPECT_TRUE(bound.value().function == family.handler);
      EXPECT_FALSE(row->suspends);
      ++rows;
    }
  }
  // The families hold 11 + 1 + 20 + 4 + 1 + 14 + 10 ops, which makes 61. Adding or dropping an op
  // in the table above has to change this number too, so an op cannot leave the list unnoticed.
  EXPECT_EQ(rows, 61u);
}

// Follows one comparison from the engine call to the store. The suffixes come from one counter
// shared by differently named values: 0 for the raw result, 1 for the predicate taken out of it
// and 2 for its u32 form.
TEST_F(PtxRegisters, SetpWritesItsWorkedLines) {
  Out out = Lower([](const Names& n) {
    // The destination register comes first, then the two sources, then the modifier strings. The
    // sources show up as broadcast_0 and broadcast_1, so the destination takes no number in that
    // sequence.
    return OpCall("vura.ptx.setp", {n.Reg("bool", 0), n.Var("float32"), n.Var("float32"), Str("lt"), Str(""), Str("f32")});
  });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let decoded_setp_raw_");
  ASSERT_GE(lines.size(), 3u);
  // The call passes lt before f32, but the variant names the type first, then the comparison, then
  // the subnormal mode. Both sources are float32 and match F32, so they enter as plain clones with
  // no bit conversion.
  EXPECT_EQ(lines[0],
            "let decoded_setp_raw_0 = v2::reg::setp::<v2::reg::variant::Setp<v2::reg::variant::F32, "
            "v2::reg::variant::Lt, v2::reg::variant::PreserveSubnormal>>(v2_context(ctx), SITE, "
            "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;");
  EXPECT_EQ(lines[1], "let compare_result_predicate_1 = v2_register_out(decoded_setp_raw_0);");
  // The conversion runs lane by lane and gives 1 for true and 0 for false.
  EXPECT_EQ(lines[2], "let compare_result_u32_2 = WarpValue::from_fn(|lane| u32::from(compare_result_predicate_1[lane]));");
  // The store into the bool register reads the u32 truth.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[3].find("compare_result_u32_2"), std::string::npos) << lines[3];
  // St names the memory type of the destination, so the value is written as a Bool although it is
  // carried as u32. The store must also be the last line written.
  EXPECT_TRUE(lines.back().starts_with("v2::mem::st::<v2::mem::variant::St<v2::mem::variant::Bool, v2::Local>>("))
      << lines.back();
}

// int32 operands already have the carrier that s32 expects, so no cast line uses up a number: the
// raw result is 0 and the decoded value 1. In the and.b32 case below a cast comes first and moves
// both up by one.
TEST_F(PtxRegisters, DivisionWritesItsWorkedLines) {
  Out out = Lower([](const Names& n) {
    return OpCall("vura.ptx.div", {n.Reg("int32", 0), n.Var("int32"), n.Var("int32"), Str("s32")});
  });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let decoded_div_raw_");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "let decoded_div_raw_0 = v2::reg::div::<v2::reg::variant::I32>(v2_context(ctx), SITE, "
                      "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;");
  EXPECT_EQ(lines[1], "let decoded_div_1 = v2_register_out(decoded_div_raw_0);");
}

// One call of each form and what its output holds, in order: the engine
// call, or the failure.
struct FormCase {
  std::string name;
  // Kept as a function because the registers and variables come from the Names that the fixture
  // hands over during lowering.
  std::function<Any(const PtxRegisters::Names&)> call;
  // Must hold at least one entry, since the loop reads expected[0] to tell failure from success. A
  // failure is one full text starting with Unsupported or Host. Otherwise the entries are
  // fragments of the output, listed in the order they have to appear.
  std::vector<std::string> expected;
};

using N = PtxRegisters::Names;

// Some rows show where carriers decide the outcome. not.b16 and slct.b16 store a float16 through
// its u16 bits, while min.f16 is refused because its operands arrive as f32. mad.wide.s32 is
// refused for an int32 addend, as the product of two 32-bit factors is 64 bits wide and the addend
// has to be i64. selp takes its selector last in the call but hands it to the engine first, so the
// selector becomes broadcast_0 and the data become sources 1 and 2.
std::vector<FormCase> FormCases() {
  // Suffixes start again at 0 for each case. In and.b32 the int32 source is cast to u32 as number
  // 0, while the uint32 source goes in directly as broadcast_1. The raw result is then 1, the
  // decoded value 2 and the cast back to i32 is 3.
  return {
      {"set_packed hi.u8x4",
       [](const N& n) { return OpCall("vura.ptx.set_packed", {n.Reg("int32"), n.Var("uint32"), n.Var("int32"), Str("hi"), Str("u8x4")}); },
       {"let set_packed_source_1_0 = WarpValue::from_fn(|lane| broadcast_1[lane] as u32);",
        "let set_packed_raw_1 = v2::reg::set::<v2::reg::variant::SetPacked<v2::reg::variant::U8, v2::reg::variant::Gt>>"
        "(v2_context(ctx), SITE, (v2_register((broadcast_0).clone()), v2_register((set_packed_source_1_0).clone())))?;",
        "let set_packed_bits_2 = v2_register_out(set_packed_raw_1);",
        "let set_packed_result_3 = WarpValue::from_fn(|lane| set_packed_bits_2[lane] as i32);"}},
      {"set_packed ltu.s16x2",
       [](const N& n) { return OpCall("vura.ptx.set_packed", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), Str("ltu"), Str("s16x2")}); },
       {"SetPacked<v2::reg::variant::I16, v2::reg::variant::Ltu>"}},
      {"and.pred",
       [](const N& n) { return OpCall("vura.ptx.and", {n.Reg("bool"), n.Var("bool"), n.Var("bool"), Str("pred")}); },
       {"v2::reg::and::<v2::reg::variant::Pred>(", "let decoded_bitop_predicate_u32_2 = WarpValue::from_fn(|lane| u32::from(decoded_and_1[lane]));"}},
      {"and.b32",
       [](const N& n) { return OpCall("vura.ptx.and", {n.Reg("int32"), n.Var("int32"), n.Var("uint32"), Str("b32")}); },
       {"let bitop_source_0_bits_0 = WarpValue::from_fn(|lane| broadcast_0[lane] as u32);",
        "let decoded_and_raw_1 = v2::reg::and::<v2::reg::variant::B32>(v2_context(ctx), SITE, "
        "(v2_register((bitop_source_0_bits_0).clone()), v2_register((broadcast_1).clone())))?;",
        "let bitop_result_carrier_3 = WarpValue::from_fn(|lane| decoded_and_2[lane] as i32);"}},
      {"shr.b32",
       [](const N& n) { return OpCall("vura.ptx.shr", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), Str("b32")}); },
       {"v2::reg::shr::<v2::reg::variant::B32>("}},
      {"shr.s32",
       [](const N& n) { return OpCall("vura.ptx.shr", {n.Reg("int32"), n.Var("int32"), n.Var("uint32"), Str("s32")}); },
       {"v2::reg::shr::<v2::reg::variant::I32>(", "&(decoded_shr_1))"}},
      {"not.b16 into float16",
       [](const N& n) { return OpCall("vura.ptx.not", {n.Reg("float16"), n.Var("float16"), Str("b16")}); },
       {"decoded_fp16_to_bits(", "v2::reg::not::<v2::reg::variant::B16>(", "talvex_local_st_u16(", "&(decoded_not_2))"}},
      {"bfind.shiftamt.u32",
       [](const N& n) { return OpCall("vura.ptx.bfind", {n.Reg("uint32"), n.Var("uint32"), Str("u32"), Str("shiftamt")}); },
       {"v2::reg::bfind::<v2::reg::variant::Bfind<v2::reg::variant::U32, v2::reg::variant::ShiftAmount>>("}},
      {"prmt generic",
       [](const N& n) { return OpCall("vura.ptx.prmt", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), Str("b32"), Str("")}); },
       {"v2::reg::prmt::<v2::reg::variant::B32>("}},
      {"prmt.rc16",
       [](const N& n) { return OpCall("vura.ptx.prmt", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), Str("b32"), Str("rc16")}); },
       {"v2::reg::prmt::<v2::reg::variant::Prmt<v2::reg::variant::Rc16>>("}},
      {"shf.l.clamp",
       [](const N& n) { return OpCall("vura.ptx.shf", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), Str("b32"), Str("l"), Str("clamp")}); },
       {"v2::reg::shf::<v2::reg::variant::Shf<v2::reg::variant::Left, v2::reg::variant::Clamp>>("}},
      {"selp.f32 passes the selector first",
       [](const N& n) { return OpCall("vura.ptx.selp", {n.Reg("float32"), n.Var("float32"), n.Var("float32"), n.Var("bool"), Str("f32")}); },
       {"let decoded_selp_raw_2 = v2::reg::selp::<v2::reg::variant::B32>(v2_context(ctx), SITE, "
        "(v2_register((broadcast_0).clone()), v2_register((bitop_source_1_bits_0).clone()), "
        "v2_register((bitop_source_2_bits_1).clone())))?;",
        "f32::from_bits(decoded_selp_3[lane])"}},
      {"min3.f32",
       [](const N& n) { return OpCall("vura.ptx.min3", {n.Reg("float32"), n.Var("float32"), n.Var("float32"), n.Var("float32"), Str("f32"), Str(""), Str(""), Str(""), Str(""), Str("")}); },
       {"v2::reg::min::<v2::reg::variant::F32MinMax<v2::reg::variant::PreserveSubnormal, v2::reg::variant::IgnoreNan, false, false, 3>>("}},
      {"max.bf16x2",
       [](const N& n) { return OpCall("vura.ptx.max", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), Str("bf16x2"), Str("ftz"), Str("NaN"), Str(""), Str("xorsign"), Str("")}); },
       {"v2::reg::max::<v2::reg::variant::HalfMinMax<v2::reg::variant::Bf16x2, v2::reg::variant::Ftz, v2::reg::variant::PropagateNan, true>>("}},
      {"max.relu.s32",
       [](const N& n) { return OpCall("vura.ptx.max", {n.Reg("int32"), n.Var("int32"), n.Var("int32"), Str("s32"), Str(""), Str(""), Str(""), Str(""), Str("relu")}); },
       {"v2::reg::max::<v2::reg::variant::IntegerMinMax<v2::reg::variant::I32, v2::reg::variant::Relu>>("}},
      {"min.f64",
       [](const N& n) { return OpCall("vura.ptx.min", {n.Reg("float64"), n.Var("float64"), n.Var("float64"), Str("f64"), Str(""), Str(""), Str(""), Str(""), Str("")}); },
       {"v2::reg::min::<v2::reg::variant::F64>("}},
      {"min.f16 operand lowered as f32",
       [](const N& n) { return OpCall("vura.ptx.min", {n.Reg("float16"), n.Var("float16"), n.Var("float16"), Str("f16"), Str(""), Str(""), Str(""), Str(""), Str("")}); },
       {"Unsupported: vura.ptx.min operands lowered to [\"f32\", \"f32\"], expected [\"u16\", \"u16\"]"}},
      {"clmad.hi",
       [](const N& n) { return OpCall("vura.ptx.clmad", {n.Reg("uint64"), n.Var("uint64"), n.Var("uint64"), n.Var("uint64"), Str("u64"), Str("hi")}); },
       {"let decoded_clmad_raw_0 = v2::reg::clmad::<v2::reg::variant::ClmadHi>("}},
      {"set.eq.u32.b32 takes bit carriers",
       [](const N& n) { return OpCall("vura.ptx.set", {n.Reg("uint32"), n.Var("int32"), n.Var("int32"), Str("eq"), Str(""), Str("u32"), Str("b32")}); },
       {"let compare_source_0_bits_0 = ", "let compare_source_1_bits_1 = ",
        "v2::reg::set::<v2::reg::variant::Set<v2::reg::variant::B32, v2::reg::variant::Eq, v2::reg::variant::U32, "
        "v2::reg::variant::PreserveSubnormal>>(", "let decoded_set_3 = v2_register_out(decoded_set_raw_2);"}},
      {"setp.hs.u32 with ftz and a pair",
       [](const N& n) { return OpCall("vura.ptx.setp_pq", {n.Reg("bool", 0), n.Reg("bool", 1), n.Var("uint32"), n.Var("uint32"), Str("hs"), Str("ftz"), Str("u32")}); },
       {"SetpPair<v2::reg::variant::U32, v2::reg::variant::Ge, v2::reg::variant::Ftz>>(",
        "let (compare_first_raw_1, compare_second_raw_2) = decoded_setp_raw_0;",
        "let compare_first_predicate_3 = v2_register_out(compare_first_raw_1);",
        "let compare_second_predicate_5 = v2_register_out(compare_second_raw_2);"}},
      {"setp.and.ge.s32",
       [](const N& n) { return OpCall("vura.ptx.setp_bool", {n.Reg("bool"), n.Var("int32"), n.Var("int32"), n.Var("bool"), Str("ge"), Str("and"), Str(""), Str("s32")}); },
       {"SetpBool<v2::reg::variant::I32, v2::reg::variant::Ge, v2::reg::variant::BoolAnd, v2::reg::variant::PreserveSubnormal>>("}},
      {"slct.b16.s32 into float16 keeps the bits",
       [](const N& n) { return OpCall("vura.ptx.slct", {n.Reg("float16"), n.Var("float16"), n.Var("float16"), n.Var("int32"), Str(""), Str("b16"), Str("s32")}); },
       {"Slct<v2::reg::variant::B16, v2::reg::variant::I32, v2::reg::variant::PreserveSubnormal>>(",
        "let decoded_slct_bits_3 = v2_register_out(decoded_slct_raw_2);", "talvex_local_st_u16(", "&(decoded_slct_bits_3))"}},
      {"testp.finite.f32 passes one register",
       [](const N& n) { return OpCall("vura.ptx.testp", {n.Reg("bool"), n.Var("float32"), Str("finite"), Str("f32")}); },
       {"v2::reg::testp::<v2::reg::variant::Testp<v2::reg::variant::F32, v2::reg::variant::Finite>>(v2_context(ctx), "
        "SITE, v2_register((broadcast_0).clone()))?;"}},
      {"mad24.hi.sat.s32",
       [](const N& n) { return OpCall("vura.ptx.mad24", {n.Reg("int32"), n.Var("int32"), n.Var("int32"), n.Var("int32"), Str("hi"), Str("sat"), Str("s32")}); },
       {"v2::reg::mad24::<v2::reg::variant::Mad24<v2::reg::variant::I32, v2::reg::variant::Hi, v2::reg::variant::Sat>>("}},
      {"mul.wide.u16",
       [](const N& n) { return OpCall("vura.ptx.mul_wide", {n.Reg("uint32"), n.Var("uint16"), n.Var("uint16"), Str("wide"), Str("u16")}); },
       {"v2::reg::mul::<v2::reg::variant::MulWide<v2::reg::variant::U16>>("}},
      {"mad.wide.s32 expects an i64 addend",
       [](const N& n) { return OpCall("vura.ptx.mad_wide", {n.Reg("int64"), n.Var("int32"), n.Var("int32"), n.Var("int32"), Str("wide"), Str("s32")}); },
       {"Unsupported: vura.ptx.mad_wide operands lowered to [\"i32\", \"i32\", \"i32\"], expected [\"i32\", \"i32\", \"i64\"]"}},
      {"dp4a.u32.s32",
       [](const N& n) { return OpCall("vura.ptx.dp4a", {n.Reg("int32"), n.Var("uint32"), n.Var("int32"), n.Var("int32"), Str("u32"), Str("s32")}); },
       {"v2::reg::dp4a::<v2::reg::variant::Dp4a<v2::reg::variant::U32, v2::reg::variant::I32>>("}},
      {"dp2a.lo.u32.u32",
       [](const N& n) { return OpCall("vura.ptx.dp2a", {n.Reg("uint32"), n.Var("uint32"), n.Var("uint32"), n.Var("uint32"), Str("lo"), Str("u32"), Str("u32")}); },
       {"v2::reg::dp2a::<v2::reg::variant::Dp2a<v2::reg::variant::U32, v2::reg::variant::U32, v2::reg::variant::Lo>>("}},
  };
}

TEST_F(PtxRegisters, EachFormWritesItsVariant) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    // A refused form has no engine call to search for, so its status is compared as a whole text
    // and the loop moves on to the next case.
    if (c.expected[0].starts_with("Unsupported") || c.expected[0].starts_with("Host")) {
      EXPECT_EQ(out.status, c.expected[0]);
      continue;
    }
    // Fatal, so one unexpected failure ends the test and later cases do not run. The trace names
    // the case that stopped it.
    ASSERT_EQ(out.status, "ok");
    // Order counts as well as presence: in the setp_pq case the pair has to be split before either
    // predicate is taken out. Gaps are allowed, as that case lists suffixes 3 and 5 and leaves out
    // 4.
    ExpectInOrder(out.lines, c.expected);
  }
}

}  // namespace
}  // namespace ptx_register_test
}  // namespace emit_test
