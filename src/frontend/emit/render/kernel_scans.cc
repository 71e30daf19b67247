/*
 * Answers kernel-wide questions by comparing canonical call names over a flat node list. Each
 * query runs its own pass through `any_call`, which skips nodes that are no operator call, hands
 * the others to a visitor and stops at the first true answer or failure. The tensor-memory scan
 * instead keeps answering false, so it sees the whole list and gathers its flags through a
 * captured reference.
 */
#include "frontend/emit/render/kernel_scans.h"

#include <optional>
#include <string>
#include <string_view>

#include "frontend/decode/decoded.h"
#include "tvm/ir/node.h"

namespace frontend::emit {
namespace {

using analyze::Failure;
using analyze::Result;

constexpr std::string_view kTcgen05Helpers[] = {
    "vura.cuda.tcgen05_encode_instr_descriptor",
    "vura.cuda.tcgen05_encode_instr_descriptor_block_scaled",
    "vura.cuda.tcgen05_encode_matrix_descriptor",
};
constexpr std::string_view kTmemAllocations[] = {
    "vura.ptx.tcgen05_alloc",
    "vura.ptx.tcgen05_alloc_exclusive",
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Calls `visit` with each node and its canonical call name (none for a node
// that is no call of an operator) until it answers true.
template <class Visit>
Result<bool> any_call(const tvm_ffi::Array& nodes, Visit&& visit) {
  for (const tvm_ffi::AnyView node : nodes) {
    if (!tvm::ir::is_kind(node.type_index(), tvm::ir::Kind::Call)) continue;  // names no operator
    tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    Result<std::optional<std::string>> name = decode::call_name(object);
    // A call whose name cannot be decoded ends the scan with that failure instead of counting as
    // no match.
    if (!name.ok()) return std::move(name).failure();
    if (!name.value()) continue;
    Result<bool> found = visit(object, *name.value());
    if (!found.ok() || found.value()) return found;
  }
  return false;
}

}  // namespace

Result<bool> uses_readonly_proxy(const tvm_ffi::Array& nodes) {
  return any_call(nodes, [](const tvm_ffi::ObjectRef&, const std::string& name) -> Result<bool> {
    return name == "vura.ptx.ld_proxy_readonly";
  });
}

Result<bool> external_grid_dependency(const analyze::Ctx& ctx, const tvm_ffi::Array& nodes) {
  return any_call(nodes, [&](const tvm_ffi::ObjectRef& call, const std::string& name) -> Result<bool> {
    if (name != "vura.ptx.griddepcontrol") return false;
    Result<decode::DecodedPtx> ptx = ctx.ptx_cache.ptx_decoded(call);
    if (!ptx.ok()) {
      // Only an unsupported decoding is passed over, so a later griddepcontrol can still answer
      // true; other failures end the scan.
      if (ptx.failure().get_if<Failure::Unsupported>()) return false;
      return std::move(ptx).failure();
    }
    return ptx.value().modifier_or_empty("action") == "wait";
  });
}

Result<TmemRequirements> scan_tmem_requirements(const tvm_ffi::Array& nodes) {
  TmemRequirements found;
  Result<bool> scanned =
      any_call(nodes, [&](const tvm_ffi::ObjectRef&, const std::string& name) -> Result<bool> {
        // The prefix also matches both allocation operators, so an allocation sets both flags. The
        // helpers sit under "vura.cuda." and need the list.
        if (name.starts_with("vura.ptx.tcgen05_") || listed(kTcgen05Helpers, name)) {
          found.uses_tcgen05 = true;
        }
        if (listed(kTmemAllocations, name)) found.allocates_tmem = true;
        return false;
      });
  if (!scanned.ok()) return std::move(scanned).failure();
  return found;
}

}  // namespace frontend::emit
