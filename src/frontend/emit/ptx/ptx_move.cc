#include "frontend/emit/ptx/ptx_move.h"

#include <cctype>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_move {
namespace {

namespace ms = memory_support;
using tvm::ir::Expr;

// (element width, count) -> the pack and unpack variant names.
struct VectorShape {
  int64_t width, count;
  std::string_view pack, unpack;
};
constexpr VectorShape kVectorShapes[] = {
    {16, 2, "B32", "B32"},     {16, 4, "B16x4", "B16x4"}, {32, 2, "B64", "B64"},
    {32, 4, "B32x4", "B32x4"}, {64, 2, "B128", "B64x2"},
};

std::optional<std::string_view> vector_variant(int64_t width, size_t count, bool pack) {
  for (const VectorShape& shape : kVectorShapes) {
    if (shape.width == width && static_cast<size_t>(shape.count) == count) return pack ? shape.pack : shape.unpack;
  }
  return std::nullopt;
}

Result<int64_t> operand_width(const decode::DecodedPtx& ptx, const decode::PtxOperand& operand) {
  if (std::optional<int64_t> width = register_width(operand.operand_type)) return *width;
  return Failure::unsupported(ptx.op_name + "." + operand.name + " has no register width for operand type " +
                              frontend::quoted(operand.operand_type));
}

Result<MoveForm> move_form(const decode::Decoded& call, const decode::DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, true);
  if (!registers.ok()) return std::move(registers).failure();
  Result<std::span<const decode::Lane>> d = ptx.operand("d");
  if (!d.ok()) return std::move(d).failure();
  MoveForm form;
  form.destinations.assign(d.value().begin(), d.value().end());
  form.sources = std::move(registers.value().sources);
  const std::string& op = ptx.op_name;
  if (registers.value().destinations.empty()) {
    return Failure::unsupported(op + " requires at least one concrete destination");
  }
  if (ptx.operands.size() != 2) {
    return Failure::host("ValueError", op + " move entries have a destination and a source operand");
  }
  Result<int64_t> destination_width = operand_width(ptx, ptx.operands[0]);
  if (!destination_width.ok()) return std::move(destination_width).failure();
  Result<int64_t> source_width = operand_width(ptx, ptx.operands[1]);
  if (!source_width.ok()) return std::move(source_width).failure();
  form.destination_width = destination_width.value();
  form.source_width = source_width.value();
  const size_t entries = form.destinations.size();
  std::optional<std::string_view> variant;
  std::string scalar;
  if (entries > 1) {
    form.operation = "reg::mov_unpack";
    variant = vector_variant(form.destination_width, entries, false);
  } else if (form.sources.size() == 1) {
    form.operation = "reg::mov";
    scalar = form.source_width == 0 ? "Pred" : "U" + std::to_string(form.source_width);
    variant = scalar;
  } else {
    form.operation = "reg::mov_pack";
    variant = vector_variant(form.source_width, form.sources.size(), true);
  }
  if (!variant) return Failure::unsupported(op + " has no reviewed vector shape");
  form.variant = register_call::marker(*variant);
  return form;
}

// One source as the text of its register value.
Result<std::string> lowered_source(Emitter& e, const std::string& op, const Expr& source, int64_t width) {
  if (width != 0) {
    Result<RustValue> bits = emit_as_unsigned_bits(e, source, width, op, "mov_source");
    if (!bits.ok()) return std::move(bits).failure();
    return bits.value().code;
  }
  Result<RustValue> value = e.emit_expr(source);
  if (!value.ok()) return std::move(value).failure();
  Result<RustValue> truth = e.coerce_value(std::move(value).value(), "bool", "mov_predicate");
  if (!truth.ok()) return std::move(truth).failure();
  return e.as_warp_value(std::move(truth).value()).code;
}

// One destination's value from its register result, as the destination
// stores it: predicates as their dtype, half floats as raw 16 bits.
Done store_destination(Emitter& e, const std::string& op, const Expr& destination, const std::string& result,
                       int64_t width, uint64_t site) {
  const std::string name = e.control_name("mov_value");
  e.emit_line("let " + name + " = v2_register_out(" + result + ");");
  RustValue value = RustValue::named(name, width == 0 ? "bool" : bit_carrier(width), true);
  Result<std::string> dtype = analyze::dtype_of(destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  std::optional<std::string> storage;
  Result<RustValue> stored = value;
  if (width == 0) {
    stored = e.coerce_dtype(std::move(value), dtype.value(), "mov_predicate_carrier");
  } else if (width == 16 && (dtype.value() == "bfloat16" || dtype.value() == "float16")) {
    storage = "uint16";
  } else {
    stored = emit_from_unsigned_bits(e, std::move(value), dtype.value(), width, op, "mov_carrier");
  }
  if (!stored.ok()) return std::move(stored).failure();
  return ms::emit_explicit_buffer_store(e, destination, std::move(stored).value(), site, std::nullopt, std::nullopt,
                                        storage);
}

Done move_body(Emitter& e, const decode::DecodedPtx& ptx, const MoveForm& form, uint64_t site) {
  const std::string& op = ptx.op_name;
  std::vector<std::string> operands;
  for (const Expr& source : form.sources) {
    Result<std::string> operand = lowered_source(e, op, source, form.source_width);
    if (!operand.ok()) return std::move(operand).failure();
    operands.push_back(std::move(operand).value());
  }
  const std::string raw = e.control_name("mov_raw");
  const std::string call =
      abi::lane_call(form.operation, abi::site(site), {ptx_tables::register_operands(operands)}, form.variant);
  e.emit_line("let " + raw + " = " + call + ";");
  std::vector<std::string> results;
  if (form.destinations.size() < 2) {
    results.push_back(raw);
  } else {
    std::string pattern;
    for (size_t i = 0; i < form.destinations.size(); ++i) {
      results.push_back(e.control_name("mov_lane"));
      pattern += (i > 0 ? ", " : "") + results.back();
    }
    e.emit_line("let (" + pattern + ") = " + raw + ";");
  }
  for (size_t i = 0; i < form.destinations.size(); ++i) {
    if (!form.destinations[i]) continue;
    Done stored = store_destination(e, op, *form.destinations[i], results[i], form.destination_width, site);
    if (!stored.ok()) return stored;
  }
  return done();
}

}  // namespace

std::optional<int64_t> register_width(std::string_view register_type) {
  if (register_type == "pred") return 0;
  if (register_type.size() < 2 || !std::isdigit(static_cast<unsigned char>(register_type[1]))) return std::nullopt;
  return ptx_tables::parse_decimal(register_type.substr(1));
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const decode::DecodedPtx*> ptx = ptx_tables::payload(call);
  if (!ptx.ok()) return std::move(ptx).failure();
  Result<MoveForm> form = move_form(call, *ptx.value());
  if (!form.ok()) return std::move(form).failure();
  Result<uint64_t> site = ptx_tables::site(e, call);
  if (!site.ok()) return std::move(site).failure();
  return ptx_tables::written(emit_ptx_move(e, *ptx.value(), form.value(), site.value()));
}

Done emit_ptx_move(Emitter& e, const decode::DecodedPtx& ptx, const MoveForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "mov", ptx.op_name + " predicate must lower to bool or integer",
      [&] { return move_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  // The destinations of one operand share a dtype: the first concrete one's.
  for (const std::optional<Expr>& destination : form.destinations) {
    if (!destination) continue;
    Result<std::string> dtype = analyze::dtype_of(*destination);
    if (!dtype.ok()) return std::move(dtype).failure();
    return ms::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, form.destinations, dtype.value(),
                                              mask.value(), site, form.destination_width == 0);
  }
  return done();
}

}  // namespace frontend::emit::ptx_move
