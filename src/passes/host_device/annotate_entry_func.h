// "vura.AnnotateEntryFunc": the module's entry function marked.
#ifndef TALVEX_PASSES_HOST_DEVICE_ANNOTATE_ENTRY_FUNC_H_
#define TALVEX_PASSES_HOST_DEVICE_ANNOTATE_ENTRY_FUNC_H_

#include "tvm/ir/module.h"
#include "tvm/transform/pass.h"

namespace passes::host_device {

// The module with "vura.is_entry_func" true on its entry function (see
// annotate_entry_func.cc), or the input module itself when it has none.
tvm::ir::IRModule annotate_entry_func_module(tvm::ir::IRModule module);
// The module pass "vura.AnnotateEntryFunc".
tvm::transform::Pass annotate_entry_func_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_ANNOTATE_ENTRY_FUNC_H_
