/*
 * Searches the operands of a kernel's asynchronous tile calls for a call the engine has no way to
 * evaluate. fixed_trace_has_unknown_call first gathers host objects from all copy_async and
 * gemm_async calls into one list, then walks the nodes of each object and puts every Call node to
 * is_known_call. That test tries buffer projections, then the caller's known calls, then a table
 * that pairs op names with signature checks. The first unknown call ends the search with true, and
 * a failure at any step is passed up instead of an answer.
 */
#include "frontend/analyze/tile_forms/fixed_trace.h"

#include <string_view>

#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/ir_queries.h"
#include "tvm/ir/call.h"

namespace frontend::analyze::tile_forms {
namespace {

using SignatureCheck = Result<emit::pure::CallSignature> (*)(const Ctx&, const tvm::ir::Expr&);

// Adapts a check that needs no context to the SignatureCheck pointer type, so that it can stand in
// the table.
Result<emit::pure::CallSignature> shared_address(const Ctx&, const tvm::ir::Expr& call) {
  return emit::pure::shared_address_signature(call);
}

// The pure address forms the engine evaluates itself once their signature
// is accepted.
struct PureAddressRow {
  std::string_view op;
  SignatureCheck check;
};
// Names are matched exactly and the first matching row decides, so each op needs just one row.
constexpr PureAddressRow kPureAddressForms[] = {
    {"vura.address_of", &emit::pure::address_of_signature},
    {"vura.reinterpret", &emit::pure::reinterpret_signature},
    {"vura.cuda.smem_addr_from_uint64", &shared_address},
    {"vura.cuda.sm100_2sm_leader_smem_addr", &shared_address},
};

// Values under other copy_async attributes are not scanned; an attribute that can hold a host
// expression has to be listed here to be seen.
constexpr std::string_view kCopyAsyncDynamicKeys[] = {"mbar", "cta_mask", "remote_cta_id"};

// The object a host value holds, when it holds one.
Result<std::optional<tvm_ffi::ObjectRef>> held_object(const tvm_ffi::Any& value) {
  Result<parse::AnyValue> reduced = parse::any_value(value);
  if (!reduced.ok()) return std::move(reduced).failure();
  const tvm_ffi::ObjectRef* object = reduced.value().object();
  // An empty optional means the value reduced to something other than an object, which is no
  // error. The reference is copied, so the result does not point into the local `reduced`.
  return object ? std::optional<tvm_ffi::ObjectRef>(*object) : std::nullopt;
}

std::optional<Failure> collect_copy_async(const ParsedTileCall& call, std::vector<tvm_ffi::ObjectRef>& out) {
  for (std::string_view key : kCopyAsyncDynamicKeys) {
    const TileAttr* attr = call.attribute(key);
    // Both an absent attribute and one stored as another alternative than a host value end up null
    // and are skipped.
    const tvm_ffi::Any* value = attr ? std::get_if<tvm_ffi::Any>(attr) : nullptr;
    if (!value) continue;
    Result<std::optional<tvm_ffi::ObjectRef>> object = held_object(*value);
    if (!object.ok()) return std::move(object).failure();
    // Tests whether an object is present; the Result itself was checked one line earlier.
    if (object.value()) out.push_back(*std::move(object.value()));
  }
  return std::nullopt;
}

void collect_mins(const TileRegion& region, std::vector<tvm_ffi::ObjectRef>& out) {
  out.insert(out.end(), region.mins.begin(), region.mins.end());
}

std::optional<Failure> collect_gemm_async(const ParsedTileCall& call, std::vector<tvm_ffi::ObjectRef>& out) {
  // The destination is kept apart from `operands`, so its minimums have to be added separately.
  collect_mins(call.destination, out);
  for (const TileOperand& operand : call.operands) {
    if (const TileRegion* region = std::get_if<TileRegion>(&operand)) {
      collect_mins(*region, out);
      continue;
    }
    // The region case has already continued, so this must be a TileScalar; a further alternative
    // in the variant would make std::get throw.
    Result<std::optional<tvm_ffi::ObjectRef>> object = held_object(std::get<TileScalar>(operand).value);
    if (!object.ok()) return std::move(object).failure();
    // Objects that are not expressions are dropped here, a filter collect_copy_async does not
    // apply.
    if (object.value() && tvm::ir::is_kind(object.value()->type_index(), tvm::ir::Kind::Expr)) {
      out.push_back(*std::move(object.value()));
    }
  }
  return std::nullopt;
}

Result<bool> is_known_call(const Ctx& ctx, const OpIds& known_calls, const tvm_ffi::ObjectRef& node) {
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(node);
  if (!projected.ok()) return std::move(projected).failure();
  if (projected.value()) return true;
  if (known_calls.contains(node)) return true;
  Result<std::optional<std::string>> op = call_op_name(node);
  if (!op.ok()) return std::move(op).failure();
  // A call without an op name cannot match a table row, so it counts as unknown.
  if (!op.value()) return false;
  for (const PureAddressRow& row : kPureAddressForms) {
    if (row.op != *op.value()) continue;
    // The unchecked conversion relies on the caller passing only nodes whose type is Call. Only
    // the verdict is used; the signature is discarded.
    Result<emit::pure::CallSignature> signature = row.check(ctx, tvm::ir::Expr::unchecked(node));
    if (signature.ok()) return true;
    if (signature.failure().get_if<Failure::Unsupported>()) return false;
    return std::move(signature).failure();
  }
  return false;
}

}  // namespace

Result<bool> fixed_trace_has_unknown_call(const Ctx& ctx, const OpIds& known_calls,
                                          const TileCalls& tile_calls) {
  std::vector<tvm_ffi::ObjectRef> operands;
  // Collection finishes for all tile calls before any node is examined, so a failure here wins
  // over an unknown call in an earlier tile call. Other kinds add nothing, and with no operands
  // the answer is false.
  for (const auto& [op_id, call] : tile_calls) {
    std::optional<Failure> failed;
    if (call.kind == TileOpKind::kCopyAsync) failed = collect_copy_async(call, operands);
    if (call.kind == TileOpKind::kGemmAsync) failed = collect_gemm_async(call, operands);
    if (failed) return *std::move(failed);
  }
  const int32_t call_index = tvm::ir::type_index(tvm::ir::Kind::Call);
  for (const tvm_ffi::ObjectRef& operand : operands) {
    Result<tvm_ffi::Array> nodes = catch_host([&] { return post_order_nodes(operand); });
    if (!nodes.ok()) return std::move(nodes).failure();
    for (const tvm_ffi::AnyView item : nodes.value()) {
      tvm_ffi::ObjectRef node = item.as<tvm_ffi::ObjectRef>();
      if (node.type_index() != call_index) continue;
      Result<bool> known = is_known_call(ctx, known_calls, node);
      if (!known.ok()) return std::move(known).failure();
      // Stops at the first unknown call, so later operands are not walked and their errors do not
      // surface.
      if (!known.value()) return true;
    }
  }
  return false;
}

}  // namespace frontend::analyze::tile_forms
