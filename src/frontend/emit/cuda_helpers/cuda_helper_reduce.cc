// The 64-element weighted-ReLU reductions: the sum over j of
// ReLU(accum[j]) * weights[j], written in the reviewed body's order (a loop
// of 16 steps of four elements, two packed accumulators fed by a paired add
// and fused multiply-add, then the halved sum of both), so that the engine
// rounds exactly as the GPU does.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"

namespace frontend::emit::cuda_helper {
namespace cuda_helper_reduce_detail {

// The paired add carries the Ftz marker and the paired multiply-add below does not, so the two are
// not interchangeable: swapping them would change how subnormal values are treated.
constexpr std::string_view kPairAdd =
    "v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn, v2::reg::variant::Ftz>";
constexpr std::string_view kPairFma = "v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn>";
constexpr std::string_view kScalar = "v2::reg::variant::F32Rn";
constexpr std::string_view kLoad = "v2::mem::variant::Ld<v2::reg::variant::F32, v2::Generic>";

// "v2_register(<name>)": the reduction's operands are used once each, so
// they are handed over without a copy.
std::string moved(std::string_view name) { return "v2_register(" + std::string(name) + ")"; }

// The suffix goes after the lane index of both operands, so ".abs()" yields
// make_float2(a[lane].abs(), b[lane].abs()). With no suffix the two values are packed unchanged,
// first into x and second into y.
std::string float2_pair(std::string_view first, std::string_view second, std::string_view suffix = "") {
  return "WarpValue::from_fn(|lane| make_float2(" + std::string(first) + "[lane]" + std::string(suffix) + ", " +
         std::string(second) + "[lane]" + std::string(suffix) + "))";
}

}  // namespace cuda_helper_reduce_detail

// Writes the whole reduction as Rust lines through the emitter and returns only the name of the
// result. The arguments must come as accum, then weights, because the loads below pick them by
// position.
Result<RustValue> emit_mqa_wrelu_reduce_64(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  using namespace cuda_helper_reduce_detail;
  std::vector<RustValue> values;
  for (const tvm::ir::Expr& operand : known.arguments) {
    Result<RustValue> value = e.emit_expr(operand);
    if (!value.ok()) return value;
    values.push_back(std::move(value).value());
  }
  for (const RustValue& value : values) {
    if (value.rust_type != "PhysicalPtr") {
      return Failure::unsupported(std::string(kind_value(known.kind)) + " requires physical pointers");
    }
  }
  // Each pointer expression is evaluated once, ahead of the loop, and bound to a name. The loop
  // body then borrows that name in every step instead of repeating the expression.
  std::vector<std::string> pointers;
  for (const RustValue& value : values) {
    pointers.push_back(e.temp("mqa_pointer"));
    e.emit_line("let " + pointers.back() + " = (" + value.code + ").clone();");
  }
  const std::string result = e.temp("mqa_wrelu_reduce");
  // These two names live across the emitted loop, so they are declared mutable outside it; the
  // other temporaries of the loop body are declared anew in each step.
  const std::array<std::string, 2> sums = {e.temp("mqa_sum_0"), e.temp("mqa_sum_1")};
  for (const std::string& sum : sums) {
    e.emit_line("let mut " + sum + " = WarpValue::splat(make_float2(0.0_f32, 0.0_f32));");
  }
  const std::string head = e.temp("mqa_head");
  // The emitted loop runs 16 times on the engine. The C++ loops below run once, while generating,
  // and unroll four elements with two loads each into eight loads per step.
  e.emit_line("for " + head + " in (0_i64..64_i64).step_by(4_usize) {");
  std::array<std::string, 4> accum, weight;
  for (size_t k = 0; k < 4; ++k) {
    for (size_t p = 0; p < 2; ++p) {
      const std::string offset = e.temp("mqa_byte_offset"), element = e.temp("mqa_element_pointer");
      const std::string loaded = e.temp(p == 0 ? "mqa_value" : "mqa_weight");
      // Offsets are in bytes and an element is four bytes: with the head at 8 and k = 3, the load
      // is of element 11 at byte 44.
      e.emit_line("let " + offset + " = WarpValue::splat((" + head + " + " + std::to_string(k) + "_i64) * 4_i64);");
      e.emit_line("let " + element + " = physical_ptr_byte_offset(&" + pointers[p] + ", &" + offset +
                  ", 4_usize, ctx.active_mask())?;");
      e.emit_line("let " + loaded + " = v2_register_out(" +
                  abi::warp_call("mem::ld", e.expr_site(call), {abi::address("v2::Generic", abi::cloned(element), {})},
                                 kLoad, std::nullopt, false, true) +
                  ");");
      (p == 0 ? accum : weight)[k] = loaded;
    }
  }
  // Half 0 packs elements 0 and 1 into the first sum, half 1 packs elements 2 and 3 into the
  // second. Regrouping them would change the order of rounding.
  for (size_t h = 0; h < 2; ++h) {
    const size_t a = 2 * h, b = 2 * h + 1;
    const std::string relu = e.temp("mqa_relu_pair"), weights = e.temp("mqa_weight_pair"),
                      values_pair = e.temp("mqa_values_pair"), magnitudes = e.temp("mqa_magnitudes_pair");
    e.emit_line("let " + values_pair + " = " + float2_pair(accum[a], accum[b]) + ";");
    e.emit_line("let " + magnitudes + " = " + float2_pair(accum[a], accum[b], ".abs()") + ";");
    // x + |x| is twice ReLU(x): 3 gives 6 and -3 gives 0. The factor of two stays in the sums
    // until the final division.
    e.emit_line("let " + relu + " = v2_register_out(" +
                abi::lane_call("reg::add", e.expr_site(call), {"(" + moved(values_pair) + ", " + moved(magnitudes) + ")"},
                               kPairAdd) +
                ");");
    e.emit_line("let " + weights + " = " + float2_pair(weight[a], weight[b]) + ";");
    // The old sum is cloned because the same variable is read as the addend and then assigned the
    // result.
    e.emit_line(sums[h] + " = v2_register_out(" +
                abi::lane_call("reg::fma", e.expr_site(call),
                               {"(" + moved(relu) + ", " + moved(weights) + ", v2_register((" + sums[h] + ").clone()))"},
                               kPairFma) +
                ");");
  }
  e.emit_line("}");
  const std::string packed = e.temp("mqa_packed_sum");
  // The two accumulators are joined only after the loop, x with x and y with y; the halves of that
  // pair are added last, as a scalar.
  e.emit_line("let " + packed + " = v2_register_out(" +
              abi::lane_call("reg::add", e.expr_site(call), {"(" + moved(sums[0]) + ", " + moved(sums[1]) + ")"},
                             kPairAdd) +
              ");");
  const std::string lhs = e.temp("mqa_sum_lhs"), rhs = e.temp("mqa_sum_rhs"), raw = e.temp("mqa_sum_raw"),
                    sum = e.temp("mqa_sum");
  e.emit_line("let " + lhs + " = WarpValue::from_fn(|lane| float2_x(" + packed + "[lane]));");
  e.emit_line("let " + rhs + " = WarpValue::from_fn(|lane| float2_y(" + packed + "[lane]));");
  e.emit_line("let " + raw + " = " +
              abi::lane_call("reg::add", e.expr_site(call), {"(" + moved(lhs) + ", " + moved(rhs) + ")"}, kScalar) + ";");
  e.emit_line("let " + sum + " = v2_register_out(" + raw + ");");
  // Takes out the doubling left by x + |x|. A single accum of 3 with weight 5 adds 6 * 5 = 30 to a
  // sum, and 30 / 2 gives 15.
  e.emit_line("let " + result + " = v2_register_out(" +
              abi::lane_call("reg::div", e.expr_site(call),
                             {"(" + moved(sum) + ", v2_register(WarpValue::splat(2.0_f32)))"}, kScalar) +
              ");");
  return RustValue::named(result, "f32", true);
}

}  // namespace frontend::emit::cuda_helper
