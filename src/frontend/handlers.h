// The handlers of the operation registry. A registry row names its lowering
// handler by a HandlerId; emitters bind their functions to ids as they are
// built, and a row whose handler is not bound yet fails as unsupported
// instead of lowering to nothing.
#ifndef TALVEX_FRONTEND_HANDLERS_H_
#define TALVEX_FRONTEND_HANDLERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "frontend/analyze/base/failure.h"

// One row per handler: X(id, "module path below the front end").
#define TALVEX_FRONTEND_HANDLER_TABLE(X) \
  X(async_copy_emit_group, "emit::async_copy::emit_group") \
  X(async_copy_emit_reduce, "emit::async_copy::emit_reduce") \
  X(async_copy_emit_release, "emit::async_copy::emit_release") \
  X(async_copy_emit_store, "emit::async_copy::emit_store") \
  X(atomic_bulk_emit, "emit::atomic_bulk::emit") \
  X(atomic_bulk_emit_legacy, "emit::atomic_bulk::emit_legacy") \
  X(calls_rejected, "emit::calls::rejected") \
  X(clc_emit, "emit::clc::emit") \
  X(control_break_loop, "emit::control::break_loop") \
  X(control_continue_loop, "emit::control::continue_loop") \
  X(control_trap_assert, "emit::control::trap_assert") \
  X(cuda_helper_emit, "emit::cuda_helper::emit") \
  X(cuda_helper_emit_dps, "emit::cuda_helper::emit_dps") \
  X(matrix_emit, "emit::matrix::emit") \
  X(matrix_emit_legacy, "emit::matrix::emit_legacy") \
  X(memory_ops_emit_access_ptr, "emit::memory_ops::emit_access_ptr") \
  X(memory_ops_emit_cp_async, "emit::memory_ops::emit_cp_async") \
  X(memory_ops_emit_cuda_ldg, "emit::memory_ops::emit_cuda_ldg") \
  X(memory_ops_emit_stmatrix, "emit::memory_ops::emit_stmatrix") \
  X(ptx_addr_emit, "emit::ptx_addr::emit") \
  X(ptx_address_emit, "emit::ptx_address::emit") \
  X(ptx_arithmetic_emit, "emit::ptx_arithmetic::emit") \
  X(ptx_bitops_emit, "emit::ptx_bitops::emit") \
  X(ptx_cache_policy_emit, "emit::ptx_cache_policy::emit") \
  X(ptx_clmad_emit, "emit::ptx_clmad::emit") \
  X(ptx_compare_emit, "emit::ptx_compare::emit") \
  X(ptx_cvt_emit, "emit::ptx_cvt::emit") \
  X(ptx_cvt_pack_emit, "emit::ptx_cvt_pack::emit") \
  X(ptx_integer_arithmetic_emit, "emit::ptx_integer_arithmetic::emit") \
  X(ptx_lop3_emit, "emit::ptx_lop3::emit") \
  X(ptx_minmax_emit, "emit::ptx_minmax::emit") \
  X(ptx_move_emit, "emit::ptx_move::emit") \
  X(ptx_set_packed_emit, "emit::ptx_set_packed::emit") \
  X(ptx_spdecompress_emit, "emit::ptx_spdecompress::emit") \
  X(ptx_unary_emit, "emit::ptx_unary::emit") \
  X(ptx_warp_emit, "emit::ptx_warp::emit") \
  X(pure_address_of, "emit::pure::address_of") \
  X(pure_cuda_activemask, "emit::pure::cuda_activemask") \
  X(pure_cuda_any_sync, "emit::pure::cuda_any_sync") \
  X(pure_cuda_ballot_sync, "emit::pure::cuda_ballot_sync") \
  X(pure_cuda_bfloat1622float2, "emit::pure::cuda_bfloat1622float2") \
  X(pure_cuda_bfloat162float, "emit::pure::cuda_bfloat162float") \
  X(pure_cuda_clock64, "emit::pure::cuda_clock64") \
  X(pure_cuda_cta_reduce, "emit::pure::cuda_cta_reduce") \
  X(pure_cuda_elect_sync, "emit::pure::cuda_elect_sync") \
  X(pure_cuda_fadd2_rn, "emit::pure::cuda_fadd2_rn") \
  X(pure_cuda_fdividef, "emit::pure::cuda_fdividef") \
  X(pure_cuda_ffs_u32, "emit::pure::cuda_ffs_u32") \
  X(pure_cuda_float22bfloat162_rn, "emit::pure::cuda_float22bfloat162_rn") \
  X(pure_cuda_float22bfloat162_rn_from_float2, "emit::pure::cuda_float22bfloat162_rn_from_float2") \
  X(pure_cuda_float2_x, "emit::pure::cuda_float2_x") \
  X(pure_cuda_float2_y, "emit::pure::cuda_float2_y") \
  X(pure_cuda_float_as_uint, "emit::pure::cuda_float_as_uint") \
  X(pure_cuda_fmul2_rn, "emit::pure::cuda_fmul2_rn") \
  X(pure_cuda_fp8x4_e4m3_from_float4, "emit::pure::cuda_fp8x4_e4m3_from_float4") \
  X(pure_cuda_get_tmem_addr, "emit::pure::cuda_get_tmem_addr") \
  X(pure_cuda_half2float, "emit::pure::cuda_half2float") \
  X(pure_cuda_hmax2, "emit::pure::cuda_hmax2") \
  X(pure_cuda_hmin2, "emit::pure::cuda_hmin2") \
  X(pure_cuda_make_float2, "emit::pure::cuda_make_float2") \
  X(pure_cuda_mov_sreg, "emit::pure::cuda_mov_sreg") \
  X(pure_cuda_quov_mark, "emit::pure::cuda_quov_mark") \
  X(pure_cuda_quov_official_event, "emit::pure::cuda_quov_official_event") \
  X(pure_cuda_quov_range_end, "emit::pure::cuda_quov_range_end") \
  X(pure_cuda_quov_range_pop, "emit::pure::cuda_quov_range_pop") \
  X(pure_cuda_quov_range_push, "emit::pure::cuda_quov_range_push") \
  X(pure_cuda_quov_range_start, "emit::pure::cuda_quov_range_start") \
  X(pure_cuda_quov_sentinel_token, "emit::pure::cuda_quov_sentinel_token") \
  X(pure_cuda_reduce_add_sync_u32, "emit::pure::cuda_reduce_add_sync_u32") \
  X(pure_cuda_reduce_min_sync_u32, "emit::pure::cuda_reduce_min_sync_u32") \
  X(pure_cuda_shfl_down_sync, "emit::pure::cuda_shfl_down_sync") \
  X(pure_cuda_shfl_sync, "emit::pure::cuda_shfl_sync") \
  X(pure_cuda_shfl_up_sync, "emit::pure::cuda_shfl_up_sync") \
  X(pure_cuda_shfl_xor_sync, "emit::pure::cuda_shfl_xor_sync") \
  X(pure_cuda_sm100_2sm_leader_smem_addr, "emit::pure::cuda_sm100_2sm_leader_smem_addr") \
  X(pure_cuda_smem_addr_from_uint64, "emit::pure::cuda_smem_addr_from_uint64") \
  X(pure_cuda_syncthreads_and, "emit::pure::cuda_syncthreads_and") \
  X(pure_cuda_syncthreads_or, "emit::pure::cuda_syncthreads_or") \
  X(pure_cuda_thread_rank, "emit::pure::cuda_thread_rank") \
  X(pure_cuda_uint_as_float, "emit::pure::cuda_uint_as_float") \
  X(pure_cuda_warp_reduce, "emit::pure::cuda_warp_reduce") \
  X(pure_exp, "emit::pure::exp") \
  X(pure_fabs, "emit::pure::fabs") \
  X(pure_fma, "emit::pure::fma") \
  X(pure_isnullptr, "emit::pure::isnullptr") \
  X(pure_log, "emit::pure::log") \
  X(pure_log1p, "emit::pure::log1p") \
  X(pure_log2, "emit::pure::log2") \
  X(pure_popcount, "emit::pure::popcount") \
  X(pure_prim_if_then_else, "emit::pure::prim_if_then_else") \
  X(pure_reinterpret, "emit::pure::reinterpret") \
  X(pure_rsqrt, "emit::pure::rsqrt") \
  X(pure_sigmoid, "emit::pure::sigmoid") \
  X(pure_timer_end_cuda, "emit::pure::timer_end_cuda") \
  X(pure_timer_finalize_cuda, "emit::pure::timer_finalize_cuda") \
  X(pure_timer_init_cuda, "emit::pure::timer_init_cuda") \
  X(pure_timer_start_cuda, "emit::pure::timer_start_cuda") \
  X(pure_tvm_warp_activemask, "emit::pure::tvm_warp_activemask") \
  X(pure_tvm_warp_shuffle, "emit::pure::tvm_warp_shuffle") \
  X(pure_tvm_warp_shuffle_down, "emit::pure::tvm_warp_shuffle_down") \
  X(pure_tvm_warp_shuffle_up, "emit::pure::tvm_warp_shuffle_up") \
  X(pure_tvm_warp_shuffle_xor, "emit::pure::tvm_warp_shuffle_xor") \
  X(raw_memory_emit, "emit::raw_memory::emit") \
  X(raw_memory_emit_legacy, "emit::raw_memory::emit_legacy") \
  X(raw_tcgen_emit_copy, "emit::raw_tcgen::emit_copy") \
  X(raw_tcgen_emit_descriptor, "emit::raw_tcgen::emit_descriptor") \
  X(raw_tcgen_emit_ldst, "emit::raw_tcgen::emit_ldst") \
  X(raw_tcgen_emit_mma, "emit::raw_tcgen::emit_mma") \
  X(raw_tma_emit, "emit::raw_tma::emit") \
  X(raw_tma_emit_address, "emit::raw_tma::emit_address") \
  X(raw_tma_emit_cache_hint, "emit::raw_tma::emit_cache_hint") \
  X(raw_tma_emit_fence, "emit::raw_tma::emit_fence") \
  X(raw_tma_emit_replace, "emit::raw_tma::emit_replace") \
  X(sync_emit, "emit::sync::emit") \
  X(sync_emit_legacy, "emit::sync::emit_legacy") \
  X(tcgen05_emit, "emit::tcgen05::emit") \
  X(wait_until_emit, "emit::wait_until::emit")

namespace frontend {

namespace emit {
class Emitter;
struct RustValue;
}  // namespace emit
namespace decode {
class Decoded;
}  // namespace decode

namespace schema {

struct OpRow;

enum class HandlerId : uint16_t {
#define TALVEX_FRONTEND_HANDLER_ENUM(id, path) id,
  TALVEX_FRONTEND_HANDLER_TABLE(TALVEX_FRONTEND_HANDLER_ENUM)
#undef TALVEX_FRONTEND_HANDLER_ENUM
};

// The module path of a handler, e.g. "emit::sync::emit".
std::string_view handler_path(HandlerId id) noexcept;

// A handler lowers one call: the kernel's emitter and the call's decoded
// form in, the generated value of an expression-form call (or nothing) out.
using HandlerResult = analyze::Result<std::optional<emit::RustValue>>;
using Handler = HandlerResult (*)(emit::Emitter& emitter, const decode::Decoded& call);

struct HandlerBinding {
  HandlerId id;
  Handler handler;
};

// The bindings of the emitters built into the library (handler_bindings.cc,
// one line per bound handler), applied at the first lookup.
std::span<const HandlerBinding> builtin_handler_bindings();

// Binds (or rebinds) a handler; safe to call from any thread.
void bind_handler(HandlerId id, Handler handler) noexcept;
// The bound handler, or nullptr.
Handler bound_handler(HandlerId id) noexcept;
// A bound handler. Wrapped so that containers of it never look into the
// handler's result type, which is incomplete until the emitters define it.
struct HandlerRef {
  Handler function;
};
// The handler of `row`, or the Unsupported failure
// "<ir_name> is unsupported: its lowering <path> is not available".
analyze::Result<HandlerRef> handler_for(const OpRow& row);

}  // namespace schema
}  // namespace frontend

#endif  // TALVEX_FRONTEND_HANDLERS_H_
