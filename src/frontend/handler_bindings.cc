// The handlers of the emitters built into the library: one line per bound
// handler, {HandlerId::x, &emit::module::function}.
#include <vector>

#include "frontend/emit/async_copy.h"
#include "frontend/emit/atomic_bulk.h"
#include "frontend/emit/calls.h"
#include "frontend/emit/control.h"
#include "frontend/emit/emitter.h"
#include "frontend/emit/memory_ops.h"
#include "frontend/emit/ptx_addr.h"
#include "frontend/emit/ptx_bitops.h"
#include "frontend/emit/ptx_clmad.h"
#include "frontend/emit/ptx_compare.h"
#include "frontend/emit/ptx_integer_arithmetic.h"
#include "frontend/emit/ptx_minmax.h"
#include "frontend/emit/ptx_move.h"
#include "frontend/emit/ptx_set_packed.h"
#include "frontend/emit/pure.h"
#include "frontend/emit/raw_memory.h"
#include "frontend/emit/raw_tma.h"
#include "frontend/emit/sync.h"
#include "frontend/emit/wait_until.h"
#include "frontend/handlers.h"

namespace frontend::schema {

// The table is built on the first call, and handlers.cc copies its rows into the atomic slots
// under a once-guard, so nothing here may call bind_handler or bound_handler. Row order has no
// effect while ids are distinct; if an id appeared twice, the later row would win. An id of the
// handler table with no row here, such as clc_emit, stays null until bind_handler sets it, and
// handler_for reports registry rows naming it as unsupported. Many ids share one function:
// pure_exp and pure_log both run pure::math. A handler receives only the emitter and the decoded
// call, never the id, so a shared function must tell its operations apart from those.
std::span<const HandlerBinding> builtin_handler_bindings() {
  static const std::vector<HandlerBinding> bindings = {
      {HandlerId::async_copy_emit_group, &emit::async_copy::emit_group},
      {HandlerId::async_copy_emit_reduce, &emit::async_copy::emit_reduce},
      {HandlerId::async_copy_emit_release, &emit::async_copy::emit_release},
      {HandlerId::async_copy_emit_store, &emit::async_copy::emit_store},
      {HandlerId::atomic_bulk_emit, &emit::atomic_bulk::emit},
      {HandlerId::atomic_bulk_emit_legacy, &emit::atomic_bulk::emit_legacy},
      {HandlerId::calls_rejected, &emit::calls::rejected},
      {HandlerId::control_break_loop, &emit::control::break_loop},
      {HandlerId::control_continue_loop, &emit::control::continue_loop},
      {HandlerId::control_trap_assert, &emit::control::trap_assert},
      {HandlerId::memory_ops_emit_access_ptr, &emit::memory_ops::emit_access_ptr},
      {HandlerId::memory_ops_emit_cp_async, &emit::memory_ops::emit_cp_async},
      {HandlerId::memory_ops_emit_cuda_ldg, &emit::memory_ops::emit_cuda_ldg},
      {HandlerId::memory_ops_emit_stmatrix, &emit::memory_ops::emit_stmatrix},
      {HandlerId::ptx_addr_emit, &emit::ptx_addr::emit},
      {HandlerId::ptx_bitops_emit, &emit::ptx_bitops::emit},
      {HandlerId::ptx_clmad_emit, &emit::ptx_clmad::emit},
      {HandlerId::ptx_compare_emit, &emit::ptx_compare::emit},
      {HandlerId::ptx_integer_arithmetic_emit, &emit::ptx_integer_arithmetic::emit},
      {HandlerId::ptx_minmax_emit, &emit::ptx_minmax::emit},
      {HandlerId::ptx_move_emit, &emit::ptx_move::emit},
      {HandlerId::ptx_set_packed_emit, &emit::ptx_set_packed::emit},
      {HandlerId::pure_address_of, &emit::pure::address},
      {HandlerId::pure_cuda_activemask, &emit::pure::vote},
      {HandlerId::pure_cuda_any_sync, &emit::pure::vote},
      {HandlerId::pure_cuda_ballot_sync, &emit::pure::vote},
      {HandlerId::pure_cuda_bfloat1622float2, &emit::pure::math},
      {HandlerId::pure_cuda_bfloat162float, &emit::pure::math},
      {HandlerId::pure_cuda_clock64, &emit::pure::special},
      {HandlerId::pure_cuda_cta_reduce, &emit::pure::reduce},
      {HandlerId::pure_cuda_elect_sync, &emit::pure::vote},
      {HandlerId::pure_cuda_fadd2_rn, &emit::pure::math},
      {HandlerId::pure_cuda_fdividef, &emit::pure::math},
      {HandlerId::pure_cuda_ffs_u32, &emit::pure::cuda_ffs_u32},
      {HandlerId::pure_cuda_float22bfloat162_rn, &emit::pure::math},
      {HandlerId::pure_cuda_float22bfloat162_rn_from_float2, &emit::pure::math},
      {HandlerId::pure_cuda_float2_x, &emit::pure::math},
      {HandlerId::pure_cuda_float2_y, &emit::pure::math},
      {HandlerId::pure_cuda_float_as_uint, &emit::pure::math},
      {HandlerId::pure_cuda_fmul2_rn, &emit::pure::math},
      {HandlerId::pure_cuda_fp8x4_e4m3_from_float4, &emit::pure::math},
      {HandlerId::pure_cuda_get_tmem_addr, &emit::pure::address},
      {HandlerId::pure_cuda_half2float, &emit::pure::math},
      {HandlerId::pure_cuda_hmax2, &emit::pure::math},
      {HandlerId::pure_cuda_hmin2, &emit::pure::math},
      {HandlerId::pure_cuda_make_float2, &emit::pure::math},
      {HandlerId::pure_cuda_mov_sreg, &emit::pure::special},
      {HandlerId::pure_cuda_quov_mark, &emit::pure::special},
      {HandlerId::pure_cuda_quov_official_event, &emit::pure::special},
      {HandlerId::pure_cuda_quov_range_end, &emit::pure::special},
      {HandlerId::pure_cuda_quov_range_pop, &emit::pure::special},
      {HandlerId::pure_cuda_quov_range_push, &emit::pure::special},
      {HandlerId::pure_cuda_quov_range_start, &emit::pure::special},
      {HandlerId::pure_cuda_quov_sentinel_token, &emit::pure::special},
      {HandlerId::pure_cuda_reduce_add_sync_u32, &emit::pure::reduce},
      {HandlerId::pure_cuda_reduce_min_sync_u32, &emit::pure::reduce},
      {HandlerId::pure_cuda_shfl_down_sync, &emit::pure::shuffle},
      {HandlerId::pure_cuda_shfl_sync, &emit::pure::shuffle},
      {HandlerId::pure_cuda_shfl_up_sync, &emit::pure::shuffle},
      {HandlerId::pure_cuda_shfl_xor_sync, &emit::pure::shuffle},
      {HandlerId::pure_cuda_sm100_2sm_leader_smem_addr, &emit::pure::address},
      {HandlerId::pure_cuda_smem_addr_from_uint64, &emit::pure::address},
      {HandlerId::pure_cuda_syncthreads_and, &emit::pure::vote},
      {HandlerId::pure_cuda_syncthreads_or, &emit::pure::vote},
      {HandlerId::pure_cuda_thread_rank, &emit::pure::special},
      {HandlerId::pure_cuda_uint_as_float, &emit::pure::math},
      {HandlerId::pure_cuda_warp_reduce, &emit::pure::reduce},
      {HandlerId::pure_exp, &emit::pure::math},
      {HandlerId::pure_fabs, &emit::pure::math},
      {HandlerId::pure_fma, &emit::pure::math},
      {HandlerId::pure_isnullptr, &emit::pure::address},
      {HandlerId::pure_log, &emit::pure::math},
      {HandlerId::pure_log1p, &emit::pure::math},
      {HandlerId::pure_log2, &emit::pure::math},
      {HandlerId::pure_popcount, &emit::pure::popcount},
      {HandlerId::pure_prim_if_then_else, &emit::pure::prim_if_then_else},
      {HandlerId::pure_reinterpret, &emit::pure::reinterpret},
      {HandlerId::pure_rsqrt, &emit::pure::math},
      {HandlerId::pure_sigmoid, &emit::pure::math},
      {HandlerId::pure_timer_end_cuda, &emit::pure::special},
      {HandlerId::pure_timer_finalize_cuda, &emit::pure::special},
      {HandlerId::pure_timer_init_cuda, &emit::pure::special},
      {HandlerId::pure_timer_start_cuda, &emit::pure::special},
      {HandlerId::pure_tvm_warp_activemask, &emit::pure::vote},
      {HandlerId::pure_tvm_warp_shuffle, &emit::pure::shuffle},
      {HandlerId::pure_tvm_warp_shuffle_down, &emit::pure::shuffle},
      {HandlerId::pure_tvm_warp_shuffle_up, &emit::pure::shuffle},
      {HandlerId::pure_tvm_warp_shuffle_xor, &emit::pure::shuffle},
      {HandlerId::raw_memory_emit, &emit::raw_memory::emit},
      {HandlerId::raw_memory_emit_legacy, &emit::raw_memory::emit_legacy},
      {HandlerId::raw_tma_emit_address, &emit::raw_tma::emit_address},
      {HandlerId::sync_emit, &emit::sync::emit},
      {HandlerId::sync_emit_legacy, &emit::sync::emit_legacy},
      {HandlerId::wait_until_emit, &emit::wait_until::emit},
  };
  // The span refers to the vector's own storage and copies nothing, so the vector has to be
  // static: a local one would leave the caller with a dangling span. Being const, it is never
  // resized, and the pointers handed out stay valid between calls. Initialization of a
  // function-local static is thread-safe, so concurrent first calls build the table once. The
  // bound function need not match the path in the handler table: pure_cuda_ballot_sync has the
  // path emit::pure::cuda_ballot_sync but runs pure::vote. The path serves as text in the
  // unsupported message, so changing a row here does not alter that message.
  return bindings;
}

}  // namespace frontend::schema
