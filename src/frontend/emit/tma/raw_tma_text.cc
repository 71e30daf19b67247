// The frame and small text builders every TMA statement shares: the
// predicated region, engine call lines, pointer bindings, lane integers and
// coordinate lists, and the lookups of reduction markers and map operands.
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/sync/sync.h"
#include "frontend/emit/tma/raw_tma_statement.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;


// Keys are matched exactly and case-sensitively by `reduction_marker`, in table order. A reduction
// outside these eight has no marker, so a new one needs a row here before a statement can name it.
constexpr std::pair<std::string_view, std::string_view> kReductionMarkers[] = {
    {"add", "v2::async_copy::variant::ReduceAdd"}, {"min", "v2::async_copy::variant::ReduceMin"},
    {"max", "v2::async_copy::variant::ReduceMax"}, {"inc", "v2::async_copy::variant::ReduceInc"},
    {"dec", "v2::async_copy::variant::ReduceDec"}, {"and", "v2::async_copy::variant::ReduceAnd"},
    {"or", "v2::async_copy::variant::ReduceOr"},   {"xor", "v2::async_copy::variant::ReduceXor"},
};

}  // namespace

// The two strings are joined without a separator, so `detail` has to bring its own leading space,
// as in " predicate must lower to bool or integer".
Failure op_failure(const DecodedPtx& ptx, const std::string& detail) { return Failure::unsupported(ptx.op_name + detail); }

bool among(std::span<const std::string_view> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A region opened successfully has to reach `close_region` once. `in_region` does that pairing; a
// direct caller must do it on its failure paths too.
Result<ms::PredicatedRegion> open_region(Emitter& e, const DecodedPtx& ptx, std::string_view name) {
  return ms::open_shadow_predicated_region(e, ptx.predicate, name,
                                           ptx.op_name + " predicate must lower to bool or integer");
}

void close_region(Emitter& e, ms::PredicatedRegion region) { ms::close_predicated_region(e, std::move(region)); }

// When opening fails, `body` never runs and there is nothing to close. Otherwise the result of
// `body`, failure included, is held until the region is closed and then returned, so a body may
// return early from any depth.
Done in_region(Emitter& e, const DecodedPtx& ptx, std::string_view name, const RegionBody& body) {
  Result<ms::PredicatedRegion> region = open_region(e, ptx, name);
  if (!region.ok()) return std::move(region).failure();
  // Taken after the region is open, so it is the depth of the region's own contents and not of the
  // code around it.
  const unsigned indent = e.indent;
  Done result = body(region.value());
  // A body that returned early from a nested block may leave a deeper indent. The closing text is
  // written relative to the region's depth, so the depth is put back first.
  e.indent = indent;
  close_region(e, std::move(region).value());
  return result;
}

// Builds the call as an expression without a semicolon, so it can be embedded in a larger line;
// `emit_raw_tma_stateful` is the form that ends it as a statement. `site` is cast to unsigned and
// must not be negative: -1 would turn into 18446744073709551615.
std::string stateful(std::string_view engine, int64_t site, std::string_view operand,
                     std::optional<std::string_view> generic, std::optional<std::string_view> context) {
  return abi::warp_call(engine, abi::site(static_cast<uint64_t>(site)), {std::string(operand)}, generic, context, false,
                        true);
}

void emit_raw_tma_stateful(Emitter& e, std::string_view engine, int64_t site, std::string_view operand,
                           std::optional<std::string_view> generic, std::optional<std::string_view> context) {
  e.emit_line(stateful(engine, site, operand, generic, context) + ";");
}

std::string bind_pointer(Emitter& e, std::string_view prefix, std::string_view code) {
  std::string name = e.control_name(prefix);
  // The parentheses make `.clone()` apply to the whole of `code`. Without them, in a text like `a
  // + b` it would bind to `b` alone.
  e.emit_line("let " + name + " = (" + std::string(code) + ").clone();");
  return name;
}

// A uint32 operand is lowered as a raw shared address under the active mask; every other dtype
// goes through `shared_pointer`, whose message names the op. The result is then bound to a local,
// so the returned value is just that name and can be repeated without evaluating the lowered code
// again. It is usable only in the scope where the binding line was emitted.
Result<RustValue> raw_tma_shared_data_pointer(Emitter& e, const DecodedPtx& ptx, const Expr& pointer) {
  Result<std::string> dtype = analyze::dtype_of(pointer);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<RustValue> lowered = dtype.value() == "uint32"
                                  ? emit_raw_shared_pointer(e, pointer, std::nullopt, kActiveMask)
                                  : ms::shared_pointer(e, pointer, ptx.op_name + " shared pointer");
  if (!lowered.ok()) return lowered;
  std::string name = bind_pointer(e, "raw_tma_shared_pointer", lowered.value().code);
  return RustValue::new_(std::move(name), "PhysicalPtr", lowered.value().varying);
}

// The value is converted to i64 before it is made a warp value, so the register text returned
// holds 64-bit integers whatever integer type the expression had. The first step that fails ends
// the chain.
Result<std::string> raw_tma_lane_i64(Emitter& e, const Expr& expr) {
  Result<RustValue> lowered = e.emit_expr(expr);
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> index = e.as_i64(std::move(lowered).value());
  if (!index.ok()) return std::move(index).failure();
  return abi::register_value(e.as_warp_value(std::move(index).value()).code);
}

// Coordinates keep their order: three of them give "[a, b, c]" and an empty list gives "[]". The
// first failing coordinate is returned as the failure and the partial text is dropped.
Result<std::string> raw_tma_coordinate_code(Emitter& e, std::span<const Expr> coordinates) {
  std::string code = "[";
  for (size_t i = 0; i < coordinates.size(); ++i) {
    Result<std::string> lane = raw_tma_lane_i64(e, coordinates[i]);
    if (!lane.ok()) return lane;
    code += (i == 0 ? "" : ", ") + lane.value();
  }
  return code + "]";
}

std::string shared_address(const RustValue& pointer) { return sync::shared_address(pointer.code); }

std::string global_address(std::string_view pointer_code) {
  return abi::address("v2::Global", abi::cloned(pointer_code), std::nullopt);
}

Result<RustValue> raw_tma_global_pointer(Emitter& e, const Expr& address) {
  Result<RustValue> lowered = e.emit_expr(address);
  // A failed lowering and a value that is already a `PhysicalPtr` both leave here unchanged. The
  // `ok()` test must come first, since `value()` is only meaningful on success. What remains is an
  // address value, converted under the active mask.
  if (!lowered.ok() || lowered.value().rust_type == "PhysicalPtr") return lowered;
  return emit_raw_address_pointer(e, std::move(lowered).value(), kActiveMask, "physical_ptr_from_generic_addresses_u64");
}

std::optional<std::string_view> reduction_marker(std::string_view redop) {
  for (const auto& [op, marker] : kReductionMarkers) {
    if (op == redop) return marker;
  }
  return std::nullopt;
}

// The op name is compared whole, so a longer name that merely starts with "vura.ptx.prefetch"
// reads "tmap".
Result<Expr> tensor_map_expression(const DecodedPtx& ptx) {
  return ptx.scalar_operand(ptx.op_name == "vura.ptx.prefetch" ? "addr" : "tmap");
}

Done require_physical_pointer(const RustValue& value, std::string_view message) {
  if (value.rust_type != "PhysicalPtr") return Failure::unsupported(std::string(message));
  return done();
}

}  // namespace frontend::emit::raw_tma
