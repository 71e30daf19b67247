// The handlers of the emitters built into the library: one line per bound
// handler, {HandlerId::x, &emit::module::function}.
#include <vector>

#include "frontend/emit/calls.h"
#include "frontend/emit/control.h"
#include "frontend/emit/emitter.h"
#include "frontend/emit/memory_ops.h"
#include "frontend/emit/ptx_addr.h"
#include "frontend/emit/pure.h"
#include "frontend/emit/raw_memory.h"
#include "frontend/emit/sync.h"
#include "frontend/emit/wait_until.h"
#include "frontend/handlers.h"

namespace frontend::schema {

std::span<const HandlerBinding> builtin_handler_bindings() {
  static const std::vector<HandlerBinding> bindings = {
      {HandlerId::calls_rejected, &emit::calls::rejected},
      {HandlerId::control_break_loop, &emit::control::break_loop},
      {HandlerId::control_continue_loop, &emit::control::continue_loop},
      {HandlerId::control_trap_assert, &emit::control::trap_assert},
      {HandlerId::memory_ops_emit_access_ptr, &emit::memory_ops::emit_access_ptr},
      {HandlerId::memory_ops_emit_cp_async, &emit::memory_ops::emit_cp_async},
      {HandlerId::memory_ops_emit_cuda_ldg, &emit::memory_ops::emit_cuda_ldg},
      {HandlerId::memory_ops_emit_stmatrix, &emit::memory_ops::emit_stmatrix},
      {HandlerId::ptx_addr_emit, &emit::ptx_addr::emit},
      {HandlerId::pure_cuda_ffs_u32, &emit::pure::cuda_ffs_u32},
      {HandlerId::pure_popcount, &emit::pure::popcount},
      {HandlerId::pure_prim_if_then_else, &emit::pure::prim_if_then_else},
      {HandlerId::raw_memory_emit, &emit::raw_memory::emit},
      {HandlerId::raw_memory_emit_legacy, &emit::raw_memory::emit_legacy},
      {HandlerId::sync_emit, &emit::sync::emit},
      {HandlerId::sync_emit_legacy, &emit::sync::emit_legacy},
      {HandlerId::wait_until_emit, &emit::wait_until::emit},
  };
  return bindings;
}

}  // namespace frontend::schema
