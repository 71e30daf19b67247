#include "frontend/emit/ptx/ptx_set_packed.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"

namespace frontend::emit::ptx_set_packed {
namespace {

using tvm::ir::Expr;

constexpr std::pair<std::string_view, std::string_view> kElements[] = {
    {"u16x2", "U16"}, {"s16x2", "I16"}, {"u8x4", "U8"}, {"s8x4", "I8"},
};

// The comparisons that are unsigned spellings of lt, le, gt and ge.
constexpr std::string_view kUnsignedAliases[] = {"lo", "ls", "hi", "hs"};

Result<SetPackedForm> set_packed_form(const decode::Decoded& call, const decode::DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<std::string> cmp = ptx.modifier("cmp");
  if (!cmp.ok()) return std::move(cmp).failure();
  const std::string form = ptx.op_name + "." + cmp.value() + "." + type.value();
  const std::string target = "call:" + ptx.op_name;
  std::optional<std::string_view> element = register_call::table_marker(kElements, type.value());
  std::optional<std::string_view> comparison = register_call::table_marker(ptx_tables::comparisons(), cmp.value());
  if (!element || !comparison) return Failure::unmodeled(target, form + " has no reviewed TalVex variant");
  const bool alias = std::find(std::begin(kUnsignedAliases), std::end(kUnsignedAliases), cmp.value()) !=
                     std::end(kUnsignedAliases);
  if (alias && type.value().starts_with("s")) {
    return Failure::unmodeled(target, form + " uses an unsigned comparison alias with a signed packed type");
  }
  std::vector<Expr>& written = registers.value().destinations;
  std::vector<Expr>& read = registers.value().sources;
  if (written.size() != 1 || read.size() != 2) {
    return Failure::unsupported(ptx.op_name + " requires one destination and two sources");
  }
  const std::string_view arguments[] = {*element, *comparison};
  return SetPackedForm{std::move(read), register_call::generic_marker("SetPacked", arguments), written[0]};
}

Done set_packed_body(Emitter& e, const decode::DecodedPtx& ptx, const SetPackedForm& form, uint64_t site) {
  std::vector<std::string> sources;
  for (size_t i = 0; i < form.sources.size(); ++i) {
    Result<RustValue> bits =
        emit_as_unsigned_bits(e, form.sources[i], 32, ptx.op_name, "set_packed_source_" + std::to_string(i));
    if (!bits.ok()) return std::move(bits).failure();
    sources.push_back(bits.value().code);
  }
  const std::string raw = e.control_name("set_packed_raw");
  const std::string bits = e.control_name("set_packed_bits");
  e.emit_line("let " + raw + " = " +
              abi::lane_call("reg::set", abi::site(site), {ptx_tables::register_operands(sources)}, form.variant) +
              ";");
  e.emit_line("let " + bits + " = v2_register_out(" + raw + ");");
  Result<std::string> dtype = analyze::dtype_of(form.destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<RustValue> result =
      emit_from_unsigned_bits(e, RustValue::named(bits, "u32", true), dtype.value(), 32, ptx.op_name, "set_packed_result");
  if (!result.ok()) return std::move(result).failure();
  return memory_support::emit_explicit_buffer_store(e, form.destination, std::move(result).value(), site, std::nullopt,
                                                    std::nullopt, std::nullopt);
}

}  // namespace

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const decode::DecodedPtx*> ptx = ptx_tables::payload(call);
  if (!ptx.ok()) return std::move(ptx).failure();
  Result<SetPackedForm> form = set_packed_form(call, *ptx.value());
  if (!form.ok()) return std::move(form).failure();
  Result<uint64_t> site = ptx_tables::site(e, call);
  if (!site.ok()) return std::move(site).failure();
  return ptx_tables::written(emit_ptx_set_packed(e, *ptx.value(), form.value(), site.value()));
}

Done emit_ptx_set_packed(Emitter& e, const decode::DecodedPtx& ptx, const SetPackedForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "set_packed", "packed set predicate must be bool or integer",
      [&] { return set_packed_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, form.destination, mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_set_packed
