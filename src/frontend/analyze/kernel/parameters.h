// Kernel parameter entries: the kernel facts' description of every buffer,
// scalar and pointer parameter, and the specs the emitter builds its
// parameter codes from. A parameter the engine cannot take becomes a
// "buffer:", "scalar:" or "pointer:" reason in the kernel's unsupported
// list; it never fails the analysis.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_PARAMETERS_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_PARAMETERS_H_

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/array.h"
#include "frontend/analyze/kernel/ctx.h"
#include "tvm/ir/var.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

struct ParameterSpec {
  std::string name;
  std::string dtype;       // of the scalar, or of the pointer's element
  size_t parameter_index;  // among all parameters, buffers included
};

struct BufferEntries {
  // {"dtype", "elem_offset", "layout", "name", "parameter", "scope", "shape"}
  nlohmann::json entries = nlohmann::json::array();
  std::vector<std::string> names;  // in parameter order
};

struct ScalarAndPointerEntries {
  nlohmann::json scalars = nlohmann::json::array();   // {"dtype", "name", "parameter_index"}
  nlohmann::json pointers = nlohmann::json::array();  // ... and "storage_scope"
  std::vector<ParameterSpec> scalar_params;
  std::vector<ParameterSpec> pointer_params;
};

// The buffer parameters, with shapes, offset and layout as the host prints
// them; reasons are appended to `unsupported`.
Result<BufferEntries> buffer_entries(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                     std::vector<std::string>& unsupported);
// The scalar parameters and the pointers to a primitive element other than
// "handle" (opaque pointers get no entry); reasons are appended to
// `unsupported`. NotCovered "scalar parameter without a primitive type"
// for a parameter of any other type.
Result<ScalarAndPointerEntries> scalar_and_pointer_entries(
    const Ctx& ctx, const tvm_ffi::TypedArray<tvm::ir::Var>& parameters,
    std::vector<std::string>& unsupported);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_PARAMETERS_H_
