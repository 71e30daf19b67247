// Per-lane call atoms: the reviewed CUDA helpers written as arithmetic, and
// the bit-count and conditional intrinsics through their registry handlers.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "host_values.h"

namespace emit_test {
namespace atoms_test {
namespace {

using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using Lines = std::vector<std::string>;

// Takes its argument by value and returns the marked copy, so a row can wrap an operand in place.
RustValue Elected(RustValue value) {
  value.elected = true;
  return value;
}

// A lowered value, by its fields and the lines written for it.
struct Lowered {
  std::string status;  // "ok" or the failure
  // The defaults let a row for a failure give its status alone.
  std::string code = {};
  std::string type = {};
  bool varying = false;
  bool elected = false;
  Lines lines = {};
};

// A template, so that it takes any result with ok() and value() that FailureText accepts.
template <class R>
Lowered Read(const Emitter& e, const R& value) {
  Lowered out{FailureText(value), "", "", false, false, {}};
  // The value exists only on success. After a failure the fields keep their defaults and the
  // status carries the message.
  if (value.ok()) {
    out.code = value.value().code;
    out.type = value.value().rust_type;
    out.varying = value.value().varying;
    out.elected = value.value().elected;
  }
  // Reads all lines of the emitter, not only the latest ones, so each row needs an emitter with
  // nothing written yet. The views are copied into strings without the four characters of
  // indentation.
  for (std::string_view line : e.written_lines()) out.lines.emplace_back(line.substr(4));
  return out;
}

void ExpectSame(const Lowered& actual, const Lowered& expected) {
  EXPECT_EQ(actual.status, expected.status);
  // For an expected failure only the message counts. Lines written before it are not compared.
  if (expected.status != "ok") return;
  EXPECT_EQ(actual.code, expected.code);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.varying, expected.varying);
  EXPECT_EQ(actual.elected, expected.elected);
  EXPECT_EQ(actual.lines, expected.lines);
}

TEST_F(EmitterTest, CudaHelpersAsArithmetic) {
  struct Case {
    std::string name;
    std::string helper;
    // May hold more operands than the helper's arity. The extra ones do not appear in the
    // arithmetic, but a varying one still makes the result varying, and one without a scalar type
    // still fails the call.
    std::vector<RustValue> operands;
    // Fixes the lane to 7_usize, so a varying operand is read at that one lane and the result is a
    // single value, not varying.
    bool lane_override;
    Lowered expected;
  };
  // Uniform operands give an inline expression and no line, while a varying one gives a named
  // temporary computed per lane. The shift turns to 0 from 32 on, where checked_shl returns none.
  // The descriptor sum wraps in the low 32 bits and keeps the high ones: 0x1_FFFF_FFF0 plus 0x20
  // gives 0x1_0000_0010. In the last row the bits of i are added to the exponent field of f: bits
  // 1 and 1.0 give 0x4000_0000, which is 2.0.
  const Case cases[] = {
      {"uniform operands write nothing", "morvanta_rsqrtf", {Uniform("x", "f32")}, false,
       {"ok", "1.0_f32 / ((x)).sqrt()", "f32", false, false, {}}},
      {"a varying operand makes a per-lane temporary", "morvanta_rsqrtf", {Varying("v", "f32")}, false,
       {"ok", "morvanta_rsqrtf_0", "f32", true, false,
        {"let morvanta_rsqrtf_0 = WarpValue::from_fn(|lane| 1.0_f32 / ((v)[lane]).sqrt());"}}},
      {"varying value, uniform shift", "shl_u32_clamp", {Varying("v", "u32"), Uniform("s", "u32")}, false,
       {"ok", "shl_u32_clamp_0", "u32", true, false,
        {"let shl_u32_clamp_0 = WarpValue::from_fn(|lane| ((v)[lane]).checked_shl((s)).unwrap_or(0_u32));"}}},
      {"an atom used twice", "tvm_builtin_smem_desc_add_16B_offset", {Uniform("d", "u64"), Uniform("o", "u32")},
       false,
       {"ok", "(((d)) & 0xffff_ffff_0000_0000_u64) | ((((d)) as u32).wrapping_add(((o)) as u32) as u64)", "u64",
        false, false, {}}},
      {"three operands", "morvanta_fmaf_rn", {Uniform("a", "f32"), Uniform("b", "f32"), Uniform("c", "f32")}, false,
       {"ok", "((a)).mul_add((b), (c))", "f32", false, false, {}}},
      {"election carries into a uniform result", "morvanta_tanh_approx", {Elected(Uniform("x", "f32"))}, false,
       {"ok", "ptx_tanh_approx_f32((x))", "f32", false, true, {}}},
      {"and into a varying one", "gdn_lg2_approx_ftz", {Elected(Varying("v", "f32"))}, false,
       {"ok", "gdn_lg2_approx_ftz_0", "f32", true, true,
        {"let gdn_lg2_approx_ftz_0 = WarpValue::from_fn(|lane| ptx_lg2_approx_ftz_f32((v)[lane]));"}}},
      {"a boolean operand is its lane test", "shl_u32_clamp", {Uniform("x", "u32"), Mask("m")}, false,
       {"ok", "shl_u32_clamp_0", "u32", true, false,
        {"let shl_u32_clamp_0 = WarpValue::from_fn(|lane| ((x)).checked_shl((m).contains(lane)).unwrap_or(0_u32));"}}},
      {"operands past the arity still count", "morvanta_rsqrtf", {Uniform("x", "f32"), Varying("v", "f32")}, false,
       {"ok", "morvanta_rsqrtf_0", "f32", true, false,
        {"let morvanta_rsqrtf_0 = WarpValue::from_fn(|lane| 1.0_f32 / ((x)).sqrt());"}}},
      {"and fail", "morvanta_rsqrtf", {Uniform("x", "f32"), Uniform("p", "PhysicalPtr")}, false,
       {"Unsupported: Unknown Rust scalar source type PhysicalPtr"}},
      {"under a lane override", "combine_int_frac_ex2", {Varying("i", "f32"), Uniform("f", "f32")}, true,
       {"ok", "combine_int_frac_ex2_0", "f32", false, false,
        {"let combine_int_frac_ex2_0 = { let lane = 7_usize; f32::from_bits((((i)[7_usize]).to_bits()"
         ".wrapping_shl(23_u32).wrapping_add(((f)).to_bits()))) };"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporaries in the rows are all numbered from 0, so each row starts with its own
    // emitter.
    Emitter& e = Plain();
    // Must be set before the call is lowered, because the lane is written into the text at that
    // point.
    if (c.lane_override) e.lane_context = "7_usize";
    const auto* helper = frontend::emit::cuda_helper::quantized_helper(c.helper);
    // Fatal, since the next line reads the helper's atom. A misspelled helper name ends the test
    // here.
    ASSERT_NE(helper, nullptr);
    // The emitter goes in by reference and its lines are read inside Read, after the call has been
    // lowered, so they include what this call wrote.
    ExpectSame(Read(e, e.emit_quantized_call_atom(c.helper, c.operands, helper->atom)), c.expected);
  }
  EXPECT_EQ(frontend::emit::cuda_helper::quantized_helper("tvm_builtin_fma_scale_sub_f32x2")->arity, 3u);
  // A name outside the table gives null, not an error, so callers have to test the result.
  EXPECT_EQ(frontend::emit::cuda_helper::quantized_helper("morvanta_sqrtf"), nullptr);
}

TEST_F(EmitterTest, BitCountsAndConditionals) {
  // u and w have the same type but are bound as uniform and varying below, which separates the
  // inline form from the per-lane one. i has the wrong type for popcount.
  Any u = tvm_test::Var("u", "uint32"), w = tvm_test::Var("w", "uint32"), i = tvm_test::Var("i", "int32");
  Any c = tvm_test::Var("c", "bool"), k = tvm_test::Var("k", "int32");
  Any f = tvm_test::Var("f", "float32"), g = tvm_test::Var("g", "float32"), h = tvm_test::Var("h", "float16");
  // p and q are bound as plain u64 addresses, while r is bound as a physical pointer whose address
  // has to be fetched first.
  Any p = frontend_test::PointerVar("p", "float32"), q = frontend_test::PointerVar("q", "float32");
  Any r = frontend_test::PointerVar("r", "float32");
  struct Case {
    std::string name;
    Any call;
    Lowered expected;
  };
  // ffs counts from 1 and keeps 0 for no bit set: u = 8 has 3 trailing zeros and gives 4. A
  // conditional is varying even when all its operands are uniform: it starts as a zero splat, and
  // each branch assigns under the parent mask. The code for a branch value is written inside that
  // branch, so the fallible address read of a physical pointer runs only when c is true. The
  // parent mask is set again after the closing brace. Type errors quote the whole call signature.
  const Case cases[] = {
      {"popcount, uniform", OpCall("vura.popcount", {u}, "uint32"),
       {"ok", "((u)).count_ones()", "u32", false, false, {}}},
      {"popcount, varying", OpCall("vura.popcount", {w}, "uint32"),
       {"ok", "popcount_0", "u32", true, false,
        {"let popcount_0 = WarpValue::from_fn(|lane| ((w)[lane]).count_ones());"}}},
      {"popcount of int32", OpCall("vura.popcount", {i}, "uint32"),
       {"Unsupported: Call(vura.popcount(int32)->uint32): expected vura.popcount(uint32)->uint32"}},
      {"ffs, uniform", OpCall("vura.cuda.ffs_u32", {u}, "int32"),
       {"ok", "if (u) == 0 { 0_i32 } else { ((u)).trailing_zeros() as i32 + 1_i32 }", "i32", false, false, {}}},
      {"ffs typed uint32", OpCall("vura.cuda.ffs_u32", {u}, "uint32"),
       {"Unsupported: Call(vura.cuda.ffs_u32(uint32)->uint32): expected vura.cuda.ffs_u32(uint32)->int32"}},
      {"if_then_else, uniform condition", OpCall("prim.if_then_else", {c, f, g}, "float32"),
       {"ok", "if_result_2", "f32", true, false,
        {"let if_parent_0 = ctx.active_mask();", "let mut if_result_2 = WarpValue::splat(0.0_f32);", "if c {",
         "let broadcast_3 = WarpValue::splat(f);", "if_result_2.masked_assign(if_parent_0, &broadcast_3);",
         "} else {", "let broadcast_4 = WarpValue::splat(g);",
         "if_result_2.masked_assign(if_parent_0, &broadcast_4);", "}", "ctx.set_active_mask(if_parent_0);"}}},
      {"if_then_else of handles is u64", OpCall("prim.if_then_else", {c, p, q}, "handle"),
       {"ok", "if_result_2", "u64", true, false,
        {"let if_parent_0 = ctx.active_mask();", "let mut if_result_2 = WarpValue::splat(0_u64);", "if c {",
         "let broadcast_3 = WarpValue::splat(p);", "if_result_2.masked_assign(if_parent_0, &broadcast_3);",
         "} else {", "let broadcast_4 = WarpValue::splat(q);",
         "if_result_2.masked_assign(if_parent_0, &broadcast_4);", "}", "ctx.set_active_mask(if_parent_0);"}}},
      {"if_then_else of physical pointers reads their address bits", OpCall("prim.if_then_else", {c, r, q}, "handle"),
       {"ok", "if_result_2", "u64", true, false,
        {"let if_parent_0 = ctx.active_mask();", "let mut if_result_2 = WarpValue::splat(0_u64);", "if c {",
         "let invocation_address_3 = (ptr).generic_addresses_u64(&ctx, ctx.active_mask())?;",
         "if_result_2.masked_assign(if_parent_0, &invocation_address_3);", "} else {",
         "let broadcast_4 = WarpValue::splat(q);", "if_result_2.masked_assign(if_parent_0, &broadcast_4);", "}",
         "ctx.set_active_mask(if_parent_0);"}}},
      {"if_then_else, int32 condition", OpCall("prim.if_then_else", {k, f, g}, "float32"),
       {"Unsupported: Call(prim.if_then_else(int32, float32, float32)->float32): condition must be bool"}},
      {"if_then_else, mixed branches", OpCall("prim.if_then_else", {c, f, h}, "float32"),
       {"Unsupported: Call(prim.if_then_else(bool, float32, float16)->float32): branches and result must have "
        "the same dtype"}},
  };
  // The row is named tc because c is already the boolean condition variable.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Emitter& e = Plain();
    // All variables are bound for every row, although a row uses only some of them, because the
    // emitter is new each time.
    e.bind(Obj(u), Uniform("u", "u32"));
    e.bind(Obj(w), Varying("w", "u32"));
    e.bind(Obj(i), Uniform("i", "i32"));
    e.bind(Obj(c), Uniform("c", "bool"));
    e.bind(Obj(k), Uniform("k", "i32"));
    e.bind(Obj(f), Uniform("f", "f32"));
    e.bind(Obj(g), Uniform("g", "f32"));
    // The float16 variable is bound with the same Rust type as f, so the row with mixed branches
    // can be refused only by the declared dtypes, not by the Rust types.
    e.bind(Obj(h), Uniform("h", "f32"));
    e.bind(Obj(p), Uniform("p", "u64"));
    e.bind(Obj(q), Uniform("q", "u64"));
    // The name "ptr" differs from the variable name, so the expected address read shows that the
    // bound value was used.
    e.bind(Obj(r), Uniform("ptr", "PhysicalPtr"));
    ExpectSame(Read(e, e.emit_expr(tc.call.as<tvm::ir::Expr>())), tc.expected);
    // Holds for the failing rows too: a handler that returns early with an error must still leave
    // the call stack empty.
    EXPECT_TRUE(e.call_stack.empty());
  }
}

}  // namespace
}  // namespace atoms_test
}  // namespace emit_test
