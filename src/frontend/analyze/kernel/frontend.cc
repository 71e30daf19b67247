// The small queries of a kernel function that analysis and emission share:
// its name, target architecture and structural hash, which buffer dtypes the
// engine takes, and the span a failure about a node carries.
#include "frontend/analyze/kernel/frontend.h"

#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/spans.h"
#include "frontend/analyze/base/util.h"
#include "tvm/ir/host_call.h"

namespace frontend::analyze {

std::string kernel_name(const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> symbol = func->attrs->dict.get(tvm_ffi::String("global_symbol"));
  // An absent attribute and one of another type both fall through to "main", so this query cannot
  // fail, whereas cuda_arch reports the wrong type.
  if (symbol) {
    if (std::optional<tvm_ffi::String> text = symbol->try_as<tvm_ffi::String>()) return text->str();
  }
  return "main";
}

Result<std::optional<std::string>> cuda_arch(const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> arch = func->attrs->dict.get(tvm_ffi::String("vura.cuda_arch"));
  // Absence is a success holding an empty optional; callers must test the Result first, then the
  // optional.
  if (!arch) return std::optional<std::string>();
  std::optional<tvm_ffi::String> text = arch->try_as<tvm_ffi::String>();
  if (!text) return Failure::not_covered("vura.cuda_arch attribute is not a string");
  return std::optional<std::string>(text->str());
}

Result<uint64_t> structural_hash(const tvm::vura::stmt::PrimFunc& func) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  return catch_host([&] {
    // The cast keeps the 64 bits: a host result of -1 becomes 18446744073709551615, which the
    // kernel facts then hold as decimal text.
    return static_cast<uint64_t>(tvm::ir::call_host<int64_t>(hash, func, false, false));
  });
}

bool is_supported_buffer_dtype(const Ctx& ctx, const tvm::vura::BufferVar& buffer) {
  std::string dtype = buffer_dtype(buffer);
  if (ctx.schema.is_supported_buffer_dtype_name(dtype)) return true;
  const auto& shape = buffer.ty_in_place().shape;
  // The size test must precede shape[0], which a buffer with no dimensions does not have. A
  // register handle of shape [2] is refused.
  return dtype == "handle" && ctx.schema.register_scopes.contains(buffer_scope(buffer)) &&
         shape.size() == 1 && int_imm(shape[0]) == 1;
}

Failure with_node_span(Failure failure, const tvm_ffi::ObjectRef& node) {
  // The pointer reaches into the by-value failure, so the span written here is in the returned
  // one. A span already set stays, so a later call with an outer node does not move it.
  if (auto* unmodeled = failure.get_if<Failure::Unmodeled>(); unmodeled && !unmodeled->span) {
    if (std::optional<tvm::ir::Span> span = node_span(node)) unmodeled->span = span_json(*span);
  }
  return failure;
}

}  // namespace frontend::analyze
