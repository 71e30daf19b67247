/*
 * Lowers createpolicy in two stages. policy_parts checks the destination, the kind and the operand
 * dtypes without emitting anything; emit_ptx_cache_policy then writes the engine call, the store
 * of its token and the destination's finishing step. The CachePolicyParts passed between them hold
 * a slice of the static operand table, so the operands that were checked are the ones emitted, in
 * the same order. Call and store are written by a callback inside the predicated region, and the
 * mask that region returns is needed to finish the destination.
 */
#include "frontend/emit/ptx/ptx_cache_policy.h"

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_cache_policy {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;

// Each kind passes a contiguous slice of these rows.
constexpr OperandRow kOperands[] = {
    {"access_property", "uint64"}, {"fraction", "float32"}, {"primary_size", "uint32"}, {"total_size", "uint32"},
};

// "cvt" has no row on purpose of the lookup in policy_body, which falls back to PolicyConvert when
// the kind is not found here.
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"fractional", "PolicyFraction"}, {"range", "PolicyRange"},
};

// The span points into static storage, so it can be kept in CachePolicyParts after this returns.
// The slices are positional: "range" is rows 2 and 3, so inserting or reordering a row changes
// what each kind passes.
Result<std::span<const OperandRow>> kind_operands(const DecodedPtx& ptx, const std::string& kind) {
  const std::span<const OperandRow> rows = kOperands;
  if (kind == "cvt") return rows.subspan(0, 1);
  // Without a fraction the slice is empty rather than a failure; policy_body then supplies the
  // value itself.
  if (kind == "fractional") return rows.subspan(1, ptx.has_operand("fraction") ? 1 : 0);
  if (kind == "range") return rows.subspan(2, 2);
  return Failure::host("ValueError", frontend::quoted(kind));
}

Result<CachePolicyParts> policy_parts(const DecodedPtx& ptx) {
  Result<Expr> destination = ptx.scalar_operand("cache_policy");
  if (!destination.ok()) return std::move(destination).failure();
  Result<std::string> dtype = analyze::dtype_of(destination.value());
  // A failed dtype lookup is not passed on; it gets the same message as a wrong kind or dtype. The
  // ok() test must stay ahead of value().
  if (!analyze::is_object_of(destination.value(), tvm::ir::Kind::TensorLoad) || !dtype.ok() || dtype.value() != "uint64") {
    return Failure::unsupported(ptx.op_name + " requires a uint64 destination lvalue");
  }
  Result<std::string> kind = ptx.modifier("kind");
  if (!kind.ok()) return std::move(kind).failure();
  Result<std::span<const OperandRow>> operands = kind_operands(ptx, kind.value());
  if (!operands.ok()) return std::move(operands).failure();
  // The match is exact and nothing is coerced: an int32 "primary_size" is refused, not converted
  // to uint32.
  for (const auto& [name, expected] : operands.value()) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    Result<std::string> operand_dtype = analyze::dtype_of(operand.value());
    if (!operand_dtype.ok()) return std::move(operand_dtype).failure();
    if (operand_dtype.value() != expected) {
      return Failure::unsupported(ptx.op_name + "." + std::string(name) + " must be " + std::string(expected));
    }
  }
  return CachePolicyParts{std::move(kind).value(), std::move(destination).value(), operands.value()};
}

Done policy_body(Emitter& e, const DecodedPtx& ptx, const CachePolicyParts& parts, uint64_t site) {
  std::vector<std::string> arguments;
  // The address is not in the operand table, so it is lowered separately, and first: the tuple
  // below is (address, primary_size, total_size).
  if (parts.kind == "range") {
    Result<Expr> address = ptx.scalar_operand("addr");
    if (!address.ok()) return std::move(address).failure();
    Result<RustValue> pointer =
        memory_support::emit_address_pointer(e, address.value(), "global", std::nullopt, "ctx.active_mask()");
    if (!pointer.ok()) return std::move(pointer).failure();
    arguments.push_back(abi::address("v2::Global", abi::cloned(pointer.value().code), std::nullopt));
  }
  for (const auto& [name, dtype] : parts.operands) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    Result<RustValue> value = e.emit_expr(operand.value());
    if (!value.ok()) return std::move(value).failure();
    arguments.push_back(abi::register_value(e.as_warp_value(std::move(value).value()).code));
  }
  // A fractional policy without a fraction covers everything.
  if (parts.kind == "fractional" && parts.operands.empty()) arguments.push_back(abi::splat("1.0_f32"));
  const std::string name = e.control_name("cache_policy_result");
  // There is at least one argument for each kind: the one row of "cvt", the fraction or its 1.0
  // substitute, or the address of "range".
  std::string argument = arguments.front();
  // lane_call is given a single argument here, so the three values of "range" are packed into one
  // tuple.
  if (parts.kind == "range") {
    argument = "(";
    for (size_t i = 0; i < arguments.size(); ++i) argument += (i > 0 ? ", " : "") + arguments[i];
    argument += ")";
  }
  const std::string marker(register_call::table_marker(kMarkers, parts.kind).value_or("PolicyConvert"));
  e.emit_line("let " + name + " = " +
              abi::lane_call("reg::createpolicy", abi::site(site), {argument}, register_call::marker(marker)) +
              ";");
  return memory_support::emit_explicit_buffer_store(e, parts.destination,
                                                    RustValue::new_("v2_register_out(" + name + ")", "u64", true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, &policy_parts, &emit_ptx_cache_policy);
}

Done emit_ptx_cache_policy(Emitter& e, const DecodedPtx& ptx, const CachePolicyParts& parts, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "cache_policy", "createpolicy predicate must be bool or integer",
      [&] { return policy_body(e, ptx, parts, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, parts.destination, mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_cache_policy
