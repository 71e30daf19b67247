// The pure intrinsics through their registry handlers, in process: every
// handler's generated lines or refusal, the shuffle, vote and reduction
// writers, special registers, reinterpretation and the register-ABI writer.
#include "frontend/emit/pure/pure.h"

#include <gtest/gtest.h>

#include <map>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/registry.h"
#include "host_values.h"

namespace emit_test {
namespace pure_test {
namespace {

using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

// A lowered value, by its fields and the lines written for it.
struct Lowered {
  std::string status;  // "ok" or the failure
  // The fields after status have defaults, so an expected refusal is written as its message alone
  // and an expected value as status, code, type and flags, with lines added when the lowering
  // writes some.
  std::string code = {};
  std::string type = {};
  std::string flags = {};  // "v" varying, "m" mask, "s" needs a statement, "e" elected
  Lines lines = {};
};

// The letters are joined in the fixed order v, m, s, e, so flags compare as plain text: a varying
// bool held as a lane set gives vm, the elected lane gives ve, the active mask gives s, and a
// uniform expression gives an empty string.
std::string Flags(const RustValue& v) {
  return std::string(v.varying ? "v" : "") + (v.mask ? "m" : "") + (v.needs_statement ? "s" : "") +
         (v.elected ? "e" : "");
}

// Code, type and flags are read after ok() has been checked, because a refusal carries no value to
// take them from. The written lines are taken in both outcomes, and they belong to the whole
// emitter, so a caller that wants the lines of one call must pass a fresh emitter.
Lowered Read(const Emitter& e, const frontend::analyze::Result<RustValue>& value) {
  Lowered out{FailureText(value)};
  if (value.ok()) {
    out.code = value.value().code;
    out.type = value.value().rust_type;
    out.flags = Flags(value.value());
  }
  // The first four characters are the indent of the function body and are dropped. Deeper
  // indentation survives, which is why lines inside a generated loop are expected with four
  // leading spaces.
  for (std::string_view line : e.written_lines()) out.lines.emplace_back(line.substr(4));
  return out;
}

void ExpectSame(const Lowered& actual, const Lowered& expected) {
  EXPECT_EQ(actual.status, expected.status);
  // Returning here keeps code, type, flags and lines out of the comparison when a refusal is
  // expected: the message is then the whole check.
  if (expected.status != "ok") return;
  EXPECT_EQ(actual.code, expected.code);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.flags, expected.flags);
  EXPECT_EQ(actual.lines, expected.lines);
}

// Variables of each dtype, bound lane-uniform ("u<short>") and lane-varying
// ("v<short>") in every emitter the cases lower in.
class PureCalls : public EmitterTest {
 protected:
  // The same dtype in two lane shapes: uniform holds one value for the warp, varying one per lane.
  // Lowering takes different paths for them, in the plain arithmetic cases an inline expression
  // for the first and a bound temporary for the second.
  struct Bound {
    Any uniform, varying;
  };
  PureCalls() {
    // The second entry is the Rust type that carries the dtype, which need not have its width:
    // float16, bfloat16 and float8_e4m3fn are held decoded as f32, a handle is a u64 address, and
    // a float16x2 pair stays packed in a u32. A case can use a dtype through U or V once it has a
    // row here.
    const std::pair<std::string, std::string> kinds[] = {
        {"bool", "bool"},   {"int8", "i8"},     {"uint8", "u8"},      {"int16", "i16"},
        {"uint16", "u16"},  {"int32", "i32"},   {"uint32", "u32"},    {"int64", "i64"},
        {"uint64", "u64"},  {"float16", "f32"}, {"bfloat16", "f32"},  {"float32", "f32"},
        {"float64", "f64"}, {"handle", "u64"},  {"float16x2", "u32"}, {"float8_e4m3fn", "f32"},
    };
    for (const auto& [dtype, type] : kinds) {
      // Both nodes are made once per test and reused by its cases, since a binding belongs to the
      // node. The names match those Bind gives the Rust values, so u_float32 in the IR reads as
      // u_float32 in the generated code.
      vars_[dtype] = {tvm_test::Var("u_" + dtype, dtype), tvm_test::Var("v_" + dtype, dtype)};
      types_[dtype] = type;
    }
  }
  // at throws std::out_of_range for a dtype missing from the constructor's table, so a misspelled
  // dtype ends the test instead of adding an empty entry.
  Any U(const std::string& dtype) { return vars_.at(dtype).uniform; }
  Any V(const std::string& dtype) { return vars_.at(dtype).varying; }
  static Any S(std::string_view text) { return tvm_test::StringImm(text); }
  static Any I(int64_t value) { return tvm_test::IntImm("int32", value); }

  // A call can be lowered once its operands are bound. This binds the whole table to a new
  // emitter, so a case may mix dtypes freely. Binding writes no lines: the uniform exp case
  // expects an empty list after it.
  Emitter& Bind(Emitter& e) {
    for (const auto& [dtype, bound] : vars_) {
      const std::string& type = types_.at(dtype);
      // A varying bool is a set of lanes, bound through Mask and read with contains(lane), where
      // the other dtypes are arrays read by index. It therefore skips the general path below, and
      // in the expected lines v_bool needs a mask_values temporary before a register call can take
      // it.
      if (dtype == "bool") {
        e.bind(Obj(bound.uniform), Uniform("u_bool", "bool"));
        e.bind(Obj(bound.varying), Mask("v_bool"));
        continue;
      }
      RustValue uniform = Uniform("u_" + dtype, type), varying = Varying("v_" + dtype, type);
      // Both 16-bit floats have the Rust type f32, so storage_dtype records which of the two the
      // f32 stands for; without it the bound value would look like a plain float32. It is set on
      // the uniform and the varying value alike.
      if (dtype == "float16" || dtype == "bfloat16") uniform.storage_dtype = varying.storage_dtype = dtype;
      e.bind(Obj(bound.uniform), uniform);
      e.bind(Obj(bound.varying), varying);
    }
    return e;
  }

  // A fresh emitter per call makes the generated names start at 0, so a case does not depend on
  // the ones before it and can be added or moved without renumbering its neighbours.
  Lowered Lower(const Any& call, bool lane_override = false) {
    Emitter& e = Bind(Plain());
    // With a lane context the emitter generates code for that single lane instead of the warp. The
    // result is then a scalar: the temporary becomes a block expression that binds lane to
    // 7_usize, and the v flag is gone.
    if (lane_override) e.lane_context = "7_usize";
    Lowered out = Read(e, e.emit_expr(call.as<tvm::ir::Expr>()));
    // Checked after refusals too: an entry left on the stack would mean that a handler returned
    // early without taking its call off again.
    EXPECT_TRUE(e.call_stack.empty());
    return out;
  }

  // `tail`: the expected lines are the last ones written, after lines
  // another case checks in full.
  struct Case {
    std::string name;
    Any call;
    Lowered expected;
    bool lane_override = false;
    bool tail = false;
  };
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Lowered actual = Lower(c.call, c.lane_override);
      // The trimming needs at least as many lines as expected; with fewer, the list stays whole
      // and the comparison fails on it. If a shuffle writes 22 lines and the case expects 4, the
      // first 18 are erased and the last 4 compared. Numbers in those 4 lines still count the
      // names drawn in the erased part.
      if (c.tail && actual.lines.size() >= c.expected.lines.size()) {
        actual.lines.erase(actual.lines.begin(),
                           actual.lines.end() - static_cast<std::ptrdiff_t>(c.expected.lines.size()));
      }
      ExpectSame(actual, c.expected);
    }
  }

  // Bind walks vars_ and looks the carrier type up in types_ under the same key, so a dtype has to
  // be in both.
  std::map<std::string, Bound> vars_;
  std::map<std::string, std::string> types_;
};

// The site in the lines of the PureCalls cases, which lower a call on its own with no kernel to
// number it; the KernelCalls cases show small ids instead. The number equals 0x8000000000000000,
// the same bit that the high half of a 64-bit shuffle sets in its site.
constexpr const char* kSite = "v2::SiteId::new(9223372036854775808_u64)";

// A pure operation on uniform operands comes back as an expression for which nothing has been
// written, while one varying operand is enough to bind a temporary with a closure over the lanes.
// In that closure a varying operand is indexed and a uniform one is used as it is, as the fdividef
// case shows with u_float32 and v_float32[lane].
TEST_F(PureCalls, MathAtoms) {
  // Operands arrive in parentheses because they may be whole expressions. The sigmoid is written
  // as 1 / (1 + exp(-x)), so 0 gives 1 / (1 + 1) = 0.5, and the reciprocal square root as a
  // division, so 4 gives 0.5. The float64 case shows that the signature is exact: a wider float is
  // refused, not narrowed. The closing true of the last case switches on the lane override, which
  // turns the temporary into a block that evaluates lane 7 alone.
  Run({
      {"exp of a uniform value writes nothing",
       OpCall("vura.exp", {U("float32")}, "float32"),
       {"ok", "((u_float32)).exp()", "f32", ""}},
      {"exp of a varying value binds one temporary",
       OpCall("vura.exp", {V("float32")}, "float32"),
       {"ok", "exp_0", "f32", "v", {"let exp_0 = WarpValue::from_fn(|lane| ((v_float32)[lane]).exp());"}}},
      {"log", OpCall("vura.log", {U("float32")}, "float32"), {"ok", "((u_float32)).ln()", "f32", ""}},
      {"log1p", OpCall("vura.log1p", {U("float32")}, "float32"), {"ok", "((u_float32)).ln_1p()", "f32", ""}},
      {"log2", OpCall("prim.log2", {U("float32")}, "float32"), {"ok", "((u_float32)).log2()", "f32", ""}},
      {"fabs", OpCall("vura.fabs", {U("float32")}, "float32"), {"ok", "((u_float32)).abs()", "f32", ""}},
      {"rsqrt", OpCall("vura.rsqrt", {U("float32")}, "float32"), {"ok", "1.0_f32 / ((u_float32)).sqrt()", "f32", ""}},
      {"sigmoid negates inside the exponent",
       OpCall("vura.sigmoid", {U("float32")}, "float32"),
       {"ok", "1.0_f32 / (1.0_f32 + (-((u_float32))).exp())", "f32", ""}},
      {"fdividef of a uniform and a varying operand",
       OpCall("vura.cuda.fdividef", {U("float32"), V("float32")}, "float32"),
       {"ok",
        "fdividef_0",
        "f32",
        "v",
        {"let fdividef_0 = WarpValue::from_fn(|lane| ((u_float32)) / ((v_float32)[lane]));"}}},
      {"exp of float64 is refused before anything is written",
       OpCall("vura.exp", {U("float64")}, "float64"),
       {"Unsupported: Call(vura.exp(float64)->float64): expected vura.exp(float32)->float32"}},
      {"under a lane override",
       OpCall("vura.log", {V("float32")}, "float32"),
       {"ok", "log_0", "f32", "", {"let log_0 = { let lane = 7_usize; ((v_float32)[7_usize]).ln() };"}},
       true},
  });
}

// These operations go through the v2 register functions instead of a Rust expression. Such a call
// takes registers, so uniform operands are first spread with WarpValue::splat, and the result is
// per lane whatever went in. For the three uniform operands of fma the names run from broadcast_0
// to broadcast_2, then fma_raw_3 and fma_4; varying operands need no broadcast, so the paired add
// starts at add_raw_0.
TEST_F(PureCalls, RegisterMath) {
  // The question mark on a raw line returns an error to the generated function's caller before
  // v2_register_out unwraps the register. In the paired forms the IR dtype is just the container:
  // a uint64 holds two float32 values and a uint32 two bfloat16 values, and the variant marker
  // says so. The container dtype is still checked exactly, which is why an int32 operand of hmax2
  // is refused although it has the same 32 bits.
  Run({
      {"fma is one register call, varying even for uniform operands",
       OpCall("vura.fma", {U("float32"), U("float32"), U("float32")}, "float32"),
       {"ok",
        "fma_4",
        "f32",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_float32);", "let broadcast_1 = WarpValue::splat(u_float32);",
         "let broadcast_2 = WarpValue::splat(u_float32);",
         std::string("let fma_raw_3 = v2::reg::fma::<v2::reg::variant::F32Rn>(v2_context(ctx), ") + kSite +
             ", (v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), "
             "v2_register((broadcast_2).clone())))?;",
         "let fma_4 = v2_register_out(fma_raw_3);"}}},
      {"paired add",
       OpCall("vura.cuda.fadd2_rn", {V("uint64"), V("uint64")}, "uint64"),
       {"ok",
        "add_1",
        "u64",
        "v",
        {std::string("let add_raw_0 = v2::reg::add::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn, "
                     "v2::reg::variant::Ftz>>(v2_context(ctx), ") +
             kSite + ", (v2_register((v_uint64).clone()), v2_register((v_uint64).clone())))?;",
         "let add_1 = v2_register_out(add_raw_0);"}}},
      {"paired multiply",
       OpCall("vura.cuda.fmul2_rn", {V("uint64"), V("uint64")}, "uint64"),
       {"ok",
        "mul_1",
        "u64",
        "v",
        {std::string("let mul_raw_0 = v2::reg::mul::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn, "
                     "v2::reg::variant::Ftz>>(v2_context(ctx), ") +
             kSite + ", (v2_register((v_uint64).clone()), v2_register((v_uint64).clone())))?;",
         "let mul_1 = v2_register_out(mul_raw_0);"}}},
      {"hmax2",
       OpCall("vura.cuda.hmax2", {V("uint32"), V("uint32")}, "uint32"),
       {"ok",
        "max_1",
        "u32",
        "v",
        {std::string("let max_raw_0 = v2::reg::max::<v2::reg::variant::Bf16x2>(v2_context(ctx), ") + kSite +
             ", (v2_register((v_uint32).clone()), v2_register((v_uint32).clone())))?;",
         "let max_1 = v2_register_out(max_raw_0);"}}},
      {"hmin2",
       OpCall("vura.cuda.hmin2", {V("uint32"), V("uint32")}, "uint32"),
       {"ok",
        "min_1",
        "u32",
        "v",
        {std::string("let min_raw_0 = v2::reg::min::<v2::reg::variant::Bf16x2>(v2_context(ctx), ") + kSite +
             ", (v2_register((v_uint32).clone()), v2_register((v_uint32).clone())))?;",
         "let min_1 = v2_register_out(min_raw_0);"}}},
      {"hmax2 of int32 is refused",
       OpCall("vura.cuda.hmax2", {U("int32"), U("uint32")}, "uint32"),
       {"Unsupported: Call(vura.cuda.hmax2(int32, uint32)->uint32): expected vura.cuda.hmax2(uint32, uint32)->uint32"}},
  });
}

// Conversion depends on how the dtype is carried. A bfloat16 is already an f32 in the generated
// code, so turning it into float32 returns the operand itself; a float16 is an f32 as well but
// passes through a NaN canonicalisation. The packed words, uint64 for two floats and uint32 for
// two bfloat16 values, are built and taken apart by named helpers.
TEST_F(PureCalls, FloatPackingAndConversions) {
  // A varying operand reaches its helper in two ways: float2_y is handed the whole warp value by
  // reference, while the pack of a uniform and a varying float calls pack_bf16x2 lane by lane.
  // Packing from a float2 repeats the operand text, once for x and once for y. The last two
  // refusals concern the IR signature: float_as_uint does not accept a float16 even though its
  // carrier is f32, and the fp8 helper insists on four operands.
  Run({
      {"make_float2",
       OpCall("vura.cuda.make_float2", {U("float32"), U("float32")}, "uint64"),
       {"ok", "make_float2((u_float32), (u_float32))", "u64", ""}},
      {"float2_x", OpCall("vura.cuda.float2_x", {U("uint64")}, "float32"), {"ok", "float2_x((u_uint64))", "f32", ""}},
      {"float2_y of a varying word goes through the shared helper",
       OpCall("vura.cuda.float2_y", {V("uint64")}, "float32"),
       {"ok", "float2_y_0", "f32", "v", {"let float2_y_0 = frontend_expr::float2_y(&v_uint64);"}}},
      {"bfloat162 to float2",
       OpCall("vura.cuda.bfloat1622float2", {U("uint32")}, "uint64"),
       {"ok", "unpack_bf16x2((u_uint32))", "u64", ""}},
      {"bfloat16 passes through",
       OpCall("vura.cuda.bfloat162float", {U("bfloat16")}, "float32"),
       {"ok", "(u_bfloat16)", "f32", ""}},
      {"half canonicalises NaN",
       OpCall("vura.cuda.half2float", {U("float16")}, "float32"),
       {"ok", "cuda_canonicalize_nan_f32((u_float16))", "f32", ""}},
      {"pack two floats",
       OpCall("vura.cuda.float22bfloat162_rn", {U("float32"), V("float32")}, "uint32"),
       {"ok",
        "pack_bf16x2_0",
        "u32",
        "v",
        {"let pack_bf16x2_0 = WarpValue::from_fn(|lane| pack_bf16x2((u_float32), (v_float32)[lane]));"}}},
      {"pack a float2 reads the word twice",
       OpCall("vura.cuda.float22bfloat162_rn_from_float2", {U("uint64")}, "uint32"),
       {"ok", "pack_bf16x2(float2_x((u_uint64)), float2_y((u_uint64)))", "u32", ""}},
      {"float bits",
       OpCall("vura.cuda.float_as_uint", {U("float32")}, "uint32"),
       {"ok", "((u_float32)).to_bits()", "u32", ""}},
      {"bits to float",
       OpCall("vura.cuda.uint_as_float", {U("uint32")}, "float32"),
       {"ok", "f32::from_bits((u_uint32))", "f32", ""}},
      {"four floats to fp8",
       OpCall("vura.cuda.fp8x4_e4m3_from_float4", {U("float32"), U("float32"), U("float32"), U("float32")}, "uint32"),
       {"ok", "fp8x4_e4m3_from_float4((u_float32), (u_float32), (u_float32), (u_float32))", "u32", ""}},
      {"three floats to fp8",
       OpCall("vura.cuda.fp8x4_e4m3_from_float4", {U("float32"), U("float32"), U("float32")}, "uint32"),
       {"Unsupported: Call(vura.cuda.fp8x4_e4m3_from_float4(float32, float32, float32)->uint32): expected "
        "vura.cuda.fp8x4_e4m3_from_float4(float32, float32, float32, float32)->uint32"}},
      {"float bits of a half",
       OpCall("vura.cuda.float_as_uint", {U("float16")}, "uint32"),
       {"Unsupported: Call(vura.cuda.float_as_uint(float16)->uint32): expected "
        "vura.cuda.float_as_uint(float32)->uint32"}},
  });
}

// The operand lines and the run-time selector check every shuffle writes
// before its carrier: mask, selector and width broadcast, then the loop.
Lines ShufflePreamble(std::string_view clamp, bool warp_size_operand) {
  // Selector and width, and the warp size if there is one, are widened to i64 so that a negative
  // int32 is still negative when the loop tests it; the cast to u32 comes after the test. The
  // cases pass the same u_int32 for them, so the broadcast number is what says which is which: 1
  // selector, 2 width, 3 warp size.
  Lines lines = {"let broadcast_0 = WarpValue::splat(u_uint32);",
                 "let broadcast_1 = WarpValue::splat((u_int32) as i64);",
                 "let broadcast_2 = WarpValue::splat((u_int32) as i64);"};
  // The selector and control arrays take the two numbers that follow the last broadcast: 3 and 4
  // without a warp size operand, 4 and 5 with one. Shfl derives the control name in the same way,
  // so the two functions must change together.
  const int next = warp_size_operand ? 4 : 3;
  if (warp_size_operand) lines.push_back("let broadcast_3 = WarpValue::splat((u_int32) as i64);");
  const std::string s = "shuffle_selector_" + std::to_string(next), c = "shuffle_control_" + std::to_string(next + 1);
  // A braced list in a range for needs one element type, hence the std::string around bare
  // literals. The generated test puts width <= 0 before the remainder, so a zero width returns the
  // error and is not divided by. For width 8 the segment mask is !(7) & 0x1f = 24 and the clamp 7,
  // giving 24 << 8 | 7 = 6151; for an up shuffle the clamp is 0 and the word 6144. With 32 lanes a
  // width of 12 is refused, as 32 % 12 is 8.
  for (std::string line : {
           "let mut " + s + " = WarpValue::splat(0_u32);",
           "let mut " + c + " = WarpValue::splat(0_u32);",
           std::string("for lane in ctx.active_mask() {"),
           std::string("    let selector = broadcast_1[lane];"),
           std::string("    let width = broadcast_2[lane];"),
           std::string("    let warp_size = ") + (warp_size_operand ? "broadcast_3[lane]" : "WARP_SIZE as i64") + ";",
           std::string("    if selector < 0 || warp_size != WARP_SIZE as i64 || width <= 0 || width > WARP_SIZE as "
                       "i64 || (WARP_SIZE as i64) % width != 0_i64 {"),
           std::string("        return Err(EngineError::message(\"invalid warp shuffle selector/width\"));"),
           std::string("    }"),
           std::string("    let width = width as u32;"),
           std::string("    let segment_mask = !(width - 1_u32) & 0x1f_u32;"),
           "    let clamp = " + std::string(clamp) + ";",
           "    " + s + "[lane] = selector as u32;",
           "    " + c + "[lane] = (segment_mask << 8_u32) | clamp;",
           std::string("}"),
       }) {
    // The loop variable is a copy, since the elements of a braced list are const; moving from it
    // spares a second copy.
    lines.push_back(std::move(line));
  }
  return lines;
}

// One "warp::shfl_sync" call of `value` with the registers the preamble bound.
std::string Shfl(std::string_view variant, std::string_view mode, std::string_view site, std::string_view value,
                 int selectors) {
  // The four registers go in the order mask, value, selector, control. The selectors argument is
  // the number of the selector array, and the control array is taken to be the next one: 3 gives
  // shuffle_selector_3 and shuffle_control_4. The text ends after the question mark, so the caller
  // adds the let in front and the semicolon behind.
  return "v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::" + std::string(variant) +
         ", v2::warp::variant::" + std::string(mode) + ">>(warp, v2_context(ctx), " + std::string(site) +
         ", (v2_register((broadcast_0).clone()), v2_register((" + std::string(value) +
         ").clone()), v2_register((shuffle_selector_" + std::to_string(selectors) +
         ").clone()), v2_register((shuffle_control_" + std::to_string(selectors + 1) + ").clone())))?";
}

// The first list is a copy, so a caller's own list is not changed by the append.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The shuffle moves 32-bit registers, so the value dtype decides the wrapping around it. int32 and
// float32 go in as they are, int8 is widened to i32 and cut back, a bool becomes 0 or 1 in a u32,
// and 64-bit values are split into a low and a high u32 that are joined again with a shift by 32.
// A float64 also goes through to_bits and from_bits, so its bits and not its number are split.
TEST_F(PureCalls, Shuffles) {
  // A 64-bit value takes two shuffles for one IR call, and the high half sets the top bit of the
  // site: a call with site 5 would use 5 and 0x8000000000000005. The site of these cases has that
  // bit already, so here the two expressions differ in text and not in value.
  const std::string high_site = "v2::SiteId::new((0x8000_0000_0000_0000_u64 | 9223372036854775808_u64))";
  // The numbers follow the names drawn. The CUDA int32 shuffle uses 0 to 2 for broadcasts, 3 and 4
  // for selector and control, 5 and 6 for the result. The TVM float64 has a fourth broadcast, so
  // its bits start at 6 and the joined value is 13. The bool case spends number 1 on mask_values
  // before the selector is broadcast, which moves its selector array to 5. Its result is cut to
  // the active lanes, so an inactive lane is not in the returned set.
  Run({
      {"int32 rides its own register",
       OpCall("vura.cuda.__shfl_sync", {U("uint32"), V("int32"), U("int32"), U("int32")}, "int32"),
       {"ok", "shuffle_index_carrier_6", "i32", "v",
        Concat(ShufflePreamble("width - 1_u32", false),
               {"let shuffle_index_raw_5 = " + Shfl("I32", "Index", kSite, "v_int32", 3) + ";",
                "let shuffle_index_carrier_6 = v2_register_out(shuffle_index_raw_5);"})}},
      {"int8 is widened and narrowed back",
       OpCall("vura.cuda.__shfl_down_sync", {U("uint32"), V("int8"), U("int32"), U("int32")}, "int8"),
       {"ok",
        "shuffle_down_8",
        "i8",
        "v",
        {"let shuffle_carrier_5 = WarpValue::from_fn(|lane| v_int8[lane] as i32);",
         "let shuffle_down_raw_6 = " + Shfl("I32", "Down", kSite, "shuffle_carrier_5", 3) + ";",
         "let shuffle_down_carrier_7 = v2_register_out(shuffle_down_raw_6);",
         "let shuffle_down_8 = WarpValue::from_fn(|lane| shuffle_down_carrier_7[lane] as i8);"}},
       false,
       true},
      {"up clamps at 0",
       OpCall("vura.cuda.__shfl_up_sync", {U("uint32"), V("float32"), U("int32"), U("int32")}, "float32"),
       {"ok", "shuffle_up_carrier_6", "f32", "v",
        Concat(ShufflePreamble("0_u32", false),
               {"let shuffle_up_raw_5 = " + Shfl("F32", "Up", kSite, "v_float32", 3) + ";",
                "let shuffle_up_carrier_6 = v2_register_out(shuffle_up_raw_5);"})}},
      {"a float64 rides two halves, the high one on the high site",
       OpCall("vura.tvm_warp_shuffle_xor", {U("uint32"), V("float64"), U("int32"), U("int32"), U("int32")}, "float64"),
       {"ok", "shuffle_xor_13", "f64", "v",
        Concat(ShufflePreamble("width - 1_u32", true),
               {"let shuffle_b64_bits_6 = WarpValue::from_fn(|lane| v_float64[lane].to_bits());",
                "let shuffle_b64_low_7 = WarpValue::from_fn(|lane| shuffle_b64_bits_6[lane] as u32);",
                "let shuffle_b64_high_8 = WarpValue::from_fn(|lane| (shuffle_b64_bits_6[lane] >> 32_u32) as u32);",
                "let shuffle_xor_b64_raw_9 = " + Shfl("U32", "Butterfly", kSite, "shuffle_b64_low_7", 4) + ";",
                "let shuffle_xor_b64_10 = v2_register_out(shuffle_xor_b64_raw_9);",
                "let shuffle_xor_b64_raw_11 = " + Shfl("U32", "Butterfly", high_site, "shuffle_b64_high_8", 4) + ";",
                "let shuffle_xor_b64_12 = v2_register_out(shuffle_xor_b64_raw_11);",
                "let shuffle_xor_13 = WarpValue::from_fn(|lane| f64::from_bits((shuffle_xor_b64_10[lane] as u64) | "
                "((shuffle_xor_b64_12[lane] as u64) << 32_u32)));"})}},
      {"int64 halves",
       OpCall("vura.tvm_warp_shuffle", {U("uint32"), V("int64"), U("int32"), U("int32"), U("int32")}, "int64"),
       {"ok",
        "shuffle_index_13",
        "i64",
        "v",
        {"let shuffle_b64_bits_6 = WarpValue::from_fn(|lane| v_int64[lane] as u64);",
         "let shuffle_b64_low_7 = WarpValue::from_fn(|lane| shuffle_b64_bits_6[lane] as u32);",
         "let shuffle_b64_high_8 = WarpValue::from_fn(|lane| (shuffle_b64_bits_6[lane] >> 32_u32) as u32);",
         "let shuffle_index_b64_raw_9 = " + Shfl("U32", "Index", kSite, "shuffle_b64_low_7", 4) + ";",
         "let shuffle_index_b64_10 = v2_register_out(shuffle_index_b64_raw_9);",
         "let shuffle_index_b64_raw_11 = " + Shfl("U32", "Index", high_site, "shuffle_b64_high_8", 4) + ";",
         "let shuffle_index_b64_12 = v2_register_out(shuffle_index_b64_raw_11);",
         "let shuffle_index_13 = WarpValue::from_fn(|lane| ((shuffle_index_b64_10[lane] as u64) | "
         "((shuffle_index_b64_12[lane] as u64) << 32_u32)) as i64);"}},
       false,
       true},
      {"uint64 halves join without a conversion",
       OpCall("vura.tvm_warp_shuffle_down", {U("uint32"), V("uint64"), U("int32"), U("int32"), U("int32")}, "uint64"),
       {"ok",
        "shuffle_down_13",
        "u64",
        "v",
        {"let shuffle_down_13 = WarpValue::from_fn(|lane| (shuffle_down_b64_10[lane] as u64) | "
         "((shuffle_down_b64_12[lane] as u64) << 32_u32));"}},
       false,
       true},
      {"a bool comes back a lane set",
       OpCall("vura.tvm_warp_shuffle_up", {U("uint32"), V("bool"), U("int32"), U("int32"), U("int32")}, "bool"),
       {"ok",
        "shuffle_mask_10",
        "bool",
        "vm",
        {"let shuffle_carrier_7 = WarpValue::from_fn(|lane| u32::from(mask_values_1[lane]));",
         "let shuffle_up_raw_8 = " + Shfl("U32", "Up", kSite, "shuffle_carrier_7", 5) + ";",
         "let shuffle_up_carrier_9 = v2_register_out(shuffle_up_raw_8);",
         "let shuffle_mask_10 = shuffle_up_carrier_9.to_mask(|_, value| *value != 0_u32) & ctx.active_mask();"}},
       false,
       true},
      {"a half pair is one untouched register",
       OpCall("vura.cuda.__shfl_xor_sync", {U("uint32"), V("float16x2"), U("int32"), U("int32")}, "float16x2"),
       {"ok",
        "shuffle_xor_carrier_6",
        "u32",
        "v",
        {"let shuffle_xor_raw_5 = " + Shfl("U32", "Butterfly", kSite, "v_float16x2", 3) + ";",
         "let shuffle_xor_carrier_6 = v2_register_out(shuffle_xor_raw_5);"}},
       false,
       true},
      {"the TVM form takes no half pair",
       OpCall("vura.tvm_warp_shuffle_xor", {U("uint32"), V("float16x2"), U("int32"), U("int32"), U("int32")},
              "float16x2"),
       {"Unsupported: Call(vura.tvm_warp_shuffle_xor(uint32, float16x2, int32, int32, int32)->float16x2): value and "
        "result must use the same supported scalar dtype"}},
      {"a bool mask",
       OpCall("vura.cuda.__shfl_sync", {U("bool"), V("int32"), U("int32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.cuda.__shfl_sync(bool, int32, int32, int32)->int32): mask must be an integer"}},
      {"a float selector, CUDA",
       OpCall("vura.cuda.__shfl_sync", {U("uint32"), V("int32"), U("float32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.cuda.__shfl_sync(uint32, int32, float32, int32)->int32): selector and width must be "
        "integers"}},
      {"a float selector, TVM",
       OpCall("vura.tvm_warp_shuffle_down", {U("uint32"), V("int32"), U("float32"), U("int32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.tvm_warp_shuffle_down(uint32, int32, float32, int32, int32)->int32): selector, width, "
        "and warp size must be integers"}},
      {"value and result differ",
       OpCall("vura.cuda.__shfl_down_sync", {U("uint32"), V("int32"), U("int32"), U("int32")}, "uint32"),
       {"Unsupported: Call(vura.cuda.__shfl_down_sync(uint32, int32, int32, int32)->uint32): value and result must "
        "use the same supported scalar dtype"}},
      {"three operands",
       OpCall("vura.cuda.__shfl_up_sync", {U("uint32"), V("int32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.cuda.__shfl_up_sync(uint32, int32, int32)->int32): expected mask, value, source "
        "selector, and width"}},
      {"four operands, TVM",
       OpCall("vura.tvm_warp_shuffle", {U("uint32"), V("int32"), U("int32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.tvm_warp_shuffle(uint32, int32, int32, int32)->int32): expected mask, value, source "
        "selector, width, and warp size"}},
  });
}

// The writer is called directly and not through the call dispatch, so the test can pass a result
// type of its own choice. The call itself is well formed; F32x4 is refused because no 32-bit
// register type carries it.
TEST_F(PureCalls, ShuffleWriterRefusesWhatHasNoCarrier) {
  Emitter& e = Bind(Plain());
  Any call = OpCall("vura.cuda.__shfl_sync", {U("uint32"), V("int32"), U("int32"), U("int32")}, "int32");
  auto value = frontend::emit::pure::emit_warp_shuffle_call(e, call.as<tvm::ir::Expr>(), "F32x4", "index");
  EXPECT_EQ(FailureText(value), "Unsupported: shfl.sync result type \"F32x4\" has no exact PTX b32 carrier");
  // The writer counts the operands itself and reports how many it got. The type i32 has a carrier,
  // so this refusal comes from the count alone.
  auto few = frontend::emit::pure::emit_warp_shuffle_call(
      e, OpCall("vura.cuda.__shfl_sync", {U("uint32")}, "int32").as<tvm::ir::Expr>(), "i32", "index");
  EXPECT_EQ(FailureText(few), "Unsupported: Warp shuffle lowering expected four or five operands, got 1");
}

// A vote takes its mask and predicate as registers. The predicate has to be one bool per lane, so
// a float32 is compared with 0.0 first and a lane set is spelled out with contains. The active
// mask is one word for the warp, so its value is element 0 of the result: it is not flagged
// varying, and the s flag says it needs a statement.
TEST_F(PureCalls, VotesAndElection) {
  // any_sync gives a bool per lane that is turned into an i32 of 0 or 1, whereas ballot yields its
  // 32-bit word directly. Rebinding a name, as with any_sync_raw_3, draws no new number. elect
  // passes an all-ones mask and keeps the second part of the pair, a flag per lane. The
  // well-formed CTA vote stops at the missing op id, but a wrong result dtype or a vector
  // predicate is reported before that; KernelCalls covers the votes that succeed.
  Run({
      {"active mask",
       OpCall("vura.cuda.__activemask", {}, "uint32"),
       {"ok",
        "active_mask_0[0]",
        "u32",
        "s",
        {"let active_mask_0 = v2::warp::activemask(warp, v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64))?;"}}},
      {"tvm active mask",
       OpCall("vura.tvm_warp_activemask", {}, "uint32"),
       {"ok",
        "active_mask_0[0]",
        "u32",
        "s",
        {"let active_mask_0 = v2::warp::activemask(warp, v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64))?;"}}},
      {"any of float",
       OpCall("vura.cuda.any_sync", {U("uint32"), V("float32")}, "int32"),
       {"ok",
        "any_sync_4",
        "i32",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_uint32);",
         "let mask_1 = WarpMask::from_predicate(|lane| ((v_float32)[lane]) != 0.0_f32);",
         "let mask_values_2 = WarpValue::from_fn(|lane| mask_1.contains(lane));",
         "let any_sync_raw_3 = v2::warp::vote_sync::<v2::warp::variant::Any>(warp, v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((broadcast_0).clone()), "
         "v2_register((mask_values_2).clone())))?;",
         "let any_sync_raw_3 = v2_register_out(any_sync_raw_3);",
         "let any_sync_4 = WarpValue::from_fn(|lane| i32::from(any_sync_raw_3[lane]));"}}},
      {"ballot",
       OpCall("vura.cuda.ballot_sync", {U("uint32"), V("bool")}, "uint32"),
       {"ok",
        "ballot_sync_2",
        "u32",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_uint32);",
         "let mask_values_1 = WarpValue::from_fn(|lane| v_bool.contains(lane));",
         "let ballot_sync_2 = v2::warp::vote_sync::<v2::warp::variant::Ballot>(warp, v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((broadcast_0).clone()), "
         "v2_register((mask_values_1).clone())))?;",
         "let ballot_sync_2 = v2_register_out(ballot_sync_2);"}}},
      {"elect",
       OpCall("vura.cuda.elect_sync", {}, "uint32"),
       {"ok",
        "elect_sync_1",
        "u32",
        "ve",
        {"let (_, elect_sync_raw_0) = v2::warp::elect_sync(warp, v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), v2::R::splat(0xffff_ffff_u32))?;",
         "let elect_sync_raw_0 = v2_register_out(elect_sync_raw_0);",
         "let elect_sync_1 = WarpValue::from_fn(|lane| u32::from(elect_sync_raw_0[lane]));"}}},
      {"elect takes no operand",
       OpCall("vura.cuda.elect_sync", {U("uint32")}, "uint32"),
       {"Unsupported: Call(vura.cuda.elect_sync(uint32)->uint32): expected vura.cuda.elect_sync()->uint32"}},
      {"any returning uint32",
       OpCall("vura.cuda.any_sync", {U("uint32"), V("bool")}, "uint32"),
       {"Unsupported: Call(vura.cuda.any_sync(uint32, bool)->uint32): expected mask and predicate returning int32"}},
      {"ballot returning int32",
       OpCall("vura.cuda.ballot_sync", {U("uint32"), V("bool")}, "int32"),
       {"Unsupported: Call(vura.cuda.ballot_sync(uint32, bool)->int32): expected mask and predicate returning uint32"}},
      {"ballot with a float mask",
       OpCall("vura.cuda.ballot_sync", {U("float32"), V("bool")}, "uint32"),
       {"Unsupported: Call(vura.cuda.ballot_sync(float32, bool)->uint32): mask must be integer and predicate must be "
        "scalar"}},
      {"a CTA vote needs an op id",
       OpCall("vura.cuda.syncthreads_and", {V("bool")}, "int64"),
       {"Host ValueError: generated Rust provenance could not resolve an exact serialized VURa source entry for Call"}},
      {"a CTA vote returning int32",
       OpCall("vura.cuda.syncthreads_and", {V("bool")}, "int32"),
       {"Unsupported: Call(vura.cuda.syncthreads_and(bool)->int32): expected one predicate returning int64"}},
      {"a CTA vote on a vector predicate",
       OpCall("vura.cuda.syncthreads_or", {V("float16x2")}, "int64"),
       {"Unsupported: Call(vura.cuda.syncthreads_or(float16x2)->int64): predicate must be a scalar"}},
  });
}

// A register read turns into a constant, a context value or a per-lane formula, depending on the
// name. tid.x is warp * WARP_SIZE + lane, so with 32 lanes lane 5 of warp 2 reads 69. lanemask_lt
// is (1 << lane) - 1, which is 31 for lane 5 and 0 for lane 0. lanemask_le is u32::MAX >> (31 -
// lane), 63 for lane 5; at lane 31 it shifts by 0, where a left shift by lane + 1 would be 32 and
// too far for a u32.
TEST_F(PureCalls, SpecialRegisters) {
  // A string operand shows as nothing in the signature, hence (int32, ). The width must be a
  // literal 32 or 64, and 64 goes with an int64 result. Timers, marks and ranges write no lines
  // and return the constant 0; the void ones still carry a Rust type, u64 or u32. The thread rank
  // is built from five register calls at one site, warp id times WARP_SIZE plus lane id and a
  // conversion to i32, but under a lane override it is the same sum as a plain expression.
  Run({
      {"tid.x",
       OpCall("vura.cuda.mov_sreg", {I(32), S("%tid.x")}, "int32"),
       {"ok",
        "tid_x_0",
        "i32",
        "v",
        {"let tid_x_0 = WarpValue::from_fn(|lane| (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32);"}}},
      {"tid.x bare",
       OpCall("vura.cuda.mov_sreg", {I(32), S("tid.x")}, "int32"),
       {"ok",
        "tid_x_0",
        "i32",
        "v",
        {"let tid_x_0 = WarpValue::from_fn(|lane| (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32);"}}},
      {"clock64 at 64", OpCall("vura.cuda.mov_sreg", {I(64), S("clock64")}, "int64"), {"ok", "0_i64", "i64", "", {}}},
      {"clock64 at 32",
       OpCall("vura.cuda.mov_sreg", {I(32), S("clock64")}, "int32"),
       {"Unmodeled call:vura.cuda.mov_sreg: Call(vura.cuda.mov_sreg(int32, )->int32): register \"clock64\" is not "
        "modeled at 32 bits"}},
      {"nwarpid",
       OpCall("vura.cuda.mov_sreg", {I(32), S("nwarpid")}, "int32"),
       {"ok", "(64_usize) as i32", "i32", "", {}}},
      {"ntid.y", OpCall("vura.cuda.mov_sreg", {I(32), S("ntid.y")}, "int32"), {"ok", "1_i32", "i32", "", {}}},
      {"ctaid.x",
       OpCall("vura.cuda.mov_sreg", {I(32), S("ctaid.x")}, "int32"),
       {"ok", "(ctx.global_cta_id()) as i32", "i32", "", {}}},
      {"lanemask_lt",
       OpCall("vura.cuda.mov_sreg", {I(32), S("lanemask_lt")}, "int32"),
       {"ok",
        "lanemask_lt_0",
        "i32",
        "v",
        {"let lanemask_lt_0 = WarpValue::from_fn(|lane| ((1_u32 << lane).wrapping_sub(1_u32)) as i32);"}}},
      {"lanemask_le override",
       OpCall("vura.cuda.mov_sreg", {I(32), S("lanemask_le")}, "int32"),
       {"ok",
        "lanemask_le_0",
        "i32",
        "",
        {"let lanemask_le_0 = { let lane = 7_usize; (u32::MAX >> (31_usize - lane)) as i32 };"}},
       true},
      {"a 64-bit read into int32",
       OpCall("vura.cuda.mov_sreg", {I(64), S("gridid")}, "int32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32, )->int32): 64-bit fetch requires int64 result"}},
      {"width 16",
       OpCall("vura.cuda.mov_sreg", {I(16), S("tid.x")}, "int32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32, )->int32): register width must be static 32 or 64"}},
      {"a width in a variable",
       OpCall("vura.cuda.mov_sreg", {U("int32"), S("tid.x")}, "int32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32, )->int32): register width must be static 32 or 64"}},
      {"name not static",
       OpCall("vura.cuda.mov_sreg", {I(32), U("int32")}, "int32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32, int32)->int32): bit width must be integer and register name must "
        "be static"}},
      {"one operand",
       OpCall("vura.cuda.mov_sreg", {I(32)}, "int32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32)->int32): expected bit width and static register name"}},
      {"result u32",
       OpCall("vura.cuda.mov_sreg", {I(32), S("tid.x")}, "uint32"),
       {"Unsupported: Call(vura.cuda.mov_sreg(int32, )->uint32): result must be int32 or int64"}},
      {"thread rank",
       OpCall("vura.cuda.thread_rank", {}, "int32"),
       {"ok",
        "thread_rank_4",
        "i32",
        "v",
        {"let thread_rank_warp_id_0 = v2::reg::mov::<v2::reg::variant::WarpIdInCta>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), ())?;",
         "let thread_rank_scaled_warp_1 = v2::reg::mul::<v2::reg::variant::U32>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (thread_rank_warp_id_0, v2::R::splat(WARP_SIZE as u32)))?;",
         "let thread_rank_lane_id_2 = v2::reg::mov::<v2::reg::variant::LaneId>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), ())?;",
         "let thread_rank_u32_3 = v2::reg::add::<v2::reg::variant::U32>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (thread_rank_scaled_warp_1, thread_rank_lane_id_2))?;",
         "let thread_rank_4 = v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::U32, "
         "v2::reg::variant::I32>>(v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), thread_rank_u32_3)?;",
         "let thread_rank_4 = v2_register_out(thread_rank_4);"}}},
      {"thread rank override",
       OpCall("vura.cuda.thread_rank", {}, "int32"),
       {"ok",
        "thread_rank_0",
        "i32",
        "",
        {"let thread_rank_0 = { let lane = 7_usize; (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32 };"}},
       true},
      {"clock64", OpCall("vura.cuda.clock64", {}, "uint64"), {"ok", "0_u64", "u64", "", {}}},
      {"timer init",
       OpCall("vura.timer_init_cuda", {U("handle"), U("handle"), U("handle"), U("int32"), U("int32")}, "void"),
       {"ok", "0_u64", "u64", "", {}}},
      {"timer start",
       OpCall("vura.timer_start_cuda", {U("int32"), U("handle"), U("handle"), U("handle"), U("int32"), U("bool")},
              "void"),
       {"ok", "0_u64", "u64", "", {}}},
      {"timer end",
       OpCall("vura.timer_end_cuda", {U("int32"), U("handle"), U("handle"), U("handle"), U("int32"), U("bool")},
              "void"),
       {"ok", "0_u64", "u64", "", {}}},
      {"timer finalize",
       OpCall("vura.timer_finalize_cuda", {U("handle"), U("handle"), U("handle"), U("int32"), U("bool")}, "void"),
       {"ok", "0_u64", "u64", "", {}}},
      {"mark", OpCall("vura.cuda.quov_mark", {S("m")}, "void"), {"ok", "0_u32", "u32", "", {}}},
      {"official",
       OpCall("vura.cuda.quov_official_event", {U("int32"), S("m")}, "uint32"),
       {"ok", "0_u32", "u32", "", {}}},
      {"range end", OpCall("vura.cuda.quov_range_end", {U("uint32")}, "void"), {"ok", "0_u32", "u32", "", {}}},
      {"range pop", OpCall("vura.cuda.quov_range_pop", {}, "void"), {"ok", "0_u32", "u32", "", {}}},
      {"range push", OpCall("vura.cuda.quov_range_push", {S("m")}, "void"), {"ok", "0_u32", "u32", "", {}}},
      {"range start", OpCall("vura.cuda.quov_range_start", {S("m")}, "uint32"), {"ok", "0_u32", "u32", "", {}}},
      {"sentinel", OpCall("vura.cuda.quov_sentinel_token", {S("m")}, "uint32"), {"ok", "0_u32", "u32", "", {}}},
      {"a mark of a value",
       OpCall("vura.cuda.quov_mark", {U("uint32")}, "void"),
       {"Unsupported: Call(vura.cuda.quov_mark(uint32)->): expected vura.cuda.quov_mark()->"}},
  });
}

// warp_reduce folds within segments of the given width: the shuffle distance starts at half the
// width and is halved until it is 0, and a round combines a lane with the partner whose index
// differs in that bit. Width 8 uses distances 4, 2 and 1, after which a lane holds the sum of its
// eight. This takes a power of two from 2 to 32, so 1 and 64 are refused. The reduce_add and
// reduce_min forms are a single redux_sync call with the caller's mask.
TEST_F(PureCalls, WarpReductions) {
  // The control word is (segment mask << 8) | (width - 1): 31 for width 32, 4111 for 16, 6151 for
  // 8, 7171 for 4 and 7681 for 2. int8 adds in i16 and is cut back in each round, so 100 + 100 =
  // 200 wraps to -56. bfloat16 is shuffled and combined as bits, its maximum through setp and
  // selp. Numbers follow the drawing of names, not the lines: the float32 case has no number 5,
  // and the bfloat16 maximum writes 13 and 14 before 11 and 12.
  Run({
      {"redux add",
       OpCall("vura.cuda.reduce_add_sync_u32", {U("uint32"), V("uint32")}, "uint32"),
       {"ok",
        "reduce_add_u32_1",
        "u32",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_uint32);",
         "let reduce_add_u32_1 = v2::warp::redux_sync::<v2::warp::variant::Redux<v2::reg::variant::U32, "
         "v2::warp::variant::Add>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((broadcast_0).clone()), v2_register((v_uint32).clone())))?;",
         "let reduce_add_u32_1 = v2_register_out(reduce_add_u32_1);"}}},
      {"redux min broadcasts uniform operands",
       OpCall("vura.cuda.reduce_min_sync_u32", {U("uint32"), U("uint32")}, "uint32"),
       {"ok",
        "reduce_min_u32_2",
        "u32",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_uint32);", "let broadcast_1 = WarpValue::splat(u_uint32);",
         "let reduce_min_u32_2 = v2::warp::redux_sync::<v2::warp::variant::Redux<v2::reg::variant::U32, "
         "v2::warp::variant::Min>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone())))?;",
         "let reduce_min_u32_2 = v2_register_out(reduce_min_u32_2);"}}},
      {"redux with an int32 mask",
       OpCall("vura.cuda.reduce_add_sync_u32", {U("int32"), V("uint32")}, "uint32"),
       {"Unsupported: Call(vura.cuda.reduce_add_sync_u32(int32, uint32)->uint32): expected "
        "vura.cuda.reduce_add_sync_u32(uint32, uint32)->uint32"}},
      {"int32 sum 32",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum"), I(32)}, "int32"),
       {"ok",
        "warp_reduce_sum_0",
        "i32",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(31_u32);", "let mut warp_reduce_sum_0 = (v_int32).clone();",
         "let mut warp_reduce_delta_3: u32 = 16_u32;", "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_carrier_5 = WarpValue::from_fn(|lane| warp_reduce_sum_0[lane] as i32);",
         "    let warp_reduce_shuffle_raw_6 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::I32, "
         "v2::warp::variant::Butterfly>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_carrier_5).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_shuffle_carrier_7 = v2_register_out(warp_reduce_shuffle_raw_6);",
         "    let warp_reduce_shuffled_8 = WarpValue::from_fn(|lane| warp_reduce_shuffle_carrier_7[lane] as i32);",
         "    let warp_reduce_combined_raw_9 = v2::reg::add::<v2::reg::variant::I32>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((warp_reduce_sum_0).clone()), "
         "v2_register((warp_reduce_shuffled_8).clone())))?;",
         "    let warp_reduce_combined_10 = v2_register_out(warp_reduce_combined_raw_9);",
         "    warp_reduce_sum_0 = warp_reduce_combined_10;", "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"float32 max 2",
       OpCall("vura.cuda.warp_reduce", {V("float32"), S("max"), I(2)}, "float32"),
       {"ok",
        "warp_reduce_max_0",
        "f32",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(7681_u32);", "let mut warp_reduce_max_0 = (v_float32).clone();",
         "let mut warp_reduce_delta_3: u32 = 1_u32;", "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_shuffle_raw_6 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::F32, "
         "v2::warp::variant::Butterfly>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_max_0).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_shuffle_carrier_7 = v2_register_out(warp_reduce_shuffle_raw_6);",
         "    let warp_reduce_combined_raw_8 = v2::reg::max::<v2::reg::variant::F32>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((warp_reduce_max_0).clone()), "
         "v2_register((warp_reduce_shuffle_carrier_7).clone())))?;",
         "    let warp_reduce_combined_9 = v2_register_out(warp_reduce_combined_raw_8);",
         "    warp_reduce_max_0 = warp_reduce_combined_9;", "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"int8 sum 8",
       OpCall("vura.cuda.warp_reduce", {V("int8"), S("sum"), I(8)}, "int8"),
       {"ok",
        "warp_reduce_sum_0",
        "i8",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(6151_u32);", "let mut warp_reduce_sum_0 = (v_int8).clone();",
         "let mut warp_reduce_delta_3: u32 = 4_u32;", "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_carrier_5 = WarpValue::from_fn(|lane| warp_reduce_sum_0[lane] as i32);",
         "    let warp_reduce_shuffle_raw_6 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::I32, "
         "v2::warp::variant::Butterfly>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_carrier_5).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_shuffle_carrier_7 = v2_register_out(warp_reduce_shuffle_raw_6);",
         "    let warp_reduce_shuffled_8 = WarpValue::from_fn(|lane| warp_reduce_shuffle_carrier_7[lane] as i8);",
         "    let warp_reduce_promoted_lhs_9 = WarpValue::from_fn(|lane| warp_reduce_sum_0[lane] as i16);",
         "    let warp_reduce_promoted_rhs_10 = WarpValue::from_fn(|lane| warp_reduce_shuffled_8[lane] as i16);",
         "    let warp_reduce_combined_raw_11 = v2::reg::add::<v2::reg::variant::I16>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((warp_reduce_promoted_lhs_9).clone()), "
         "v2_register((warp_reduce_promoted_rhs_10).clone())))?;",
         "    let warp_reduce_combined_12 = v2_register_out(warp_reduce_combined_raw_11);",
         "    warp_reduce_sum_0 = WarpValue::from_fn(|lane| warp_reduce_combined_12[lane] as i8);",
         "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"bf16 max 16",
       OpCall("vura.cuda.warp_reduce", {V("bfloat16"), S("max"), I(16)}, "bfloat16"),
       {"ok",
        "warp_reduce_max_0",
        "f32",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(4111_u32);",
         "let mut warp_reduce_max_0 = (v_bfloat16).clone();", "let mut warp_reduce_delta_3: u32 = 8_u32;",
         "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_carrier_5 = WarpValue::from_fn(|lane| "
         "u32::from(f32_to_bf16_bits(warp_reduce_max_0[lane])));",
         "    let warp_reduce_shuffle_raw_6 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, "
         "v2::warp::variant::Butterfly>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_carrier_5).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_shuffle_carrier_7 = v2_register_out(warp_reduce_shuffle_raw_6);",
         "    let warp_reduce_shuffled_8 = WarpValue::from_fn(|lane| "
         "bf16_bits_to_f32(warp_reduce_shuffle_carrier_7[lane] as u16));",
         "    let warp_reduce_lhs_bits_9 = WarpValue::from_fn(|lane| f32_to_bf16_bits(warp_reduce_max_0[lane]));",
         "    let warp_reduce_rhs_bits_10 = WarpValue::from_fn(|lane| f32_to_bf16_bits(warp_reduce_shuffled_8[lane]));",
         "    let warp_reduce_predicate_raw_13 = v2::reg::setp::<v2::reg::variant::Setp<v2::reg::variant::Bf16, "
         "v2::reg::variant::Gt>>(v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_lhs_bits_9).clone()), v2_register((warp_reduce_rhs_bits_10).clone())))?;",
         "    let warp_reduce_predicate_14 = v2_register_out(warp_reduce_predicate_raw_13);",
         "    let warp_reduce_combined_raw_11 = v2::reg::selp::<v2::reg::variant::Bf16>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register(warp_reduce_predicate_14), "
         "v2_register(warp_reduce_lhs_bits_9), v2_register(warp_reduce_rhs_bits_10)))?;",
         "    let warp_reduce_combined_12 = v2_register_out(warp_reduce_combined_raw_11);",
         "    warp_reduce_max_0 = WarpValue::from_fn(|lane| bf16_bits_to_f32(warp_reduce_combined_12[lane]));",
         "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"bf16 sum 4",
       OpCall("vura.cuda.warp_reduce", {V("bfloat16"), S("sum"), I(4)}, "bfloat16"),
       {"ok",
        "warp_reduce_sum_0",
        "f32",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(7171_u32);",
         "let mut warp_reduce_sum_0 = (v_bfloat16).clone();", "let mut warp_reduce_delta_3: u32 = 2_u32;",
         "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_carrier_5 = WarpValue::from_fn(|lane| "
         "u32::from(f32_to_bf16_bits(warp_reduce_sum_0[lane])));",
         "    let warp_reduce_shuffle_raw_6 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, "
         "v2::warp::variant::Butterfly>>(warp, v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_carrier_5).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_shuffle_carrier_7 = v2_register_out(warp_reduce_shuffle_raw_6);",
         "    let warp_reduce_shuffled_8 = WarpValue::from_fn(|lane| "
         "bf16_bits_to_f32(warp_reduce_shuffle_carrier_7[lane] as u16));",
         "    let warp_reduce_lhs_bits_9 = WarpValue::from_fn(|lane| f32_to_bf16_bits(warp_reduce_sum_0[lane]));",
         "    let warp_reduce_rhs_bits_10 = WarpValue::from_fn(|lane| f32_to_bf16_bits(warp_reduce_shuffled_8[lane]));",
         "    let warp_reduce_combined_raw_11 = v2::reg::add::<v2::reg::variant::Bf16Rn>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register(warp_reduce_lhs_bits_9), "
         "v2_register(warp_reduce_rhs_bits_10)))?;",
         "    let warp_reduce_combined_12 = v2_register_out(warp_reduce_combined_raw_11);",
         "    warp_reduce_sum_0 = WarpValue::from_fn(|lane| bf16_bits_to_f32(warp_reduce_combined_12[lane]));",
         "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"f64 min 32",
       OpCall("vura.cuda.warp_reduce", {V("float64"), S("min"), I(32)}, "float64"),
       {"ok",
        "warp_reduce_min_0",
        "f64",
        "v",
        {"let warp_reduce_participants_1 = WarpValue::splat(u32::MAX);",
         "let warp_reduce_controls_2 = WarpValue::splat(31_u32);", "let mut warp_reduce_min_0 = (v_float64).clone();",
         "let mut warp_reduce_delta_3: u32 = 16_u32;", "while warp_reduce_delta_3 > 0_u32 {",
         "    let warp_reduce_selectors_4 = WarpValue::splat(warp_reduce_delta_3);",
         "    let warp_reduce_bits_5 = WarpValue::from_fn(|lane| warp_reduce_min_0[lane].to_bits());",
         "    let warp_reduce_low_6 = WarpValue::from_fn(|lane| warp_reduce_bits_5[lane] as u32);",
         "    let warp_reduce_high_7 = WarpValue::from_fn(|lane| (warp_reduce_bits_5[lane] >> 32_u32) as u32);",
         "    let warp_reduce_low_shuffled_raw_8 = "
         "v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, v2::warp::variant::Butterfly>>(warp, "
         "v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_low_6).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_low_shuffled_9 = v2_register_out(warp_reduce_low_shuffled_raw_8);",
         "    let warp_reduce_high_shuffled_raw_10 = "
         "v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, v2::warp::variant::Butterfly>>(warp, "
         "v2_context(ctx), v2::SiteId::new(9223372036854775808_u64), "
         "(v2_register((warp_reduce_participants_1).clone()), v2_register((warp_reduce_high_7).clone()), "
         "v2_register((warp_reduce_selectors_4).clone()), v2_register((warp_reduce_controls_2).clone())))?;",
         "    let warp_reduce_high_shuffled_11 = v2_register_out(warp_reduce_high_shuffled_raw_10);",
         "    let warp_reduce_shuffled_12 = WarpValue::from_fn(|lane| f64::from_bits((warp_reduce_low_shuffled_9[lane] "
         "as u64) | ((warp_reduce_high_shuffled_11[lane] as u64) << 32_u32)));",
         "    let warp_reduce_combined_raw_13 = v2::reg::min::<v2::reg::variant::F64>(v2_context(ctx), "
         "v2::SiteId::new(9223372036854775808_u64), (v2_register((warp_reduce_min_0).clone()), "
         "v2_register((warp_reduce_shuffled_12).clone())))?;",
         "    let warp_reduce_combined_14 = v2_register_out(warp_reduce_combined_raw_13);",
         "    warp_reduce_min_0 = warp_reduce_combined_14;", "    warp_reduce_delta_3 >>= 1_u32;", "}"}}},
      {"an operation that is no reduction",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("prod"), I(32)}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, , int32)->int32): operation must be sum, max, or min"}},
      {"width in a variable",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, , int32)->int32): width must be static"}},
      {"width 1",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum"), I(1)}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, , int32)->int32): width must be a power of two in [2, 32]"}},
      {"width 64",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum"), I(64)}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, , int32)->int32): width must be a power of two in [2, 32]"}},
      {"bool is no reduction scalar",
       OpCall("vura.cuda.warp_reduce", {V("bool"), S("sum"), I(32)}, "bool"),
       {"Unsupported: Call(vura.cuda.warp_reduce(bool, , int32)->bool): value and result must use the same supported "
        "numeric scalar dtype"}},
      {"operation in a variable",
       OpCall("vura.cuda.warp_reduce", {V("int32"), U("int32"), I(32)}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, int32, int32)->int32): operation must be static string"}},
      {"two operands",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum")}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, )->int32): expected value, operation, and width"}},
      {"float width",
       OpCall("vura.cuda.warp_reduce", {V("int32"), S("sum"), U("float32")}, "int32"),
       {"Unsupported: Call(vura.cuda.warp_reduce(int32, , float32)->int32): width must be an integer"}},
      {"CTA reduction of bool",
       OpCall("vura.cuda.cta_reduce", {V("bool"), S("sum"), I(4), U("handle")}, "bool"),
       {"Unsupported: Call(vura.cuda.cta_reduce(bool, , int32, handle)->bool): value and result must use the same "
        "supported numeric scalar dtype"}},
      {"CTA reduction of prod",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("prod"), I(4), U("handle")}, "int32"),
       {"Unsupported: Call(vura.cuda.cta_reduce(int32, , int32, handle)->int32): unsupported CTA reduction operation "
        "\"prod\""}},
      {"three warps",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("sum"), I(3), U("handle")}, "int32"),
       {"Unsupported: Call(vura.cuda.cta_reduce(int32, , int32, handle)->int32): num_warps must be a power of two in "
        "[1, 32]"}},
      {"scratch as uint64",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("sum"), I(4), U("uint64")}, "int32"),
       {"Unsupported: Call(vura.cuda.cta_reduce(int32, , int32, uint64)->int32): scratch must be a pointer handle"}},
      {"float warp count",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("sum"), U("float32"), U("handle")}, "int32"),
       {"Unsupported: Call(vura.cuda.cta_reduce(int32, , float32, handle)->int32): num_warps must be an integer"}},
      {"CTA reduction of three operands",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("sum"), I(4)}, "int32"),
       {"Unsupported: Call(vura.cuda.cta_reduce(int32, , int32)->int32): expected value, operation, num_warps, and "
        "scratch pointer"}},
      {"a CTA reduction needs an op id",
       OpCall("vura.cuda.cta_reduce", {V("int32"), S("sum"), I(4), U("handle")}, "int32"),
       {"Host ValueError: generated Rust provenance could not resolve an exact serialized VURa source entry for Call"}},
  });
}

// Reinterpretation keeps the bits and changes the type, so between floats and integers it uses
// to_bits and from_bits: the float32 1.0 becomes 0x3f800000 and not 1. The 16-bit floats are held
// as f32, which means their own bit pattern has to be rebuilt or decoded by a helper, and the
// helper names differ between bfloat16 and float16. A float16 to itself needs no step and returns
// the operand.
TEST_F(PureCalls, Reinterpretation) {
  // Equal width is necessary but not enough. A handle pairs with uint64, so int64 to handle is
  // refused, and uint16 pairs with the 16-bit floats where int16 to float16 does not. Addresses
  // are kept one per lane: a uniform uint64 is broadcast before it becomes a handle, and the
  // result is flagged varying. A varying integer read as a float calls a typed helper on the whole
  // value, while int8 to uint8 is a cast per lane and a bool stays a lane set.
  Run({
      {"f32 to u32 uniform",
       OpCall("vura.reinterpret", {U("float32")}, "uint32"),
       {"ok", "((u_float32)).to_bits()", "u32", "", {}}},
      {"f32 to i32",
       OpCall("vura.reinterpret", {U("float32")}, "int32"),
       {"ok", "(((u_float32)).to_bits()) as i32", "i32", "", {}}},
      {"u32 to f32 varying",
       OpCall("vura.reinterpret", {V("uint32")}, "float32"),
       {"ok", "reinterpret_0", "f32", "v", {"let reinterpret_0 = frontend_expr::u32::reinterpret::f32(&v_uint32);"}}},
      {"i32 to f32 varying",
       OpCall("vura.reinterpret", {V("int32")}, "float32"),
       {"ok", "reinterpret_0", "f32", "v", {"let reinterpret_0 = frontend_expr::i32::reinterpret::f32(&v_int32);"}}},
      {"i64 to u64", OpCall("vura.reinterpret", {U("int64")}, "uint64"), {"ok", "((u_int64)) as u64", "u64", "", {}}},
      {"f64 to i64",
       OpCall("vura.reinterpret", {U("float64")}, "int64"),
       {"ok", "(((u_float64)).to_bits()) as i64", "i64", "", {}}},
      {"u64 to f64 varying",
       OpCall("vura.reinterpret", {V("uint64")}, "float64"),
       {"ok", "reinterpret_0", "f64", "v", {"let reinterpret_0 = frontend_expr::u64::reinterpret::f64(&v_uint64);"}}},
      {"u16 to bf16",
       OpCall("vura.reinterpret", {U("uint16")}, "bfloat16"),
       {"ok", "bf16_bits_to_f32((u_uint16) as _)", "f32", "", {}}},
      {"bf16 to u16",
       OpCall("vura.reinterpret", {U("bfloat16")}, "uint16"),
       {"ok", "decoded_bf16_to_bits((u_bfloat16) as _)", "u16", "", {}}},
      {"u16 to f16 varying",
       OpCall("vura.reinterpret", {V("uint16")}, "float16"),
       {"ok",
        "fp16_bits_to_f32_0",
        "f32",
        "v",
        {"let fp16_bits_to_f32_0 = frontend_expr::fp16_bits_to_f32(&v_uint16);"}}},
      {"f16 to f16", OpCall("vura.reinterpret", {U("float16")}, "float16"), {"ok", "(u_float16)", "f32", "", {}}},
      {"i8 to u8",
       OpCall("vura.reinterpret", {V("int8")}, "uint8"),
       {"ok", "reinterpret_0", "u8", "v", {"let reinterpret_0 = WarpValue::from_fn(|lane| ((v_int8)[lane]) as u8);"}}},
      {"bool to bool",
       OpCall("vura.reinterpret", {V("bool")}, "bool"),
       {"ok", "mask_0", "bool", "vm", {"let mask_0 = WarpMask::from_predicate(|lane| (v_bool).contains(lane));"}}},
      {"half pair to u32",
       OpCall("vura.reinterpret", {U("float16x2")}, "uint32"),
       {"ok", "(u_float16x2)", "u32", "", {}}},
      {"u64 to handle uniform",
       OpCall("vura.reinterpret", {U("uint64")}, "handle"),
       {"ok",
        "reinterpret_address_1",
        "u64",
        "v",
        {"let broadcast_0 = WarpValue::splat(u_uint64);", "let reinterpret_address_1 = (broadcast_0).clone();"}}},
      {"handle to u64",
       OpCall("vura.reinterpret", {V("handle")}, "uint64"),
       {"ok", "reinterpret_address_0", "u64", "v", {"let reinterpret_address_0 = (v_handle).clone();"}}},
      {"f16 to bf16",
       OpCall("vura.reinterpret", {U("float16")}, "bfloat16"),
       {"Unmodeled call:vura.reinterpret: raw payload reinterpret is not modeled for scalar low-precision/storage-only "
        "dtype; use an explicitly supported packed storage dtype"}},
      {"fp8 to itself",
       OpCall("vura.reinterpret", {U("float8_e4m3fn")}, "float8_e4m3fn"),
       {"Unmodeled call:vura.reinterpret: raw payload reinterpret is not modeled for scalar low-precision/storage-only "
        "dtype; use an explicitly supported packed storage dtype"}},
      {"bool to u8",
       OpCall("vura.reinterpret", {U("bool")}, "uint8"),
       {"Unmodeled call:vura.reinterpret: raw payload reinterpret is not modeled for scalar low-precision/storage-only "
        "dtype; use an explicitly supported packed storage dtype"}},
      {"i16 to f16",
       OpCall("vura.reinterpret", {U("int16")}, "float16"),
       {"Unmodeled call:vura.reinterpret: raw payload reinterpret is not modeled for scalar low-precision/storage-only "
        "dtype; use an explicitly supported packed storage dtype"}},
      {"i32 to i64",
       OpCall("vura.reinterpret", {U("int32")}, "int64"),
       {"Unsupported: Call(vura.reinterpret(int32)->int64): source and result must have identical bit widths"}},
      {"i64 to handle",
       OpCall("vura.reinterpret", {U("int64")}, "handle"),
       {"Unsupported: Call(vura.reinterpret(int64)->handle): source and result must be equal-width scalars or "
        "handle<->uint64"}},
      {"two operands",
       OpCall("vura.reinterpret", {U("int32"), U("int32")}, "int32"),
       {"Unsupported: Call(vura.reinterpret(int32, int32)->int32): expected one operand"}},
  });
}

// This test needs no emitter: it walks the registry table and asks for a handler row by row.
// elect_sync is named beside the pure_scalar family so that it is counted whatever family its row
// has.
TEST(PureRegistry, EveryPureRowAndElectionHasItsHandler) {
  size_t checked = 0;
  for (const frontend::schema::OpRow& row : frontend::schema::builtin_registry()) {
    if (row.family != "pure_scalar" && row.ir_name != "vura.cuda.elect_sync") continue;
    SCOPED_TRACE(std::string(row.ir_name));
    EXPECT_TRUE(frontend::schema::handler_for(row).ok());
    ++checked;
  }
  // The count keeps the loop from passing on an empty selection, and it has to change together
  // with the registry: one more pure_scalar row makes it 67.
  EXPECT_EQ(checked, 66u);
}

// Register operands of a decoded PTX call: the call's arguments are a
// uint32 element (0), a uint32 (1), an int32 (2) and a bool (3); each
// payload names them by position, -1 for a discarded lane.
class RegisterOperandsTest : public EmitterTest {
 protected:
  // Puts one payload in place of the call's own, decodes the call and splits its register
  // operands. The answer is either the first failure or the positions of the written and read
  // operands, as in w0 r1 for a call that writes argument 0 and reads argument 1. A discarded lane
  // adds no digit, so a written pair 0,-1 gives w0.
  std::string Check(const std::string& operands, bool allow_sinks, std::string_view result_type = "") {
    const std::string payload = R"({"op_name":"vura.ptx.mov","preserve_dst":false,"result_type":")" +
                                std::string(result_type) + R"(","operands":[)" + operands + "]}";
    // The override is a named local so that it stays alive until the end of the function, past the
    // decoding that depends on it.
    frontend_test::PayloadOverride override("vura.ptx.mov", payload);
    Any call = OpCall("vura.ptx.mov", {element_, u_, i_, b_});
    auto decoded = frontend::decode::Decoded::new_(ctx_, Obj(call), {}, std::nullopt);
    if (!decoded.ok()) return FailureText(decoded);
    auto split = frontend::emit::register_call::require_register_call(decoded.value(), allow_sinks);
    if (!split.ok()) return FailureText(split);
    const Any args[] = {element_, u_, i_, b_};
    // Maps expressions back to argument numbers. One digit is appended per lane, so an element
    // used twice shows as 00; an expression that is none of the four arguments adds nothing.
    auto positions = [&](const std::vector<tvm::ir::Expr>& exprs) {
      std::string text;
      for (const tvm::ir::Expr& expr : exprs) {
        for (int i = 0; i < 4; ++i) {
          if (frontend::analyze::same(Obj(args[i]), expr)) text += std::to_string(i);
        }
      }
      return text;
    };
    return "w" + positions(split.value().destinations) + " r" + positions(split.value().sources);
  }
  // Values and dtypes are pasted into the JSON arrays as they are, so a caller writes dtypes with
  // their quotes and separates entries by commas; an empty text makes an empty array. lanes is
  // given apart from the values, which lets a case state a count that does not match them.
  static std::string Reg(std::string_view name, std::string_view rw, int lanes, std::string_view values,
                         std::string_view dtypes, std::string_view type = "b32") {
    return R"({"name":")" + std::string(name) + R"(","kind":"reg","rw":")" + std::string(rw) + R"(","lanes":)" +
           std::to_string(lanes) + R"(,"allow_imm_offset":false,"operand_type":")" + std::string(type) +
           R"(","values":[)" + std::string(values) + R"(],"dtypes":[)" + std::string(dtypes) + "]}";
  }

  // Members are initialised in declaration order, so the buffer has to stand before the element
  // loaded from it. The element is a tensor load and can be a destination; a plain variable is
  // refused as one.
  Any buffer_ = frontend_test::Buffer("R", "uint32", {frontend_test::I32(4)}, "local");
  Any element_ = frontend_test::Load(buffer_, {frontend_test::I32(0)});
  Any u_ = tvm_test::Var("u", "uint32"), i_ = tvm_test::Var("i", "int32"), b_ = tvm_test::Var("b", "bool");
};

TEST_F(RegisterOperandsTest, ValidatedThroughTheDecodedPayload) {
  // An address operand on argument 2. The case that uses it expects this number in neither list,
  // because the split keeps register operands and leaves addresses out.
  const std::string addr = R"({"name":"p","kind":"addr","rw":"r","lanes":1,"allow_imm_offset":true,"values":[2]})";
  struct Case {
    std::string name;
    std::string operands;
    bool allow_sinks;
    std::string expected;
    // The last case alone sets this, to show that a call with a result is refused; the empty
    // default stands for a call that returns nothing.
    std::string result_type = "";
  };
  // A sink lane, -1, passes when the operand is written and the caller allows sinks; the
  // permission does not help a read operand. A read pred operand accepts an int32 though its list
  // says bool, while a written one is held to the list. Lanes are also compared with one another:
  // uint32 and int32 in one operand are refused even though the list has both. Messages print
  // dtypes sorted and without repeats, so uint64, uint32, uint64 reads as uint32, uint64.
  const Case cases[] = {
      {"written and read, address operands skipped",
       Reg("d", "w", 1, "0", R"("uint32")") + "," + addr + "," + Reg("a", "r", 1, "1", R"("uint32")"), false, "w0 r1"},
      {"rw gives each lane to both lists", Reg("x", "rw", 2, "0,0", R"("uint32")"), false, "w00 r00"},
      {"a read predicate takes int32 whatever its list", Reg("c", "r", 1, "2", R"("bool")", "pred"), false, "w r2"},
      {"a written predicate keeps its list", Reg("c", "w", 1, "2", R"("bool")", "pred"), false,
       R"(Unsupported: vura.ptx.mov.c expects one of ["bool"], got int32)"},
      {"a sink lane of a written operand, allowed", Reg("d", "w", 2, "0,-1", R"("uint32")"), true, "w0 r"},
      {"not allowed", Reg("d", "w", 2, "0,-1", R"("uint32")"), false,
       "Unsupported: vura.ptx.mov.d uses an unmodeled sink lane"},
      {"never in a read operand", Reg("a", "r", 1, "-1", R"("uint32")"), true,
       "Unsupported: vura.ptx.mov.a uses an unmodeled sink lane"},
      {"lane count", Reg("a", "r", 2, "1", R"("uint32")"), false,
       "Unsupported: vura.ptx.mov.a expects 2 register lanes, got 1"},
      {"one carrier dtype", Reg("a", "r", 2, "1,2", R"("uint32","int32")"), false,
       R"(Unsupported: vura.ptx.mov.a must use one homogeneous register carrier dtype, got ["int32", "uint32"])"},
      {"accepted dtypes sorted and unique", Reg("a", "r", 1, "2", R"("uint64","uint32","uint64")"), false,
       R"(Unsupported: vura.ptx.mov.a expects one of ["uint32", "uint64"], got int32)"},
      {"an empty list accepts nothing", Reg("a", "r", 1, "1", ""), false,
       "Unsupported: vura.ptx.mov.a expects one of [], got uint32"},
      {"a written value must be an element", Reg("d", "w", 1, "1", R"("uint32")"), false,
       "Unsupported: vura.ptx.mov.d must be a TensorLoad lvalue"},
      {"direction", Reg("a", "x", 1, "1", R"("uint32")"), false,
       R"(Unsupported: vura.ptx.mov.a has unsupported direction "x")"},
      {"a result", Reg("a", "r", 1, "1", R"("uint32")"), false, "Unsupported: vura.ptx.mov must return void", "uint32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.operands, c.allow_sinks, c.result_type), c.expected);
  }
}

TEST_F(EmitterTest, RegisterResultsAndMarkers) {
  namespace rc = frontend::emit::register_call;
  Emitter& e = Plain();
  // One operand is passed to the register function bare and two as a tuple, which shows in the
  // extra parentheses of the second expected call. The number 7 given to both becomes their site.
  const RustValue one[] = {Varying("a", "u32")};
  const RustValue two[] = {Varying("a", "u32"), Varying("b", "u32")};
  // Names from a dotted register function are sanitised like those of a
  // pure call; two results in a row count n..n+3.
  EXPECT_EQ(rc::emit_register_result(e, "reg::add.cc", rc::marker("U32"), one, 7), "decoded_add_cc_1");
  EXPECT_EQ(rc::emit_register_result(e, "reg::mul", rc::marker("U32"), two, 7), "decoded_mul_3");
  // These are the raw lines with their four-space indent, which Read strips for the other tests.
  // The dot of add.cc stays in the function path but turns into an underscore in the variable
  // names, where Rust does not allow a dot.
  EXPECT_EQ(e.written_lines(), (Lines{
                         "    let decoded_add_cc_raw_0 = v2::reg::add.cc::<v2::reg::variant::U32>(v2_context(ctx), "
                         "v2::SiteId::new(7_u64), v2_register((a).clone()))?;",
                         "    let decoded_add_cc_1 = v2_register_out(decoded_add_cc_raw_0);",
                         "    let decoded_mul_raw_2 = v2::reg::mul::<v2::reg::variant::U32>(v2_context(ctx), "
                         "v2::SiteId::new(7_u64), (v2_register((a).clone()), v2_register((b).clone())))?;",
                         "    let decoded_mul_3 = v2_register_out(decoded_mul_raw_2);",
                     }));
  const std::string_view setp[] = {"F16", "Gt"};
  EXPECT_EQ(rc::generic_marker("Setp", setp), "v2::reg::variant::Setp<v2::reg::variant::F16, v2::reg::variant::Gt>");
  // The key a is listed twice and the first entry wins; a key that is not in the table gives
  // nullopt instead of a default.
  const std::pair<std::string_view, std::string_view> table[] = {{"a", "A1"}, {"b", "B"}, {"a", "A2"}};
  EXPECT_EQ(rc::table_marker(table, "a"), "A1");
  EXPECT_EQ(rc::table_marker(table, "c"), std::nullopt);
}

// Calls that need a kernel around them: their op ids (CTA votes and
// reductions) or the buffers they address.
class KernelCalls : public EmitterTest {
 protected:
  struct Case {
    std::string name;
    Any call;
    Lowered expected;
  };
  // Each call lowered on its own in a fresh emitter over one kernel that
  // holds them all.
  void Run(const std::vector<Case>& cases, std::vector<Any> params, std::vector<Any> prelude = {}) {
    // The prelude holds allocations and comes before the calls, so buffers exist by the time a
    // call addresses them. The calls then share one kernel and get their op ids from it: adding,
    // removing or moving a case can shift the site numbers of the others, which are part of the
    // expected lines.
    std::vector<Any> body = std::move(prelude);
    for (const Case& c : cases) body.push_back(tvm_test::Evaluate(c.call));
    KernelPlan& plan = Plan(frontend_test::Func(std::move(params), frontend_test::Seq(body)));
    // Lowering needs the memory part of the plan. If planning did not produce one, the assert ends
    // Run and prints the recorded reason, so the cases do not fail one by one without it.
    ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new emitter per case restarts the generated names at 0, while the shared plan keeps the
      // site ids of the whole kernel.
      Emitter& e = Make(plan);
      ExpectSame(Read(e, e.emit_expr(c.call.as<tvm::ir::Expr>())), c.expected);
      EXPECT_TRUE(e.call_stack.empty());
    }
  }
  static Any S(std::string_view text) { return tvm_test::StringImm(text); }
  static Any I(int64_t value) { return tvm_test::IntImm("int32", value); }
};

// The lines of a CTA reduction of the float parameter `scalar` over the
// scratch address of element 0 of buffer `storage`: the address resolved
// to a shared pointer at run time, then one awaited collective.
Lines CtaReduce(int scalar, int storage, std::string_view element, std::string_view op, int site, int warps) {
  // Two number sequences run here: broadcast_0 to address_of_2 for the operands, then
  // raw_shared_address_u32_0 to cta_reduce_values_2 for the collective. An address that decodes as
  // shared is replaced by the decoded value; one that does not is used as it is if it fits in 32
  // bits, and in an active lane is an error otherwise. So an undecodable 64 passes as 64, and
  // 0x100000000 returns the error. The item size 4 is that of the float32 scratch buffer, also
  // when the value is a float16.
  return {"let broadcast_0 = WarpValue::splat(buffers.scalar_" + std::to_string(scalar) + ");",
          "let broadcast_1 = WarpValue::splat(0_i64);",
          "let address_of_2 = (PhysicalPtr::new((buffers.buffers[" + std::to_string(storage) +
              "]).clone(), (broadcast_1).clone(), 4_usize)).generic_addresses_u64(&ctx, ctx.active_mask())?;",
          "if (ctx.active_mask()).into_iter().any(|lane| decode_generic_shared_address(address_of_2[lane]).is_none() "
          "&& address_of_2[lane] > u64::from(u32::MAX)) { return Err(EngineError::message(\"shared instruction "
          "received an address outside shared memory\")); }",
          "let raw_shared_address_u32_0 = WarpValue::from_fn(|lane| "
          "decode_generic_shared_address(address_of_2[lane]).unwrap_or(address_of_2[lane] as u32));",
          "let raw_shared_pointer_1 = physical_ptr_from_shared_addresses_u32(&buffers.raw_shared_candidates, "
          "&raw_shared_address_u32_0, &ctx, (ctx.active_mask()))?;",
          "let cta_reduce_values_2 = v2_register_out(v2::collective::cta_reduce::<v2::collective::variant::Reduce<" +
              std::string(element) + ", v2::collective::variant::" + std::string(op) +
              ">>(warp, v2_context(ctx), v2::SiteId::new(" + std::to_string(site) +
              "_u64), (v2_register((broadcast_0).clone()), v2_address::<v2::Shared>((raw_shared_pointer_1).clone()), " +
              std::to_string(warps) + "_usize)).await?);"};
}

TEST_F(KernelCalls, CtaVotesAndReductions) {
  // As parameters these become scalar_0, scalar_1 and scalar_2 in the generated code, in the order
  // they are passed to Run, so the first argument of CtaReduce is 1 for x and 2 for h.
  Any p = tvm_test::Var("p", "bool"), x = tvm_test::Var("x", "float32"), h = tvm_test::Var("h", "float16");
  Any shared = frontend_test::Buffer("S", "float32", {frontend_test::I32(32)}, "shared");
  // The scratch operand has to be a handle, made here by taking the address of element 0. Two
  // cases share this node, and both lower it anew because they have separate emitters.
  Any scratch = OpCall("vura.address_of", {frontend_test::Load(shared, {frontend_test::I32(0)})}, "handle");
  // A parameter buffer gets storage 0, ahead of the shared buffer that the body allocates as
  // storage 1; CtaReduce takes these numbers as its second argument.
  Any global = frontend_test::Buffer("G", "float32", {frontend_test::I32(32)});
  Any outside = OpCall("vura.address_of", {frontend_test::Load(global, {frontend_test::I32(0)})}, "handle");
  // Votes and reductions are awaited in the generated code, since they have to meet the other
  // warps of the CTA. A predicate that is not a bool is compared with zero before it is broadcast.
  // The float16 is held as f32 but reduced with the F16 marker, here over a single warp, the
  // smallest count allowed. The global scratch is accepted at lowering and gets the same lines as
  // the shared one; whether its address is usable is decided by the check in the generated code.
  Run({{"and", OpCall("vura.cuda.syncthreads_and", {p}, "int64"),
        {"ok", "cta_vote_values_0", "i64", "v",
         {"let broadcast_0 = WarpValue::splat(buffers.scalar_0);",
          "let cta_vote_values_0 = v2_register_out(v2::collective::cta_vote::<v2::collective::variant::All>(warp, "
          "v2_context(ctx), v2::SiteId::new(5_u64), v2_register((broadcast_0).clone())).await?);"}}},
       {"or of a float predicate", OpCall("vura.cuda.syncthreads_or", {x}, "int64"),
        {"ok", "cta_vote_values_0", "i64", "v",
         {"let broadcast_0 = WarpValue::splat((buffers.scalar_1) != 0.0_f32);",
          "let cta_vote_values_0 = v2_register_out(v2::collective::cta_vote::<v2::collective::variant::Any>(warp, "
          "v2_context(ctx), v2::SiteId::new(8_u64), v2_register((broadcast_0).clone())).await?);"}}},
       {"sum over shared scratch", OpCall("vura.cuda.cta_reduce", {x, S("sum"), I(4), scratch}, "float32"),
        {"ok", "cta_reduce_values_2", "f32", "v", CtaReduce(1, 1, "v2::reg::variant::F32", "Sum", 15, 4)}},
       {"float16 max", OpCall("vura.cuda.cta_reduce", {h, S("max"), I(1), scratch}, "float16"),
        {"ok", "cta_reduce_values_2", "f32", "v", CtaReduce(2, 1, "v2::collective::variant::F16", "Max", 20, 1)}},
       {"a scratch outside shared memory is refused at run time",
        OpCall("vura.cuda.cta_reduce", {x, S("min"), I(32), outside}, "float32"),
        {"ok", "cta_reduce_values_2", "f32", "v", CtaReduce(1, 0, "v2::reg::variant::F32", "Min", 30, 32)}}},
      {p, x, h, global}, {frontend_test::Alloc(shared)});
}

TEST_F(KernelCalls, Addresses) {
  // The row length 4 gives the flat index: element (i, 1) is i * 4 + 1, and element (2, 3) is 2 *
  // 4 + 3 = 11, which is written as a literal because both indices are constants.
  Any g = frontend_test::Buffer("G", "float32", {frontend_test::I32(8), frontend_test::I32(4)});
  // The address of a local element stays a PhysicalPtr; it is not turned into a generic u64
  // address as it is for the global and shared buffers.
  Any l = frontend_test::Buffer("L", "int32", {frontend_test::I32(4)}, "local");
  // Two 4-bit elements share a byte, so the byte index is the element index divided by 2 and the
  // item size is 1: element 5 lies in byte 2. div_euclid rounds down for a negative index too, -1
  // to -1, where plain division gives 0.
  Any f4 = frontend_test::Buffer("F", "float4_e2m1fn", {frontend_test::I32(64)});
  // The eight-byte elements show as 8_usize in the pointer that the shared address case expects.
  Any s = frontend_test::Buffer("S", "uint64", {frontend_test::I32(4)}, "shared");
  Any i = tvm_test::Var("i", "int32"), u = tvm_test::Var("u", "uint64"), w = tvm_test::Var("w", "uint32");
  // A pointer parameter is numbered apart from the scalars, so it is pointer_0 although three
  // scalars are passed before it.
  Any q = frontend_test::PointerVar("q", "float32");
  auto at = [](Any buffer, std::vector<Any> indices) { return frontend_test::Load(buffer, std::move(indices)); };
  // Built by hand because its result type is a pointer type, while the other cases give OpCall a
  // dtype name. The float32 pointee makes the lowering set an item size of 4; the same call
  // returning a plain handle just clones the pointer and leaves the item size alone.
  Any typed_pointer_call =
      tvm_test::Node("ir.Call", {{"ty", tvm_test::PointerType("float32", "global")},
                                 {"op", tvm_test::CallGlobal("ir.GetOp", {Any("vura.reinterpret")})},
                                 {"args", tvm_test::Array({q})},
                                 {"type_list", tvm_test::Array({})}});
  // Storage numbers go to the parameter buffers first, G 0 and F 1, then to the allocations, L 2
  // and S 3. The smem cases show the token in three forms: a uint64 scalar is converted inline,
  // the generic address of a shared element is converted lane by lane, and a local PhysicalPtr is
  // returned untouched although the call's dtype is uint32. isnullptr of the pointer parameter
  // folds to the constant false. get_tmem_addr takes a uint32 second operand and casts it to i32,
  // but refuses a float32.
  Run(
      {
          {"global element",
           OpCall("vura.address_of", {at(g, {i, I(1)})}, "handle"),
           {"ok",
            "address_of_1",
            "u64",
            "v",
            {"let broadcast_0 = WarpValue::splat(((1_i64)).wrapping_add(((((buffers.scalar_0) as "
             "i64)).wrapping_mul((4_i64)))));",
             "let address_of_1 = (PhysicalPtr::new((buffers.buffers[0]).clone(), (broadcast_0).clone(), "
             "4_usize)).generic_addresses_u64(&ctx, ctx.active_mask())?;"}}},
          {"global as uint64",
           OpCall("vura.address_of", {at(g, {I(2), I(3)})}, "uint64"),
           {"ok",
            "address_of_1",
            "u64",
            "v",
            {"let broadcast_0 = WarpValue::splat(11_i64);",
             "let address_of_1 = (PhysicalPtr::new((buffers.buffers[0]).clone(), (broadcast_0).clone(), "
             "4_usize)).generic_addresses_u64(&ctx, ctx.active_mask())?;"}}},
          {"local element",
           OpCall("vura.address_of", {at(l, {i})}, "handle"),
           {"ok",
            "PhysicalPtr::new((buffers.buffers[2]).clone(), (broadcast_0).clone(), 4_usize)",
            "PhysicalPtr",
            "v",
            {"let broadcast_0 = WarpValue::splat((buffers.scalar_0) as i64);"}}},
          {"float4 element",
           OpCall("vura.address_of", {at(f4, {i})}, "handle"),
           {"ok",
            "address_of_1",
            "u64",
            "v",
            {"let broadcast_0 = WarpValue::splat((buffers.scalar_0) as i64);",
             "let float4_address_byte_index_0 = WarpValue::from_fn(|lane| broadcast_0[lane].div_euclid(2_i64));",
             "let address_of_1 = (PhysicalPtr::new((buffers.buffers[1]).clone(), "
             "(float4_address_byte_index_0).clone(), 1_usize)).generic_addresses_u64(&ctx, ctx.active_mask())?;"}}},
          {"not an element",
           OpCall("vura.address_of", {i}, "handle"),
           {"Unsupported: Call(vura.address_of(int32)->handle): address_of requires a concrete TensorLoad"}},
          {"int64 result",
           OpCall("vura.address_of", {at(l, {i})}, "int64"),
           {"Unsupported: Call(vura.address_of(int32)->int64): result must be handle or uint64"}},
          {"smem addr uniform",
           OpCall("vura.cuda.smem_addr_from_uint64", {u}, "uint32"),
           {"ok", "shared_address_from_u64(((buffers.scalar_1)) as u64)", "u32", "", {}}},
          {"smem addr of a shared element's generic address",
           OpCall("vura.cuda.smem_addr_from_uint64", {OpCall("vura.address_of", {at(s, {I(0)})}, "handle")}, "uint32"),
           {"ok",
            "smem_addr_from_u64_2",
            "u32",
            "v",
            {"let broadcast_0 = WarpValue::splat(0_i64);",
             "let address_of_1 = (PhysicalPtr::new((buffers.buffers[3]).clone(), (broadcast_0).clone(), "
             "8_usize)).generic_addresses_u64(&ctx, ctx.active_mask())?;",
             "let smem_addr_from_u64_2 = WarpValue::from_fn(|lane| shared_address_from_u64(((address_of_1)[lane]) as "
             "u64));"}}},
          {"a token that is a pointer passes through",
           OpCall("vura.cuda.smem_addr_from_uint64", {OpCall("vura.address_of", {at(l, {I(0)})}, "handle")}, "uint32"),
           {"ok",
            "PhysicalPtr::new((buffers.buffers[2]).clone(), (broadcast_0).clone(), 4_usize)",
            "PhysicalPtr",
            "v",
            {"let broadcast_0 = WarpValue::splat(0_i64);"}}},
          {"leader",
           OpCall("vura.cuda.sm100_2sm_leader_smem_addr", {u}, "uint32"),
           {"ok", "sm100_tma_2sm_mbarrier_address_from_u64(((buffers.scalar_1)) as u64)", "u32", "", {}}},
          {"smem u64 result",
           OpCall("vura.cuda.smem_addr_from_uint64", {u}, "uint64"),
           {"Unsupported: Call(vura.cuda.smem_addr_from_uint64(uint64)->uint64): expected one address token returning "
            "uint32"}},
          {"tmem",
           OpCall("vura.cuda.get_tmem_addr", {w, w, w}, "uint32"),
           {"ok", "get_tmem_addr((buffers.scalar_2), ((buffers.scalar_2) as i32), (buffers.scalar_2))", "u32", "", {}}},
          {"tmem float",
           OpCall("vura.cuda.get_tmem_addr", {w, tvm_test::Var("fx", "float32"), w}, "uint32"),
           {"Unsupported: Call(vura.cuda.get_tmem_addr(uint32, float32, uint32)->uint32): encoded address and row "
            "offset must be int32 or uint32"}},
          {"isnullptr", OpCall("vura.isnullptr", {q}, "bool"), {"ok", "false", "bool", "", {}}},
          {"isnullptr u64",
           OpCall("vura.isnullptr", {u}, "bool"),
           {"Unsupported: Call(vura.isnullptr(uint64)->bool): expected vura.isnullptr(handle)->bool"}},
          {"a pointer to a float32 pointer",
           typed_pointer_call,
           {"ok",
            "reinterpret_pointer_0",
            "PhysicalPtr",
            "",
            {"let reinterpret_pointer_0 = (buffers.pointer_0.clone()).clone().with_pointee_itemsize(4_usize);"}}},
          {"a pointer to a handle",
           OpCall("vura.reinterpret", {q}, "handle"),
           {"ok",
            "reinterpret_pointer_0",
            "PhysicalPtr",
            "",
            {"let reinterpret_pointer_0 = (buffers.pointer_0.clone()).clone();"}}},
      },
      {g, f4, i, u, w, q}, {frontend_test::Alloc(l), frontend_test::Alloc(s)});
}

}  // namespace
}  // namespace pure_test
}  // namespace emit_test
