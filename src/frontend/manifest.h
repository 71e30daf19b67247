// The module manifest: the JSON document {"kernels": [kernel facts...]} the
// front end gives the host about the kernels of one call, with each kernel's
// post-order node list and the host ABI contract of the same document.
#ifndef TALVEX_FRONTEND_MANIFEST_H_
#define TALVEX_FRONTEND_MANIFEST_H_

#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/host_abi.h"
#include "tvm/vura/prim_func.h"

namespace frontend {

struct ModuleManifest {
  tvm_ffi::String text;       // compact, keys sorted
  tvm_ffi::Array node_lists;  // one Array of nodes per kernel, in kernel order
  host_abi::ContractOutcome contract;
};

// Never fails: a contract that cannot be built comes back as its message.
ModuleManifest module_manifest(std::vector<analyze::KernelPlan> plans);

// The manifest's text and contract, written from the facts and source maps
// taken out of `plans` (which keep what rendering reads): `module_manifest`
// in two steps, so that the source maps are released before rendering. The
// source maps' text becomes the manifest's without being held twice.
struct ManifestText {
  tvm_ffi::String text;
  host_abi::ContractOutcome contract;
};
ManifestText take_manifest_text(std::vector<analyze::KernelPlan>& plans);
// One Array of nodes per kernel, in kernel order.
tvm_ffi::Array node_lists(std::vector<analyze::KernelPlan> plans);

// The parameters that are buffer variables (an "ir.Var" whose `ty` is
// exactly a "vura.BufferType"), in parameter order.
tvm_ffi::Array buffer_parameters(const tvm::vura::stmt::PrimFunc& func);

}  // namespace frontend

#endif  // TALVEX_FRONTEND_MANIFEST_H_
