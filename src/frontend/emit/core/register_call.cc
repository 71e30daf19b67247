// The register-ABI writer: operand validation of decoded PTX calls, the
// variant markers, and the one form of a "reg::" engine call and its result.
#include "frontend/emit/core/register_call.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/quote.h"

namespace frontend::emit::register_call {
namespace {

// Takes its argument by value, so the caller's list keeps its order; take_operand depends on that
// for its per-lane dtypes.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Temporaries named after an operation: dots are not valid in generated
// names, whether the name comes from a register function or a pure call.
std::string name_part(std::string_view op) {
  std::string name(op);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// One register argument, or a tuple of several.
std::string register_arguments(std::span<const RustValue> operands) {
  // A single operand is passed bare, without a tuple around it.
  if (operands.size() == 1) return abi::register_value(operands[0].code);
  std::string text = "(";
  for (size_t i = 0; i < operands.size(); ++i) text += (i > 0 ? ", " : "") + abi::register_value(operands[i].code);
  return text + ")";
}

std::vector<std::string> rust_types(std::span<const RustValue> values) {
  std::vector<std::string> types;
  for (const RustValue& value : values) types.push_back(value.rust_type);
  return types;
}

// Checks one register operand and appends its lanes.
std::optional<Failure> take_operand(const decode::DecodedPtx& ptx, const decode::PtxOperand& operand,
                                    bool allow_sinks, RegisterOperands& out) {
  const std::string subject = ptx.op_name + "." + operand.name;
  if (static_cast<int64_t>(operand.values.size()) != operand.lanes) {
    return Failure::unsupported(subject + " expects " + std::to_string(operand.lanes) + " register lanes, got " +
                                std::to_string(operand.values.size()));
  }
  // Holds entries for present lanes only, so its positions differ from lane numbers once a sink
  // has been skipped.
  std::vector<std::string> dtypes;
  for (const decode::Lane& lane : operand.values) {
    if (!lane) continue;
    Result<std::string> dtype = analyze::dtype_of(*lane);
    if (!dtype.ok()) return std::move(dtype).failure();
    dtypes.push_back(std::move(dtype).value());
  }
  // An operand made up of sinks alone gives an empty list and passes this test.
  std::vector<std::string> carriers = sorted_unique(dtypes);
  if (carriers.size() > 1) {
    return Failure::unsupported(subject + " must use one homogeneous register carrier dtype, got " +
                                quoted_list(carriers));
  }
  const bool writes = operand.rw == "w" || operand.rw == "rw";
  const bool reads = operand.rw == "r" || operand.rw == "rw";
  // The wider choice is for predicates that are only read; a predicate that is written must match
  // the operand's own dtypes.
  const std::vector<std::string> accepted = operand.operand_type == "pred" && operand.rw == "r"
                                                ? std::vector<std::string>{"bool", "int32", "uint32"}
                                                : sorted_unique(operand.dtypes);
  // Counts present lanes to index `dtypes`: for lanes a, sink, b, the dtype of b is at index 1,
  // although b is lane 2.
  size_t present = 0;
  for (const decode::Lane& lane : operand.values) {
    if (!lane) {
      // A skipped sink adds nothing to either list, so the destinations can be fewer than the
      // operand's lanes.
      if (allow_sinks && writes) continue;
      return Failure::unsupported(subject + " uses an unmodeled sink lane");
    }
    const std::string& dtype = dtypes[present++];
    if (std::find(accepted.begin(), accepted.end(), dtype) == accepted.end()) {
      return Failure::unsupported(subject + " expects one of " + quoted_list(accepted) + ", got " + dtype);
    }
    if (!writes && !reads) {
      return Failure::unsupported(subject + " has unsupported direction " + frontend::quoted(operand.rw));
    }
    if (writes) {
      // A destination is expressed as a load, which names the buffer and indices that the result
      // is later stored to.
      if (!tvm::ir::is_kind(lane->type_index(), tvm::ir::Kind::TensorLoad)) {
        return Failure::unsupported(subject + " must be a TensorLoad lvalue");
      }
      out.destinations.push_back(*lane);
    }
    // Not an else branch: an "rw" lane was already added to the destinations and is needed as a
    // source as well.
    if (reads) out.sources.push_back(*lane);
  }
  return std::nullopt;
}

}  // namespace

Result<RegisterOperands> require_register_call(const decode::Decoded& call, bool allow_sinks) {
  if (!call.ptx) return Failure::unsupported(call.op_name + " has no decoded PTX form");
  const decode::DecodedPtx& ptx = *call.ptx;
  if (!ptx.result_type.empty()) return Failure::unsupported(ptx.op_name + " must return void");
  RegisterOperands operands;
  for (const decode::PtxOperand& operand : ptx.operands) {
    // Operands of other kinds pass through unchecked here and appear in neither list.
    if (operand.kind != "reg") continue;
    if (std::optional<Failure> failure = take_operand(ptx, operand, allow_sinks, operands)) return std::move(*failure);
  }
  return operands;
}

std::string marker(std::string_view name) { return "v2::reg::variant::" + std::string(name); }

// An empty argument list still writes the angle brackets, as in "name<>".
std::string generic_marker(std::string_view name, std::span<const std::string_view> arguments) {
  std::string text = marker(name) + "<";
  for (size_t i = 0; i < arguments.size(); ++i) text += (i > 0 ? ", " : "") + marker(arguments[i]);
  return text + ">";
}

// A linear scan, so with duplicate keys the earlier entry wins. The returned view points at the
// table's own text and is valid only as long as that text.
std::optional<std::string_view> table_marker(MarkerTable table, std::string_view key) {
  for (const auto& [entry, text] : table) {
    if (entry == key) return text;
  }
  return std::nullopt;
}

RegisterCall RegisterCall::new_(tvm::ir::Expr destination, std::vector<tvm::ir::Expr> sources, std::string function,
                                std::string marker, std::vector<std::string> operand_types, std::string result_type) {
  // The values follow the order of the struct's fields, not that of the parameters. Several are
  // plain strings, so a swapped pair would still compile. The empty slot is the predication, which
  // a caller sets afterwards if it wants a region.
  return RegisterCall{std::move(sources),     std::move(marker), std::move(operand_types), std::move(result_type),
                      std::nullopt,           std::move(destination), std::move(function)};
}

Done emit_register_call(Emitter& e, const decode::Decoded& call, const RegisterCall& instruction, uint64_t site) {
  // Without predication the body is written directly, and any predicate on the call is not
  // consulted here.
  if (!instruction.predication) return emit_register_call_body(e, call, instruction, site);
  // A call without a PTX form leaves the predicate empty and counts as not preserving its
  // destination.
  const decode::DecodedPtx* ptx = call.ptx ? &*call.ptx : nullptr;
  const std::optional<tvm::ir::Expr> predicate = ptx ? ptx->predicate : std::nullopt;
  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, predicate, instruction.predication->first, instruction.predication->second);
  if (!region.ok()) return std::move(region).failure();
  Done body = emit_register_call_body(e, call, instruction, site);
  if (!body.ok()) return body;
  // Copied out before the region is moved into the closing call, because the destination step
  // still needs the mask.
  const std::string mask = region.value().mask;
  memory_support::close_predicated_region(e, std::move(region).value());
  Result<std::string> dtype = analyze::dtype_of(instruction.destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  const std::optional<tvm::ir::Expr> destinations[] = {instruction.destination};
  // Comes after the region is closed, since it deals with the lanes that the predicate left out.
  return memory_support::finish_predicated_destinations(e, predicate, ptx != nullptr && ptx->preserve_dst,
                                                        destinations, dtype.value(), mask, site, false);
}

Done emit_register_call_body(Emitter& e, const decode::Decoded& call, const RegisterCall& instruction,
                             uint64_t site) {
  // Each source may write lines of its own, so the order of the sources is also the order of the
  // generated code.
  std::vector<RustValue> operands;
  for (const tvm::ir::Expr& source : instruction.sources) {
    Result<RustValue> value = e.emit_expr(source);
    if (!value.ok()) return std::move(value).failure();
    operands.push_back(e.as_warp_value(std::move(value).value()));
  }
  // Compares count, order and exact type names. Nothing is coerced here, unlike in
  // emit_v2_register_call_expr, so a source lowered as i32 where u32 is expected is refused.
  if (std::vector<std::string> lowered = rust_types(operands); lowered != instruction.operand_types) {
    const std::string& op = call.ptx ? call.ptx->op_name : call.op_name;
    return Failure::unsupported(op + " operands lowered to " + quoted_list(lowered) + ", expected " +
                                quoted_list(instruction.operand_types));
  }
  // The prefix is added here because emit_register_result passes the full name to the call text
  // and strips it only for the temporaries.
  const std::string value =
      emit_register_result(e, "reg::" + instruction.function, instruction.marker, operands, site);
  return memory_support::emit_explicit_buffer_store(e, instruction.destination,
                                                    RustValue::new_(value, instruction.result_type, true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

std::string emit_register_result(Emitter& e, std::string_view function, std::string_view marker,
                                 std::span<const RustValue> operands, uint64_t site) {
  std::string_view name = function;
  // Removes the five characters of "reg::", whose colons could not stand in a generated name.
  if (name.starts_with("reg::")) name.remove_prefix(5);
  // The raw name is requested before the final one; swapping the two requests would change the
  // numbering of the generated names.
  const std::string raw = e.control_name("decoded_" + name_part(name) + "_raw");
  const std::string value = e.control_name("decoded_" + name_part(name));
  const std::string text =
      abi::lane_call_context(function, abi::site(site), {register_arguments(operands)}, marker, std::nullopt);
  e.emit_line("let " + raw + " = " + text + ";");
  // The raw result is not a register value yet, so the name returned is that of this second
  // binding.
  e.emit_line("let " + value + " = v2_register_out(" + raw + ");");
  return value;
}

Result<RustValue> emit_v2_register_call_expr(Emitter& e, const tvm::ir::Expr& call, std::string_view op,
                                             std::string_view marker, std::span<const std::string_view> operand_types,
                                             std::string_view result_type) {
  Result<std::vector<RustValue>> arguments = e.emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  // Has to precede the loop, which indexes the arguments by the length of `operand_types`.
  if (arguments.value().size() != operand_types.size()) {
    return Failure::host("ValueError", std::string(op) + " argument contract is inconsistent");
  }
  std::vector<RustValue> operands;
  bool elected = false;
  for (size_t i = 0; i < operand_types.size(); ++i) {
    Result<RustValue> coerced = e.coerce_value(std::move(arguments.value()[i]), operand_types[i], "register_operand");
    if (!coerced.ok()) return std::move(coerced).failure();
    operands.push_back(e.as_warp_value(std::move(coerced).value()));
    // One elected operand is enough to mark the whole result as elected.
    elected = elected || operands.back().elected;
  }
  const std::string site = e.expr_site(call);
  const std::string raw = e.temp(name_part(op) + "_raw");
  const std::string value = e.temp(name_part(op));
  // The engine function is the part before the first dot, while the temporaries use the whole
  // name: "add.u32" calls reg::add and names its value after add_u32. With no dot, find returns
  // npos and substr keeps the full text.
  const std::string_view function = op.substr(0, op.find('.'));
  e.emit_line("let " + raw + " = " +
              abi::lane_call("reg::" + std::string(function), site, {register_arguments(operands)}, marker) + ";");
  e.emit_line("let " + value + " = v2_register_out(" + raw + ");");
  RustValue result = RustValue::named(value, std::string(result_type), true);
  result.elected = elected;
  // With no call being lowered there is nothing to instrument under, and back() below would have
  // no element to return.
  if (e.call_stack.empty()) return result;
  // The pointers are taken only now that `operands` is complete, because growing the vector could
  // move its elements.
  std::vector<const RustValue*> used;
  for (const RustValue& operand : operands) used.push_back(&operand);
  return e.instrument(e.call_stack.back(), "Call:" + std::string(op), used, std::move(result));
}

}  // namespace frontend::emit::register_call
