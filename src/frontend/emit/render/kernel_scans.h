// Kernel-wide questions that kernel analysis asks of the emitter families
// over a kernel's post-order nodes, before anything is lowered: whether the
// kernel loads through the read-only proxy, waits on a preceding grid, and
// uses tcgen05 or allocates tensor memory.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SCANS_H_
#define TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SCANS_H_

#include "ffi/array.h"
#include "frontend/analyze/kernel/ctx.h"

namespace frontend::emit {

// A call of "vura.ptx.ld_proxy_readonly" among the nodes.
analyze::Result<bool> uses_readonly_proxy(const tvm_ffi::Array& nodes);

// A decoded "vura.ptx.griddepcontrol" whose first "action" modifier is
// "wait"; a griddepcontrol whose decoding is unsupported counts as none.
analyze::Result<bool> external_grid_dependency(const analyze::Ctx& ctx, const tvm_ffi::Array& nodes);

struct TmemRequirements {
  bool uses_tcgen05 = false;
  bool allocates_tmem = false;  // "vura.ptx.tcgen05_alloc" or its exclusive form
};
analyze::Result<TmemRequirements> scan_tmem_requirements(const tvm_ffi::Array& nodes);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_KERNEL_SCANS_H_
