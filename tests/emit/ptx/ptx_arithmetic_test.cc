// The PTX arithmetic rows through the call dispatch: the marker and
// carriers of every route, the mixed-vector signatures, and the refusals
// with their messages.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/emit/ptx/ptx_arithmetic.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_arithmetic_test {

using frontend_test::OpCall;
using N = PtxRegisters::Names;
namespace arithmetic = frontend::emit::ptx_arithmetic;

// (callee, destination dtype, source dtypes, slots, expected): the call
// fragment "reg::<op>::<marker>>(" with the operand types, or the failure.
struct ArithmeticCase {
  // The callee is given without "vura.ptx.", which CheckForms puts in front. It may name a variant
  // schema such as fma_two_sources, and the message then still speaks of vura.ptx.fma, so the two
  // names need not match. The destination is a register dtype, not the PTX type: an f32x2 result
  // sits in a uint64.
  std::string callee, destination;
  // Both lists keep their order in the call. An empty slot is not the same as a missing one: "" is
  // passed on as a modifier without text, while a shorter list needs a callee whose schema lacks
  // the slot, as in add_mixed_vec_up_without_rnd.
  std::vector<std::string> sources, slots;
  std::string expected;
};

// The fixture turns a table row into a call and checks the outcome, so that Routes and Refusals
// can share one row format. The names handed to the lambda and the lowering itself come from
// PtxRegisters.
class PtxArithmetic : public PtxRegisters {
 protected:
  void CheckForms(const std::vector<ArithmeticCase>& cases) {
    for (const ArithmeticCase& c : cases) {
      // The callee alone would not tell the rows apart, since add and div_f occur several times;
      // the expected text makes the trace point to one row.
      SCOPED_TRACE(c.callee + " " + c.expected);
      // The lambda holds c by reference, which is enough because it is called only within this
      // turn of the loop. It builds a fresh argument list on each call.
      auto make = [&](const N& n) {
        // The order is destination, sources, slots. The first row of Routes becomes a float32
        // register, two float32 variables and then five strings, "f32" and four empty ones.
        std::vector<Any> args = {n.Reg(c.destination)};
        for (const std::string& source : c.sources) args.push_back(n.Var(source));
        for (const std::string& slot : c.slots) args.push_back(Str(slot));
        return OpCall("vura.ptx." + c.callee, std::move(args));
      };
      // The expected text itself selects the check. A refusal is compared as a whole, while a
      // successful row needs only its fragment to turn up in the output.
      if (IsFailure(c.expected)) {
        EXPECT_EQ(Failing(make), c.expected);
        continue;
      }
      Out out = Lower(make);
      // A failed ASSERT leaves CheckForms, so the remaining rows are not run. A wrong refusal
      // message above is only an EXPECT, and the loop goes on.
      ASSERT_EQ(out.status, "ok");
      ExpectInOrder(out.lines, {c.expected});
    }
  }
};

// Each marker nested in another carries its own full path, so this prefix recurs inside one
// expectation. It is a std::string because two string literals cannot be joined with +.
const std::string v = "v2::reg::variant::";

// The slot order depends on the callee. For add it is type, source type, rounding, ftz, sat,
// whereas fma_half has ftz in third place and ends with relu and oob. An empty rounding slot
// becomes Rn, as the first row shows. Leaving out a modifier can also change the shape of the
// marker: add_int of u32 is plain U32, but with sat it becomes IntegerArithmetic<U32, Lo, Sat>,
// where Lo stands in for the empty middle slot.
TEST_F(PtxArithmetic, Routes) {
  // In the mixed rows the source type decides the carrier: bf16 as the second slot of add makes
  // the first source a uint16 and the marker MixedF32. The last flag of HalfArithmetic follows the
  // oob slot, true for "oob" and false for "". The two down conversions differ in their slots,
  // since the f16x2 row passes ftz and the bf16x2 row has no such slot, yet neither rounding nor
  // ftz appears in their markers.
  CheckForms({
      {"add", "float32", {"float32", "float32"}, {"f32", "", "", "", ""},
       "let decoded_add_raw_0 = v2::reg::add::<" + v + "F32Arithmetic<" + v + "Rn, " + v + "PreserveSubnormal, " + v +
           "NoSat>>(v2_context(ctx), SITE, (v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;"},
      {"fma", "float64", {"float64", "float64", "float64"}, {"f64", "", "rz", "", ""},
       "v2::reg::fma::<" + v + "F64Arithmetic<" + v + "Rz>>("},
      {"mul", "uint64", {"uint64", "uint64"}, {"f32x2", "", "rm", "ftz", ""},
       "v2::reg::mul::<" + v + "F32x2Arithmetic<" + v + "Rm, " + v + "Ftz>>("},
      {"mad_f", "float32", {"float32", "float32", "float32"}, {"f32", "", "", "ftz", "sat"},
       "v2::reg::mad::<" + v + "F32Arithmetic<" + v + "Rn, " + v + "Ftz, " + v + "Sat>>("},
      {"add_int", "uint32", {"uint32", "uint32"}, {"u32", "", ""}, "v2::reg::add::<" + v + "U32>("},
      {"add_int", "uint32", {"uint32", "uint32"}, {"u32", "", "sat"},
       "v2::reg::add::<" + v + "IntegerArithmetic<" + v + "U32, " + v + "Lo, " + v + "Sat>>("},
      {"mul_int", "uint32", {"uint32", "uint32"}, {"s16x2", "hi", ""},
       "v2::reg::mul::<" + v + "IntegerArithmetic<" + v + "I16x2, " + v + "Hi, " + v + "NoSat>>("},
      {"mad_int", "int64", {"int64", "int64", "int64"}, {"s64", "", ""}, "v2::reg::mad::<" + v + "I64>("},
      {"add_half", "uint32", {"uint32", "uint32"}, {"bf16x2", "", "", "sat", "relu", ""},
       "v2::reg::add::<" + v + "HalfArithmetic<" + v + "Bf16x2, " + v + "PreserveSubnormal, " + v + "Sat, false>>("},
      {"fma_half", "uint16", {"uint16", "uint16", "uint16"}, {"f16", "", "ftz", "", "relu", "oob"},
       "v2::reg::fma::<" + v + "HalfArithmetic<" + v + "F16, " + v + "Ftz, " + v + "Relu, true>>("},
      {"div_f", "float32", {"float32", "float32"}, {"f32", "full", "ftz"},
       "v2::reg::div::<" + v + "F32Arithmetic<" + v + "Full, " + v + "Ftz>>("},
      {"div_f", "float64", {"float64", "float64"}, {"f64", "rp", ""}, "v2::reg::div::<" + v + "F64Arithmetic<" + v + "Rp>>("},
      {"add", "float32", {"uint16", "float32"}, {"f32", "bf16", "rz", "", "sat"},
       "v2::reg::add::<" + v + "MixedF32<" + v + "Bf16, " + v + "Rz, " + v + "Sat>>("},
      {"copysign", "float64", {"float64", "float64"}, {"f64"}, "v2::reg::copysign::<" + v + "F64>("},
      {"add_mixed_vec_up", "uint64", {"uint32", "uint64"}, {"", "f32x2", "bf16x2", "f32x2"},
       "v2::reg::add::<" + v + "MixedF32x2<" + v + "Bf16x2, " + v + "Rn>>("},
      {"fma_mixed_vec", "uint64", {"uint32", "uint64", "uint64"}, {"rp", "f32x2", "f16x2", "f32x2", "f32x2"},
       "v2::reg::fma::<" + v + "MixedF32x2<" + v + "F16x2, " + v + "Rp>>("},
      {"mul_mixed_vec_down_f16", "uint32", {"uint64", "uint64"}, {"rz", "f16x2", "f32x2", "f32x2", "ftz"},
       "v2::reg::mul::<" + v + "MixedF32x2Down<" + v + "F16x2>>("},
      {"sub_mixed_vec_down_bf16", "uint32", {"uint64", "uint64"}, {"rz", "bf16x2", "f32x2", "f32x2"},
       "v2::reg::sub::<" + v + "MixedF32x2Down<" + v + "Bf16x2>>("},
      {"mul_mixed_vec_bf16_f16", "uint32", {"uint32", "uint32"}, {"bf16x2", "bf16x2", "f16x2"},
       "v2::reg::mul::<" + v + "MixedLowMul<" + v + "Bf16x2, " + v + "F16x2>>("},
      {"mul_mixed_vec_f16_bf16", "uint32", {"uint32", "uint32"}, {"f16x2", "f16x2", "bf16x2"},
       "v2::reg::mul::<" + v + "MixedLowMul<" + v + "F16x2, " + v + "Bf16x2>>("},
  });
}

// The rows separate three kinds of failure: "Unsupported" for a form the handler rejects,
// "Unmodeled call" for a form without an engine variant, and a host error for a type name that is
// not found. The kind is part of the compared text, so moving a check from one kind to another
// shows up here.
TEST_F(PtxArithmetic, Refusals) {
  // Rows that use this prefix name the callee twice, once in the key and once in the message. The
  // result reads "Unmodeled call:vura.ptx.div_f: vura.ptx.div_f div..f32 has no ...".
  const std::string u = "Unmodeled call:vura.ptx.";
  // Some messages show which check comes first. A mad_f with f16 sources and type f32 gets as far
  // as the variant lookup, but with type f64 it is stopped by the mixed-precision rule. Empty
  // modifiers stay visible in the text: "div..f32" has two dots around an empty rounding, and
  // "rnd: ," is an empty slot. That empty rounding is refused for fma_mixed_vec, although
  // add_mixed_vec_up takes it as Rn in Routes.
  CheckForms({
      {"fma_two_sources", "float32", {"float32", "float32"}, {"f32", "", "", "", ""},
       "Unsupported: vura.ptx.fma schema has 2 sources, expected 3"},
      {"add", "float32", {"float32", "float32"}, {"f32", "", "rna", "", ""},
       "Unsupported: vura.ptx.add has unsupported rounding modifier \"rna\""},
      {"add", "float32", {"int32", "float32"}, {"f32", "", "", "", ""},
       "Unsupported: vura.ptx.add.f32 expects [\"float32\", \"float32\"] -> float32, got [\"int32\", \"float32\"] -> float32"},
      {"add_mixed_vec_up", "uint64", {"uint32", "uint32"}, {"", "f32x2", "bf16x2", "f32x2"},
       "Unsupported: vura.ptx.add_mixed_vec_up. expects [\"uint32\", \"uint64\"] -> uint64, got [\"uint32\", \"uint32\"] -> uint64"},
      {"div_f", "float32", {"float32", "float32"}, {"f32", "", ""},
       u + "div_f: vura.ptx.div_f div..f32 has no deterministic TalVex representative"},
      {"div_f", "float64", {"float64", "float64"}, {"f64", "rn", "ftz"},
       u + "div_f: vura.ptx.div_f div.rn.ftz.f64 has no deterministic TalVex representative"},
      {"mad_f", "float32", {"uint16", "uint16", "float32"}, {"f32", "f16", "", "", ""},
       u + "mad_f: vura.ptx.mad_f mad.f32.f16 has no exact TalVex engine variant"},
      {"mad_f", "float64", {"uint16", "uint16", "float32"}, {"f64", "f16", "", "", ""},
       "Unsupported: vura.ptx.mad_f mixed-precision sources require an f32 destination"},
      {"add", "float32", {"uint16", "float32"}, {"f32", "f16", "", "ftz", ""},
       "Unsupported: vura.ptx.add mixed-precision form cannot use ftz"},
      {"copysign_ftz", "float32", {"float32", "float32"}, {"f32", ""},
       u + "copysign: vura.ptx.copysign copysign.f32 has no exact TalVex variant"},
      {"copysign_mixed", "float32", {"uint16", "float32"}, {"f32", "f16"},
       u + "copysign: vura.ptx.copysign copysign.f32.f16 has no exact TalVex engine variant"},
      {"mul", "uint64", {"uint64", "uint64"}, {"f32x2", "", "", "", "sat"}, "Unsupported: vura.ptx.mul f32x2 form cannot use sat"},
      {"sub", "float64", {"float64", "float64"}, {"f64", "", "", "ftz", ""}, "Unsupported: vura.ptx.sub f64 form cannot use ftz or sat"},
      {"sub", "uint16", {"uint16", "uint16"}, {"f16", "", "", "", ""}, "Unsupported: vura.ptx.sub has unsupported arithmetic type \"f16\""},
      {"add_int", "uint32", {"uint32", "uint32"}, {"q32", "", ""}, "Host ValueError: KeyError: \"q32\""},
      {"fma_mixed_vec", "uint64", {"uint32", "uint64", "uint64"}, {"", "f32x2", "f16x2", "f32x2", "f32x2"},
       u + "fma_mixed_vec: vura.ptx.fma_mixed_vec has unsupported mixed-vector modifiers {rnd: , dtype: f32x2, atype: f16x2, "
           "btype: f32x2, ctype: f32x2}"},
      {"mul_mixed_vec_down_f16", "uint32", {"uint64", "uint64"}, {"rn", "f16x2", "f32x2", "f32x2", "ftz"},
       u + "mul_mixed_vec_down_f16: vura.ptx.mul_mixed_vec_down_f16 has unsupported mixed-vector modifiers {rnd: rn, "
           "dtype: f16x2, atype: f32x2, ctype: f32x2, ftz: ftz}"},
      {"sub_mixed_vec_down_bf16_with_ftz", "uint32", {"uint64", "uint64"}, {"rz", "bf16x2", "f32x2", "f32x2", "ftz"},
       u + "sub_mixed_vec_down_bf16: vura.ptx.sub_mixed_vec_down_bf16 has unsupported mixed-vector modifiers {rnd: rz, "
           "dtype: bf16x2, atype: f32x2, ctype: f32x2, ftz: ftz}"},
      {"sub_mixed_vec_down_f16_without_ftz", "uint32", {"uint64", "uint64"}, {"rz", "f16x2", "f32x2", "f32x2"},
       u + "sub_mixed_vec_down_f16: vura.ptx.sub_mixed_vec_down_f16 has unsupported mixed-vector modifiers {rnd: rz, "
           "dtype: f16x2, atype: f32x2, ctype: f32x2}"},
      {"add_mixed_vec_up_without_rnd", "uint64", {"uint32", "uint64"}, {"f32x2", "bf16x2", "f64x2"},
       u + "add_mixed_vec_up: vura.ptx.add_mixed_vec_up has unsupported mixed-vector modifiers {dtype: f32x2, "
           "atype: bf16x2, ctype: f64x2}"},
  });
}

// Apart from the second register, the operands and slots are those of the accepted float32 add, so
// the destination count is the only reason left for a refusal.
TEST_F(PtxArithmetic, TwoDestinationsAreRefusedFirst) {
  Out out = Lower([](const N& n) {
    // The index given to Reg tells the two float32 destinations apart; rows with one destination
    // leave it out.
    return OpCall("vura.ptx.add_two_destinations",
                  {n.Reg("float32", 0), n.Reg("float32", 1), n.Var("float32"), n.Var("float32"), Str("f32"), Str(""),
                   Str(""), Str(""), Str("")});
  });
  // On failure the status carries the message itself, so it can be compared without going through
  // Failing.
  EXPECT_EQ(out.status, "Unsupported: vura.ptx.add requires exactly one destination");
}

// The bool behind the two float32 sources is the predicate; the five slots after it are those of
// an unpredicated add.
TEST_F(PtxArithmetic, PredicatedCallsKeepTheirDestination) {
  Out out = Lower([](const N& n) {
    return OpCall("vura.ptx.add_pred_keep", {n.Reg("float32"), n.Var("float32"), n.Var("float32"), n.Var("bool"),
                                             Str("f32"), Str(""), Str(""), Str(""), Str("")});
  });
  ASSERT_EQ(out.status, "ok");
  // The mask has to exist before the operation that depends on it, and the brace after the add
  // shows that the add sits inside the predicated region.
  ExpectInOrder(out.lines, {"let arithmetic_mask_0 = ", "v2::reg::add::<", "}"});
}

// These helpers are called directly, without a fixture or a lowering, which pins down edge cases
// that the tables above reach only through messages.
TEST(PtxArithmeticText, RoundingSlotsAndRepr) {
  EXPECT_EQ(arithmetic::round_marker(""), "Rn");
  EXPECT_EQ(arithmetic::round_marker("rp"), "Rp");
  // No value here is what becomes the "unsupported rounding modifier" refusal of add; falling back
  // to Rn would accept the spelling silently.
  EXPECT_FALSE(arithmetic::round_marker("rna").has_value());
  // The repeated key is deliberate. Modifiers keeps both entries in order, which a map would not
  // do, and the checks below depend on that.
  const arithmetic::Modifiers twice = {{"type", "f32"}, {"type", "f64"}};
  constexpr std::string_view kType[] = {"type"};
  // Two entries match a list of one name, so the comparison is about which names occur and not how
  // many entries there are.
  EXPECT_TRUE(arithmetic::modifier_slots_are(twice, kType));
  constexpr std::string_view kTypeFtz[] = {"type", "ftz"};
  // Here "ftz" is expected but does not occur in the modifiers, so an equal count of two is not
  // enough.
  EXPECT_FALSE(arithmetic::modifier_slots_are(twice, kTypeFtz));
  EXPECT_EQ(arithmetic::modifiers_repr({}), "{}");
  // The text keeps duplicates and their order, unlike the slot comparison above.
  EXPECT_EQ(arithmetic::modifiers_repr(twice), "{type: f32, type: f64}");
}

}  // namespace ptx_arithmetic_test
}  // namespace emit_test
