/*
 * Runs one kernel's analysis steps in a fixed order: list the body's nodes, gather reasons from
 * nodes and parameters, hash the function, extract the launch topology. The first step that fails
 * ends the run with its own failure, so the order decides which failure the caller sees.
 * Unsupported constructs take another path: they collect as text and do not stop the later steps.
 * The remaining functions answer small questions about attributes, buffers and failures.
 */
#include "frontend/analyze/frontend.h"

#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/analyze/facts.h"
#include "frontend/analyze/literals.h"
#include "frontend/analyze/parameters.h"
#include "frontend/analyze/spans.h"
#include "frontend/analyze/topology.h"
#include "frontend/analyze/util.h"
#include "frontend/ir_queries.h"
#include "frontend/quote.h"
#include "tvm/ir/host_call.h"

namespace frontend::analyze {
namespace {

// The parts of kernel analysis a plan needs that are not built yet.
constexpr std::string_view kAnalysesNotBuilt[] = {
    "memory plan",
    "Bind definitions",
    "tensor maps",
    "grid dependency",
    "tensor memory",
    "read-only proxy",
    "emitter diagnostics",
};

// The unsupported list a plan starts from: unknown kinds, then the other
// node reasons, then the parameter reasons.
Result<std::vector<std::string>> recorded_reasons(const Ctx& ctx,
                                                  const tvm::vura::stmt::PrimFunc& func,
                                                  const tvm_ffi::Array& nodes) {
  KernelFacts facts;
  // List order matters: node n is reported as "op#n", so skipping or reordering nodes would shift
  // the ids in the reasons.
  for (const tvm_ffi::AnyView node : nodes) {
    if (auto failure = facts.record_node(ctx, tvm_ffi::ObjectRef::borrow(node.object()))) {
      return std::move(*failure);
    }
  }
  // The kinds go first and the node reasons are appended, which gives the order promised above
  // whatever order the nodes raised them in.
  std::vector<std::string> unsupported = std::move(facts.unsupported_kinds);
  unsupported.insert(unsupported.end(), facts.reasons.begin(), facts.reasons.end());
  // Both parameter passes are handed the list itself, so their reasons land after those of the
  // nodes; their returned entries serve here only to pass on a failure.
  Result<BufferEntries> buffers = buffer_entries(ctx, func, unsupported);
  if (!buffers.ok()) return std::move(buffers).failure();
  Result<ScalarAndPointerEntries> scalars =
      scalar_and_pointer_entries(ctx, func->params, unsupported);
  if (!scalars.ok()) return std::move(scalars).failure();
  return unsupported;
}

}  // namespace

// Runs the analyses that exist, so that their failures surface in order,
// then refuses the kernel by name: a plan is never made up from a partial
// analysis.
Result<KernelPlan> analyze_primfunc(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func) {
  if (!func->body) return Failure::host("ValueError", "PrimFunc has no body");
  const tvm::vura::Stmt body = *func->body.value();
  Result<tvm_ffi::Array> nodes = catch_host([&] { return post_order_nodes(body); });
  if (!nodes.ok()) return std::move(nodes).failure();
  Result<std::vector<std::string>> unsupported = recorded_reasons(ctx, func, nodes.value());
  if (!unsupported.ok()) return std::move(unsupported).failure();
  std::string name = kernel_name(func);
  Result<uint64_t> hash = structural_hash(func);
  if (!hash.ok()) return std::move(hash).failure();
  Result<KernelLaunch> launch = extract_topology(ctx, body, StaticValues());
  if (!launch.ok()) return std::move(launch).failure();

  std::vector<std::string> missing(std::begin(kAnalysesNotBuilt), std::end(kAnalysesNotBuilt));
  return Failure::unsupported("kernel " + frontend::quoted(name) +
                                  " cannot be analysed: kernel analysis is not complete yet",
                              std::move(missing));
}

std::string kernel_name(const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> symbol = func->attrs->dict.get(tvm_ffi::String("global_symbol"));
  if (symbol) {
    // A symbol that is present but not a string falls through to the default name.
    if (std::optional<tvm_ffi::String> text = symbol->try_as<tvm_ffi::String>()) return text->str();
  }
  return "main";
}

Result<std::optional<std::string>> cuda_arch(const tvm::vura::stmt::PrimFunc& func) {
  std::optional<tvm_ffi::Any> arch = func->attrs->dict.get(tvm_ffi::String("vura.cuda_arch"));
  if (!arch) return std::optional<std::string>();
  std::optional<tvm_ffi::String> text = arch->try_as<tvm_ffi::String>();
  if (!text) return Failure::not_covered("vura.cuda_arch attribute is not a string");
  return std::optional<std::string>(text->str());
}

Result<uint64_t> structural_hash(const tvm::vura::stmt::PrimFunc& func) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  return catch_host([&] {
    // The cast keeps the 64 bits and only changes how they read: a host result of -1 becomes
    // 18446744073709551615.
    return static_cast<uint64_t>(tvm::ir::call_host<int64_t>(hash, func, false, false));
  });
}

bool is_supported_buffer_dtype(const Ctx& ctx, const tvm::vura::BufferVar& buffer) {
  std::string dtype = buffer_dtype(buffer);
  if (ctx.schema.is_supported_buffer_dtype_name(dtype)) return true;
  const auto& shape = buffer.ty_in_place().shape;
  // The rank is tested before shape[0] is read, so a shape without dimensions is refused without
  // indexing it. A register handle of shape [1] passes; [2] and [1, 1] do not.
  return dtype == "handle" && ctx.schema.register_scopes.contains(buffer_scope(buffer)) &&
         shape.size() == 1 && int_imm(shape[0]) == 1;
}

Failure with_node_span(Failure failure, const tvm_ffi::ObjectRef& node) {
  // A span set closer to the fault is kept, so callers further out can wrap the same failure again
  // without moving its location.
  if (auto* unmodeled = failure.get_if<Failure::Unmodeled>(); unmodeled && !unmodeled->span) {
    if (std::optional<tvm::ir::Span> span = node_span(node)) unmodeled->span = span_json(*span);
  }
  return failure;
}

}  // namespace frontend::analyze
