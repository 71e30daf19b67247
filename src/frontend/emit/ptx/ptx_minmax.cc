#include "frontend/emit/ptx/ptx_minmax.h"

#include <algorithm>

#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"

namespace frontend::emit::ptx_minmax {
namespace {

using decode::DecodedPtx;
using register_call::marker;
using tvm::ir::Expr;

constexpr std::string_view kHalfTypes[] = {"f16", "bf16", "f16x2", "bf16x2"};
constexpr std::pair<std::string_view, std::string_view> kIntegerCarriers[] = {
    {"s16", "i16"}, {"s32", "i32"}, {"s64", "i64"}, {"u16", "u16"},
    {"u32", "u32"}, {"u64", "u64"}, {"s16x2", "u32"}, {"u16x2", "u32"},
};

std::string flag(bool value) { return value ? "true" : "false"; }

// The subnormal and NaN markers and the abs and xorsign flags of the
// floating-point forms.
struct FloatModifiers {
  std::string markers;  // "v2::reg::variant::<ftz>, v2::reg::variant::<nan>"
  bool abs = false, xorsign = false;
};

Result<FloatModifiers> float_modifiers(const DecodedPtx& ptx) {
  Result<std::string> ftz = ptx.modifier("ftz");
  if (!ftz.ok()) return std::move(ftz).failure();
  Result<std::string> nan = ptx.modifier("nan");
  if (!nan.ok()) return std::move(nan).failure();
  Result<std::string> abs = ptx.modifier("abs");
  if (!abs.ok()) return std::move(abs).failure();
  FloatModifiers m;
  m.markers = marker(ftz.value() == "ftz" ? "Ftz" : "PreserveSubnormal") + ", " +
              marker(nan.value() == "NaN" ? "PropagateNan" : "IgnoreNan");
  m.abs = !abs.value().empty();
  m.xorsign = !ptx.modifier_or_empty("xorsign").empty();
  return m;
}

// (variant, carrier) of one type.
using Variant = std::pair<std::string, std::string>;

Result<Variant> variant_of(const DecodedPtx& ptx, const std::string& type, size_t sources) {
  if (type == "f32") {
    Result<FloatModifiers> m = float_modifiers(ptx);
    if (!m.ok()) return std::move(m).failure();
    return Variant{marker("F32MinMax") + "<" + m.value().markers + ", " + flag(m.value().abs) + ", " +
                       flag(m.value().xorsign) + ", " + std::to_string(sources) + ">",
                   "f32"};
  }
  if (std::find(std::begin(kHalfTypes), std::end(kHalfTypes), type) != std::end(kHalfTypes)) {
    Result<FloatModifiers> m = float_modifiers(ptx);
    if (!m.ok()) return std::move(m).failure();
    Result<std::string_view> name = ptx_tables::required_marker(ptx_tables::ptx_types(), type);
    if (!name.ok()) return std::move(name).failure();
    // The half forms take abs only together with xorsign.
    return Variant{marker("HalfMinMax") + "<" + marker(name.value()) + ", " + m.value().markers + ", " +
                       flag(m.value().xorsign) + ">",
                   type.ends_with("x2") ? "u32" : "u16"};
  }
  if (type == "f64") {
    Result<bool> any = any_modifier(ptx);
    if (!any.ok()) return std::move(any).failure();
    if (any.value()) return Failure::unsupported(ptx.op_name + ".f64 accepts no modifiers");
    return Variant{marker("F64"), "f64"};
  }
  std::optional<std::string_view> carrier = register_call::table_marker(kIntegerCarriers, type);
  if (!carrier) {
    return Failure::unmodeled("call:" + ptx.op_name, ptx.op_name + "." + type + " has no reviewed TalVex register variant");
  }
  Result<std::string_view> name = ptx_tables::required_marker(ptx_tables::ptx_types(), type);
  if (!name.ok()) return std::move(name).failure();
  Result<std::string> relu = ptx.modifier("relu");
  if (!relu.ok()) return std::move(relu).failure();
  const std::string_view arguments[] = {name.value(), "Relu"};
  return Variant{relu.value().empty() ? marker(name.value()) : register_call::generic_marker("IntegerMinMax", arguments),
                 std::string(*carrier)};
}

}  // namespace

Result<bool> any_modifier(const DecodedPtx& ptx) {
  for (std::string_view slot : {"ftz", "nan", "xorsign", "abs", "relu"}) {
    // A payload may have no xorsign slot at all.
    Result<std::string> value = slot == "xorsign" ? Result<std::string>(ptx.modifier_or_empty(slot)) : ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    if (!value.value().empty()) return true;
  }
  return false;
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const DecodedPtx*> payload = ptx_tables::payload(call);
  if (!payload.ok()) return std::move(payload).failure();
  const DecodedPtx& ptx = *payload.value();
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  const bool three = ptx.op_name == "vura.ptx.max3" || ptx.op_name == "vura.ptx.min3";
  std::vector<Expr> operands;
  for (std::string_view name : {"d", "a", "b", "c"}) {
    if (name == "c" && !three) break;
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    operands.push_back(std::move(operand).value());
  }
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  if (three && type.value() != "f32") return Failure::unsupported(ptx.op_name + " requires type f32");
  Result<Variant> variant = variant_of(ptx, type.value(), operands.size() - 1);
  if (!variant.ok()) return std::move(variant).failure();
  const bool max = ptx.op_name == "vura.ptx.max" || ptx.op_name == "vura.ptx.max3";
  const std::string carrier = variant.value().second;
  std::vector<Expr> sources(operands.begin() + 1, operands.end());
  std::vector<std::string> carriers(sources.size(), carrier);
  return ptx_tables::write_register_call(
      e, call,
      register_call::RegisterCall::new_(operands[0], std::move(sources), max ? "max" : "min",
                                        std::move(variant.value().first), std::move(carriers), carrier),
      "minmax", ptx.op_name + " predicate must lower to bool or integer");
}

}  // namespace frontend::emit::ptx_minmax
