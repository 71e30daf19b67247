// Reviewed CUDA helper calls ("vura.cuda.func_call"): what kernel analysis
// asks of them before any is lowered.
#ifndef TALVEX_FRONTEND_EMIT_CUDA_HELPER_H_
#define TALVEX_FRONTEND_EMIT_CUDA_HELPER_H_

#include <cstddef>
#include <string_view>

#include "ffi/array.h"
#include "frontend/analyze/failure.h"
#include "frontend/emit/value.h"

namespace frontend::emit::cuda_helper {

// Whether one of the kernel's helper calls acquires, releases or rewrites a
// tensor map, which needs the raw tensor-map registry. A helper is told by
// its name, operand and result dtypes and a static source body; a call that
// does not fit its helper's form counts as none (its lowering reports it).
analyze::Result<bool> requires_tensor_map_registry(const tvm_ffi::Array& nodes);

// A reviewed helper that is written as arithmetic per lane rather than as
// an engine call.
struct QuantizedHelper {
  std::string_view name;
  size_t arity;
  AtomTemplate atom;
};
// The helper of that name; none for any other helper.
const QuantizedHelper* quantized_helper(std::string_view name);

}  // namespace frontend::emit::cuda_helper

#endif  // TALVEX_FRONTEND_EMIT_CUDA_HELPER_H_
