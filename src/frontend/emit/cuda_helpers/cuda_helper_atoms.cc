// The reviewed CUDA helpers that are ordinary arithmetic of the generated
// module, one row each: name, arity, result type and per-lane text.
#include <array>
#include <string>

#include "frontend/emit/cuda_helpers/cuda_helper.h"

namespace frontend::emit::cuda_helper {
namespace {

using Atoms = std::span<const std::string>;

// Only the low word takes part in the addition, and a carry out of it is dropped, so the upper 32
// bits come through unchanged: 0x1_ffff_ffff plus 1 gives 0x1_0000_0000, not 0x2_0000_0000.
std::string smem_desc_add_16b_offset(Atoms a) {
  return "((" + a[0] + ") & 0xffff_ffff_0000_0000_u64) | (((" + a[0] + ") as u32).wrapping_add((" + a[1] +
         ") as u32) as u64)";
}
std::string rsqrtf(Atoms a) { return "1.0_f32 / (" + a[0] + ").sqrt()"; }
// checked_shl yields None for a shift of 32 or more, which becomes 0; a shift of 31 still goes
// through.
std::string shl_u32_clamp(Atoms a) { return "(" + a[0] + ").checked_shl(" + a[1] + ").unwrap_or(0_u32)"; }
std::string tanh_approx(Atoms a) { return "ptx_tanh_approx_f32(" + a[0] + ")"; }
std::string fmaf_rn(Atoms a) { return "(" + a[0] + ").mul_add(" + a[1] + ", " + a[2] + ")"; }
std::string lg2_approx_ftz(Atoms a) { return "ptx_lg2_approx_ftz_f32(" + a[0] + ")"; }
// Adds the integer bits of the first operand into the exponent field of the second. Bits 1 with
// 1.0 (0x3f80_0000) give 0x4000_0000, which is 2.0.
std::string combine_int_frac_ex2(Atoms a) {
  return "f32::from_bits(((" + a[0] + ").to_bits().wrapping_shl(23_u32).wrapping_add((" + a[1] + ").to_bits())))";
}
std::string fma_scale_sub_f32x2(Atoms a) {
  return "make_float2(float2_x(" + a[0] + ").mul_add(float2_x(" + a[1] + "), -float2_x(" + a[2] + ")), float2_y(" +
         a[0] + ").mul_add(float2_y(" + a[1] + "), -float2_y(" + a[2] + ")))";
}

// per_lane_formula finds its row by the text of kind_value, so a kind routed there needs a row
// under exactly that name.
constexpr std::array<QuantizedHelper, 8> kHelpers = {{
    {"tvm_builtin_smem_desc_add_16B_offset", 2, {"u64", &smem_desc_add_16b_offset}},
    {"morvanta_rsqrtf", 1, {"f32", &rsqrtf}},
    {"shl_u32_clamp", 2, {"u32", &shl_u32_clamp}},
    {"morvanta_tanh_approx", 1, {"f32", &tanh_approx}},
    {"morvanta_fmaf_rn", 3, {"f32", &fmaf_rn}},
    {"gdn_lg2_approx_ftz", 1, {"f32", &lg2_approx_ftz}},
    {"combine_int_frac_ex2", 2, {"f32", &combine_int_frac_ex2}},
    {"tvm_builtin_fma_scale_sub_f32x2", 3, {"u64", &fma_scale_sub_f32x2}},
}};

}  // namespace

// The pointer refers to the static table, so callers may keep it and must not free it.
const QuantizedHelper* quantized_helper(std::string_view name) {
  for (const QuantizedHelper& helper : kHelpers) {
    if (helper.name == name) return &helper;
  }
  return nullptr;
}

}  // namespace frontend::emit::cuda_helper
