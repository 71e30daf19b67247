// The cluster-launch-control query handler and writer. Under a guard
// predicate every read of the response and every store happens inside one
// active-mask snapshot; lanes outside it keep their coordinate bits, and
// the is-canceled predicate of those lanes is settled after the region.
#include "frontend/emit/cuda_helpers/clc.h"

#include <string>
#include <string_view>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"

namespace frontend::emit::clc {
namespace clc_detail {

// Two of the three queries are told apart by operator name; a query that is neither of these is
// handled as the single-coordinate form, whose "query" modifier names the coordinate.
constexpr std::string_view kIsCanceled = "vura.ptx.clusterlaunchcontrol_query_cancel_is_canceled";
constexpr std::string_view kFirstCtaidV4 = "vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid_v4";

// Wraps the name of an already emitted per-lane Rust variable, so that the store and conversion
// helpers can take it as a u32 operand.
RustValue varying_u32(std::string name) { return RustValue::new_(std::move(name), "u32", true); }

// Steps 2 to 5 of a query: everything inside the predicated region.
Done write_query(Emitter& e, const decode::DecodedPtx& ptx, const ClcQueryParts& parts, uint64_t site) {
  // The response is read here, after the caller has opened the region, so that the read falls
  // under the same mask as the stores.
  Result<RustValue> response = emit_as_unsigned_bits(e, parts.response, 128, ptx.op_name, "clc_response");
  if (!response.ok()) return std::move(response).failure();
  const std::string first = e.control_name("clc_first_ctaid");
  // Keeps the low 32 bits of the lane's first response word: 0x0000_0001_0000_0005 gives 5. Both
  // the canceled test and the x coordinate are derived from this one variable.
  e.emit_line("let " + first + " = WarpValue::from_fn(|lane| (" + response.value().code +
              "[lane][0] & 0xffff_ffff_u64) as u32);");
  if (ptx.op_name == kIsCanceled) {
    const std::string canceled = e.control_name("clc_is_canceled");
    // Yields 1 for any index other than u32::MAX and 0 for u32::MAX, so a first index of 0 still
    // counts as canceled.
    e.emit_line("let " + canceled + " = WarpValue::from_fn(|lane| u32::from(" + first + "[lane] != u32::MAX));");
    // Dereferences the first destination without a test; emit always fills it from "p" for this
    // operator.
    return memory_support::emit_explicit_buffer_store(e, *parts.destinations[0], varying_u32(canceled), site,
                                                      std::nullopt, std::nullopt, std::nullopt);
  }
  const bool v4 = ptx.op_name == kFirstCtaidV4;
  for (size_t i = 0; i < parts.destinations.size(); ++i) {
    // A sunk lane gets no conversion and no store, but it still takes up its position, which the
    // v4 form uses to find x.
    if (!parts.destinations[i]) continue;
    bool x = v4 && i == 0;
    // Outside the v4 form the modifier decides, not the position: "get_first_ctaid::x" stores the
    // index and any other value stores zero.
    if (!v4) {
      Result<std::string> query = ptx.modifier("query");
      if (!query.ok()) return std::move(query).failure();
      x = query.value() == "get_first_ctaid::x";
    }
    std::string value = first;
    if (!x) {
      value = e.control_name("clc_zero_coordinate");
      e.emit_line("let " + value + " = WarpValue::splat(0_u32);");
    }
    const tvm::ir::Expr& destination = *parts.destinations[i];
    Result<std::string> dtype = analyze::dtype_of(destination);
    if (!dtype.ok()) return std::move(dtype).failure();
    // The value is a 32-bit pattern, and the destination may be declared with another dtype, so it
    // is converted before the store.
    Result<RustValue> converted =
        emit_from_unsigned_bits(e, varying_u32(value), dtype.value(), 32, ptx.op_name, "clc_coordinate");
    if (!converted.ok()) return std::move(converted).failure();
    if (Done ok = memory_support::emit_explicit_buffer_store(e, destination, std::move(converted).value(), site,
                                                             std::nullopt, std::nullopt, std::nullopt);
        !ok.ok()) {
      return ok;
    }
  }
  return done();
}

}  // namespace clc_detail

// The order is fixed: open the region, write, close it, and only then settle the predicate lanes
// that the mask left out.
Done emit_ptx_clc_query(Emitter& e, const decode::DecodedPtx& ptx, const ClcQueryParts& parts, uint64_t site) {
  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, parts.predicate, "clc_query", "CLC query predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  // Copied out because closing the region consumes it, while the final step still needs the mask's
  // name.
  const std::string mask = region.value().mask;
  Done written = clc_detail::write_query(e, ptx, parts, site);
  // Closed before the write result is looked at, so the emitted block is ended on the failure path
  // too.
  memory_support::close_predicated_region(e, std::move(region).value());
  if (!written.ok()) return written;
  // The coordinate queries end here, leaving the destinations of masked-out lanes untouched.
  if (ptx.op_name != clc_detail::kIsCanceled) return done();
  Result<std::string> dtype = analyze::dtype_of(*parts.destinations[0]);
  if (!dtype.ok()) return std::move(dtype).failure();
  return memory_support::finish_predicated_destinations(e, parts.predicate, ptx.preserve_dst, parts.destinations,
                                                        dtype.value(), mask, site, true);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  const decode::DecodedPtx& ptx = *call.ptx;
  if (Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, true);
      !registers.ok()) {
    return std::move(registers).failure();
  }
  // The outcome is held back until the destinations have been read, so when both are bad the
  // destination failure is the one reported.
  Result<tvm::ir::Expr> response = ptx.scalar_operand("response");
  std::vector<std::optional<tvm::ir::Expr>> destinations;
  if (ptx.op_name == clc_detail::kIsCanceled) {
    Result<tvm::ir::Expr> p = ptx.scalar_operand("p");
    if (!p.ok()) return std::move(p).failure();
    destinations.push_back(std::move(p).value());
  } else {
    Result<std::span<const decode::Lane>> d = ptx.operand("d");
    if (!d.ok()) return std::move(d).failure();
    destinations.assign(d.value().begin(), d.value().end());
    // At least four lanes are needed and the fourth must be absent. The size test comes first, so
    // index 3 is read only when it exists.
    if (ptx.op_name == clc_detail::kFirstCtaidV4 && (destinations.size() < 4 || destinations[3])) {
      return Failure::unsupported(call.op_name + " requires v4 with its unspecified fourth result sunk");
    }
  }
  if (!response.ok()) return std::move(response).failure();
  const ClcQueryParts parts{std::move(destinations), std::move(response).value(), ptx.predicate};
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  if (Done ok = emit_ptx_clc_query(e, ptx, parts, static_cast<uint64_t>(site.value())); !ok.ok()) {
    return std::move(ok).failure();
  }
  // An empty optional tells the caller that the call is a statement and leaves no value.
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::clc
