#include "frontend/analyze/frontend.h"

#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/analyze/spans.h"
#include "frontend/ir_queries.h"
#include "frontend/quote.h"
#include "tvm/ir/host_call.h"

namespace frontend::analyze {
namespace {

// The parts of kernel analysis a kernel needs before its plan can be made,
// none of which is built yet.
constexpr std::string_view kAnalysesNotBuilt[] = {
    "buffer and parameter bindings",
    "launch topology",
    "tensor maps",
    "tensor memory",
    "per-node recording",
    "emitter diagnostics",
};

}  // namespace

Result<KernelPlan> analyze_primfunc(const Ctx& /*ctx*/, const tvm::vura::stmt::PrimFunc& func) {
  if (!func->body) return Failure::host("ValueError", "PrimFunc has no body");
  Result<tvm_ffi::Array> nodes = catch_host([&] { return post_order_nodes(func->body.ref()); });
  if (!nodes.ok()) return std::move(nodes).failure();
  Result<uint64_t> hash = structural_hash(func);
  if (!hash.ok()) return std::move(hash).failure();

  // A kernel the analysis cannot plan is refused by name, never passed as
  // supported with made-up facts.
  std::vector<std::string> missing(std::begin(kAnalysesNotBuilt), std::end(kAnalysesNotBuilt));
  return Failure::unsupported("kernel " + frontend::quoted(kernel_name(func)) +
                                  " cannot be analysed: kernel analysis is not built yet",
                              std::move(missing));
}

std::string kernel_name(const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> symbol = func->attrs->dict.get(tvm_ffi::String("global_symbol"));
  if (symbol) {
    if (std::optional<tvm_ffi::String> text = symbol->try_as<tvm_ffi::String>()) return text->str();
  }
  return "main";
}

Result<uint64_t> structural_hash(const tvm::vura::stmt::PrimFunc& func) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  return catch_host([&] {
    return static_cast<uint64_t>(tvm::ir::call_host<int64_t>(hash, func, false, false));
  });
}

Failure with_node_span(Failure failure, const tvm_ffi::ObjectRef& node) {
  if (auto* unmodeled = failure.get_if<Failure::Unmodeled>(); unmodeled && !unmodeled->span) {
    if (std::optional<tvm::ir::Span> span = node_span(node)) unmodeled->span = span_json(*span);
  }
  return failure;
}

}  // namespace frontend::analyze
