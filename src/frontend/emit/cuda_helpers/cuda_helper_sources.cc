// The reviewed CUDA helper sources: the only helper bodies a
// "vura.cuda.func_call" may carry. A body is accepted when it equals its
// helper's text here after every whitespace character is removed; comments,
// names, punctuation and the escapes inside assembly strings must match
// exactly. The lowering of each helper does what its text here does.
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "frontend/emit/cuda_helpers/cuda_helper.h"

namespace frontend::emit::cuda_helper {
namespace cuda_helper_sources_detail {

// Adds the low bits of x_rounded to the exponent field of frac_ex2 with integer arithmetic, which
// scales it by a power of two. If those low bits hold 3 and frac_ex2 is 1.5 (0x3FC00000), adding 3
// << 23 gives 0x41400000, which is 12.0. The shift drops all but the low nine bits of x_rounded.
constexpr std::string_view kCombineIntFracEx2 = R"cuda(
__device__ __forceinline__ float combine_int_frac_ex2(float x_rounded, float frac_ex2) {
  float result;
  asm volatile(
      "{\n\t"
      ".reg .s32 x_rounded_i, frac_ex_i, x_rounded_e, out_i;\n\t"
      "mov.b32 x_rounded_i, %1;\n\t"
      "mov.b32 frac_ex_i, %2;\n\t"
      "shl.b32 x_rounded_e, x_rounded_i, 23;\n\t"
      "add.s32 out_i, x_rounded_e, frac_ex_i;\n\t"
      "mov.b32 %0, out_i;\n\t"
      "}\n"
      : "=f"(result)
      : "f"(x_rounded), "f"(frac_ex2));
  return result;
}
)cuda";

// The comment line inside the literal is part of the text that gets compared, so rewording it
// changes which bodies are accepted. The same holds for the other literals that open with a
// comment.
constexpr std::string_view kFmafRn = R"cuda(
// __fmaf_rn (value form of fma.rn.f32)
__device__ __forceinline__ float morvanta_fmaf_rn(float a, float b, float c) {
  return __fmaf_rn(a, b, c);
}
)cuda";

constexpr std::string_view kRsqrtf = R"cuda(
// rsqrtf
__device__ __forceinline__ float morvanta_rsqrtf(float x) {
  return rsqrtf(x);
}
)cuda";

constexpr std::string_view kTanhApprox = R"cuda(
// tanh.approx.f32 (sigmoid via tanh; used throughout the prep role)
__device__ __forceinline__ float morvanta_tanh_approx(float x) {
  float y;
  asm volatile("tanh.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}
)cuda";

// This text and the next serve the same kind. They differ in function name, parameter name and the
// "\n" escape that ends the assembly string, so neither can stand in for the other after
// whitespace is removed.
constexpr std::string_view kGdnAcquire = R"cuda(
__device__ __forceinline__ void gdn_tensormap_acquire(const void *desc) {
  asm volatile("fence.proxy.tensormap::generic.acquire.gpu [%0], 128;"
               :: "l"(desc) : "memory");
}
)cuda";

constexpr std::string_view kMorvantaAcquire = R"cuda(
__device__ __forceinline__ void morvanta_tensormap_acquire(const void *tmap_ptr) {
  asm volatile(
      "fence.proxy.tensormap::generic.acquire.gpu [%0], 128;\n"
      :: "l"(tmap_ptr) : "memory");
}
)cuda";

// Unlike the acquire fences, this one takes no descriptor address, so the "memory" clobber is all
// that ties it to the surrounding stores for the compiler.
constexpr std::string_view kRelease = R"cuda(
__device__ __forceinline__ void gdn_tensormap_release() {
  asm volatile("fence.proxy.tensormap::generic.release.gpu;" ::: "memory");
}
)cuda";

constexpr std::string_view kReplaceGlobalAddress = R"cuda(
__device__ __forceinline__ void gdn_tensormap_replace_global_address(void *desc, const void *addr) {
  asm volatile("tensormap.replace.tile.global_address.global.b1024.b64 [%0], %1;"
               :: "l"(desc), "l"(addr) : "memory");
}
)cuda";

// Each 64-bit argument is two packed floats, and each half is computed as score * scale - lse with
// a single rounding: 2, 3 and 1 give 5.
constexpr std::string_view kFmaScaleSubF32x2 = R"cuda(
__forceinline__ __device__ unsigned long long tvm_builtin_fma_scale_sub_f32x2(
    unsigned long long scores, unsigned long long scale, unsigned long long lse) {
  float2 score_pair = *reinterpret_cast<float2*>(&scores);
  float2 scale_pair = *reinterpret_cast<float2*>(&scale);
  float2 lse_pair = *reinterpret_cast<float2*>(&lse);
  float2 result = make_float2(fmaf(score_pair.x, scale_pair.x, -lse_pair.x),
                              fmaf(score_pair.y, scale_pair.y, -lse_pair.y));
  return *reinterpret_cast<unsigned long long*>(&result);
}
)cuda";

// With pred equal to zero the result stays 0.0 and neither shared address is read. Otherwise it is
// two to the power s_log - t_log, approximately: -1 and 0 give about 0.5.
constexpr std::string_view kPrefillPredicatedGamma = R"cuda(
__forceinline__ __device__ float gdn_cp_prefill_predicated_gamma(uint32_t s_addr, uint32_t t_addr, uint32_t pred) {
  float gamma;
  asm volatile(
      "{\n\t"
      ".reg .pred p;\n\t"
      ".reg .f32 s_log, t_log;\n\t"
      "mov.f32 %0, 0f00000000;\n\t"
      "setp.ne.b32 p, %1, 0;\n\t"
      "@p ld.shared.f32 s_log, [%2];\n\t"
      "@p ld.shared.f32 t_log, [%3];\n\t"
      "@p sub.f32 %0, s_log, t_log;\n\t"
      "@p ex2.approx.ftz.f32 %0, %0;\n\t"
      "}\n"
      : "=f"(gamma)
      : "r"(pred), "r"(s_addr), "r"(t_addr)
      : "memory");
  return gamma;
}
)cuda";

constexpr std::string_view kLg2ApproxFtz = R"cuda(
__device__ __forceinline__ float gdn_lg2_approx_ftz(float value) {
  float out;
  asm volatile("lg2.approx.ftz.f32 %0, %1;" : "=f"(out) : "f"(value));
  return out;
}
)cuda";

// The volatile move returns x unchanged, but the compiler cannot see through it and so cannot fold
// or derive facts from the value. The warp id helper below does the same for a signed int.
constexpr std::string_view kOpaqueSmIdx = R"cuda(
__forceinline__ __device__ unsigned int tvm_builtin_opaque_sm_idx_u32(unsigned int x) {
  unsigned int y;
  asm volatile("mov.u32 %0, %1;" : "=r"(y) : "r"(x));
  return y;
}
)cuda";

constexpr std::string_view kOpaqueWarpId = R"cuda(
__forceinline__ __device__ int tvm_builtin_opaque_warp_id(int x) {
  int y;
  asm volatile("mov.u32 %0, %1;" : "=r"(y) : "r"(x));
  return y;
}
)cuda";

// The operand scale_c reaches the instruction only as a predicate: any nonzero value counts as
// true. It is operand %4, which is why the two scale-factor addresses are %5 and %6.
constexpr std::string_view kMmaMxf4Block32 = R"cuda(
__forceinline__ __device__ void tvm_builtin_tcgen05_mma_mxf4_block32_ss(
    uint32_t tmem_c, uint64_t desc_a, uint64_t desc_b, uint32_t i_desc, uint32_t scale_c,
    uint32_t tmem_sfa, uint32_t tmem_sfb) {
  asm volatile(
      "{\n\t"
      ".reg .pred p;\n\t"
      "setp.ne.b32 p, %4, 0;\n\t"
      "tcgen05.mma.cta_group::1.kind::mxf4.block_scale.block32 [%0], %1, %2, %3, [%5], [%6], p;\n\t"
      "}\n"
      :
      : "r"(tmem_c), "l"(desc_a), "l"(desc_b), "r"(i_desc), "r"(scale_c), "r"(tmem_sfa), "r"(tmem_sfb));
}
)cuda";

// The PTX shift clamps amounts above 32, so a shift of 40 gives 0. The plain C++ operator is
// undefined for a 32-bit value once the amount reaches 32.
constexpr std::string_view kShlU32Clamp = R"cuda(
__device__ __forceinline__ unsigned int shl_u32_clamp(unsigned int val, unsigned int shift) {
  unsigned int r;
  asm("shl.b32 %0, %1, %2;" : "=r"(r) : "r"(val), "r"(shift));
  return r;
}
)cuda";

constexpr std::string_view kPrefetchL2 = R"cuda(
__forceinline__ __device__ void vura_prefetch_l2(const void* p) {
  asm volatile("prefetch.global.L2 [%0];" :: "l"(p));
}
)cuda";

// Computes (a + |a|) * w + c on both halves, with no halving, so the ReLU factor is doubled: 3, 5
// and 1 give 31, while -3, 5 and 1 give 1. A caller has to account for the two.
constexpr std::string_view kRelu2FmaF32x2 = R"cuda(
__forceinline__ __device__ void vura_relu2_fma_f32x2(uint64_t* d, unsigned long long a, unsigned long long w,
                                                     unsigned long long c) {
  asm volatile(
      "{\n\t"
      ".reg .f32 al, ah, rl, rh;\n\t"
      ".reg .b64 rp;\n\t"
      "mov.b64 {al, ah}, %1;\n\t"
      "abs.f32 rl, al;\n\t"
      "abs.f32 rh, ah;\n\t"
      "mov.b64 rp, {rl, rh};\n\t"
      "add.rn.f32x2 rp, %1, rp;\n\t"
      "fma.rn.f32x2 %0, rp, %2, %3;\n\t"
      "}\n"
      : "=l"(*d)
      : "l"(a), "l"(w), "l"(c));
}
)cuda";

// Only the low word of the descriptor changes. The addition wraps at 32 bits, so no carry reaches
// the high word, and a negative offset works through the same wrap.
constexpr std::string_view kSmemDescAdd16BOffset = R"cuda(
__forceinline__ __device__ uint64_t tvm_builtin_smem_desc_add_16B_offset(
    uint64_t desc_base, int32_t offset) {
  SmemDescriptor desc;
  desc.desc_ = desc_base;
  desc.lo += static_cast<uint32_t>(offset);
  return desc.desc_;
}
)cuda";

// Gives every lane the low word held by lane 0 and leaves the high word alone. The full mask names
// all 32 lanes, so they have to reach the shuffle together.
constexpr std::string_view kSmemDescMakeLoUniform = R"cuda(
__forceinline__ __device__ void smem_desc_make_lo_uniform(uint64_t* desc) {
  SmemDescriptor* d = reinterpret_cast<SmemDescriptor*>(desc);
  d->lo = __shfl_sync(0xffffffff, d->lo, 0);
}
)cuda";

// Both the destination and the barrier are mapped into the target CTA's shared memory first. The
// eight words then go out as two 16-byte stores, the second at remote_dst + 16, and each signals
// its bytes to the same remote barrier, 32 in total.
constexpr std::string_view kStAsyncClusterTaskInfo = R"cuda(
__forceinline__ __device__ void tvm_builtin_st_async_cluster_task_info(
    void* dst, void* bar, uint32_t dst_cta_idx, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
    uint32_t v4, uint32_t v5, uint32_t v6, uint32_t v7) {
  uint32_t dst_addr = static_cast<uint32_t>(__cvta_generic_to_shared(dst));
  uint32_t bar_addr = static_cast<uint32_t>(__cvta_generic_to_shared(bar));
  uint32_t remote_dst;
  uint32_t remote_bar;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(remote_dst) : "r"(dst_addr), "r"(dst_cta_idx));
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(remote_bar) : "r"(bar_addr), "r"(dst_cta_idx));
  asm volatile("st.async.shared::cluster.mbarrier::complete_tx::bytes.u32.v4 [%0], {%1, %2, %3, %4}, [%5];"
               :: "r"(remote_dst), "r"(v0), "r"(v1), "r"(v2), "r"(v3), "r"(remote_bar) : "memory");
  asm volatile("st.async.shared::cluster.mbarrier::complete_tx::bytes.u32.v4 [%0], {%1, %2, %3, %4}, [%5];"
               :: "r"(remote_dst + 16), "r"(v4), "r"(v5), "r"(v6), "r"(v7), "r"(remote_bar) : "memory");
}
)cuda";

// The text of kinds 16 and 17, "@NAME@" standing for the helper's name.
constexpr std::string_view kMqaWreluReduce64 = R"cuda(
__forceinline__ __device__ float @NAME@(const float* __restrict__ accum, const float* __restrict__ weights) {
  float2 sum0 = make_float2(0.0f, 0.0f);
  float2 sum1 = make_float2(0.0f, 0.0f);
#pragma unroll
  for (int j = 0; j < 64; j += 4) {
    float2 a0 = make_float2(accum[j], accum[j + 1]);
    float2 a1 = make_float2(accum[j + 2], accum[j + 3]);
    float2 r0 = __fadd2_rn(a0, make_float2(fabsf(a0.x), fabsf(a0.y)));
    float2 r1 = __fadd2_rn(a1, make_float2(fabsf(a1.x), fabsf(a1.y)));
    sum0 = __ffma2_rn(r0, make_float2(weights[j], weights[j + 1]), sum0);
    sum1 = __ffma2_rn(r1, make_float2(weights[j + 2], weights[j + 3]), sum1);
  }
  float2 sum = __fadd2_rn(sum0, sum1);
  return (sum.x + sum.y) / 2.0f;
}
)cuda";

// The sources that neither name nor ordinal varies, by kind value.
constexpr std::array<std::string_view, kKnownCudaFuncKinds> kFixedSources = {
    kCombineIntFracEx2, kFmafRn, kRsqrtf, kTanhApprox, kGdnAcquire, kRelease, kReplaceGlobalAddress,
    {}, {}, kFmaScaleSubF32x2, kPrefillPredicatedGamma, kLg2ApproxFtz, kOpaqueSmIdx, kOpaqueWarpId,
    kMmaMxf4Block32, kShlU32Clamp, {}, {}, kPrefetchL2, kRelu2FmaF32x2, kSmemDescAdd16BOffset,
    kSmemDescMakeLoUniform, kStAsyncClusterTaskInfo,
};

// Whitespace outside ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t wide_space_length(std::string_view text, size_t at) {
  // Reading past the end yields 0, which no pattern accepts in that position, so a sequence cut
  // off at the end of the text is not taken for a space.
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
  // The range stops at 0x8A on purpose: E2 80 8B, the zero width space U+200B, is not matched and
  // stays in the text, where it makes a comparison fail.
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  // Zero doubles as "no wide space here", which lets the caller test the length directly as a
  // condition.
  return 0;
}

// The ordinal appears twice, in the function name and as the immediate field index in the
// assembly. For "dim" and 1 the name ends in "dim_1" and the operands read "[%0], 1, %1;". The
// carrier, constraint and value type must agree in width.
std::string replaced_ordinal(std::string_view field, std::string_view carrier, std::string_view constraint,
                             std::string_view value_type, size_t ordinal) {
  const std::string n = std::to_string(ordinal);
  return "__device__ __forceinline__ void gdn_tensormap_replace_global_" + std::string(field) + "_" + n +
         "(void *desc, " + std::string(value_type) + " value) {\n  asm volatile(\"tensormap.replace.tile.global_" +
         std::string(field) + ".global.b1024." + std::string(carrier) + " [%0], " + n +
         ", %1;\"\n               :: \"l\"(desc), \"" + std::string(constraint) + "\"(value) : \"memory\");\n}\n";
}

}  // namespace cuda_helper_sources_detail

// Whitespace is deleted, not collapsed, so "asm volatile" becomes "asmvolatile" and spaces inside
// string literals go too. An escape such as \n in a helper's source is a backslash and a letter,
// not whitespace, and therefore survives.
std::string canonical_source(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop header has no increment because a step covers one, two or three bytes, depending on
  // what is found.
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (size_t wide = cuda_helper_sources_detail::wide_space_length(text, i)) {
      i += wide;
    } else {
      // Other multi-byte characters are copied one byte at a time. Their continuation bytes cannot
      // be mistaken for a wide space, since none of the lead bytes tested for is a continuation
      // byte.
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Dimensions are 32-bit: b32, an "r" register and unsigned int go together.
std::string gdn_tensor_map_replace_global_dim_source(size_t ordinal) {
  return cuda_helper_sources_detail::replaced_ordinal("dim", "b32", "r", "unsigned int", ordinal);
}

// Strides are 64-bit, so all three width choices change together to b64, "l" and unsigned long
// long.
std::string gdn_tensor_map_replace_global_stride_source(size_t ordinal) {
  return cuda_helper_sources_detail::replaced_ordinal("stride", "b64", "l", "unsigned long long", ordinal);
}

// The placeholder occurs once in the template, and 6 is its length. If the marker is ever renamed,
// the search string and this count must change with it.
std::string mqa_wrelu_reduce_64_source(std::string_view function_name) {
  std::string text(cuda_helper_sources_detail::kMqaWreluReduce64);
  const size_t at = text.find("@NAME@");
  text.replace(at, 6, function_name);
  return text;
}

// Builds the canonical text on first request and hands out the cached string afterwards. The
// reference stays valid for as long as the cache exists, because std::map does not move its
// elements on insertion and nothing here erases them.
const std::string& canonical_reviewed_source(KnownCudaFuncKind kind, std::string_view name,
                                             std::optional<size_t> ordinal) {
  using Key = std::tuple<uint8_t, bool, size_t>;
  static std::mutex lock;
  static std::map<Key, std::string> cache;
  // The name matters for the acquire kind alone, where it picks between two texts. Any name other
  // than the morvanta one selects the gdn text, so the later text comparison is what turns a wrong
  // body away.
  const bool morvanta = kind == KnownCudaFuncKind::kTensorMapAcquire && name == "morvanta_tensormap_acquire";
  // A missing ordinal and ordinal 0 share one entry, which agrees with the value_or(0) used when
  // the text is built.
  const Key key{static_cast<uint8_t>(kind), morvanta, ordinal.value_or(0)};
  // The lock is held from lookup to insertion, so concurrent callers cannot both build the same
  // entry or touch the map while it changes.
  std::lock_guard<std::mutex> guard(lock);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  std::string text;
  switch (kind) {
    case KnownCudaFuncKind::kTensorMapAcquire:
      text = morvanta ? cuda_helper_sources_detail::kMorvantaAcquire : cuda_helper_sources_detail::kGdnAcquire;
      break;
    case KnownCudaFuncKind::kTensorMapReplaceGlobalDim:
      text = gdn_tensor_map_replace_global_dim_source(ordinal.value_or(0));
      break;
    case KnownCudaFuncKind::kTensorMapReplaceGlobalStride:
      text = gdn_tensor_map_replace_global_stride_source(ordinal.value_or(0));
      break;
    // Both kinds use one template and differ only in the function name, which is taken from the
    // kind's own string value.
    case KnownCudaFuncKind::kMqaFp4WreluReduce64:
    case KnownCudaFuncKind::kMqaFp8WreluReduce64:
      text = mqa_wrelu_reduce_64_source(kind_value(kind));
      break;
    default:
      // The table is indexed by the numeric kind, so its order must follow the enum. Slots 7, 8,
      // 16 and 17 are empty because the cases above generate those texts; a new kind needs either
      // a table entry or a case.
      text = cuda_helper_sources_detail::kFixedSources[static_cast<size_t>(kind)];
  }
  // The canonical form is what gets stored, so a caller has to pass a candidate body through
  // canonical_source before comparing the two.
  return cache.emplace(key, canonical_source(text)).first->second;
}

}  // namespace frontend::emit::cuda_helper
