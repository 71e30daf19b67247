/*
 * Lowers PTX instructions with one source and one destination to a single engine register call.
 * The op name selects a row, which says what modifiers to read and which chooser turns them into a
 * variant marker and a carrier type. A combination without a variant comes back as an empty marker
 * with a detail text, and becomes an unmodeled-form failure before anything is emitted. The
 * resulting form is then written within the predicate region: the source is lowered, the call made
 * and the result stored, after which the destination is finished under the region's mask.
 */
#include "frontend/emit/ptx/ptx_unary.h"

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/tables.h"

namespace frontend::emit::ptx_unary {
namespace {

using decode::DecodedPtx;

// The modifier slots a row reads; an empty text is an absent modifier.
struct Slots {
  // Slots that a row does not read also stay empty, so a chooser can't tell them from absent
  // modifiers.
  std::string mode, ftz, type;
};

// A chosen form (marker after "v2::reg::variant::" and carrier), or, with
// an empty marker, the detail of the unmodeled failure.
struct Choice {
  // Only one side is filled: form sets marker and carrier, missing sets detail. unary_form tells
  // them apart by the empty marker, so a valid choice must never have one.
  std::string marker, carrier, detail;
};

Choice form(std::string marker, std::string carrier) { return Choice{std::move(marker), std::move(carrier), ""}; }
Choice missing(std::string detail) { return Choice{"", "", std::move(detail)}; }

constexpr std::pair<std::string_view, std::string_view> kHalfTypes[] = {
    {"f16", "F16"}, {"f16x2", "F16x2"}, {"bf16", "Bf16"}, {"bf16x2", "Bf16x2"},
};

// Half-precision values travel as raw bits: one element in a u16, the two of an "x2" type packed
// in a u32.
std::string half_carrier(std::string_view type) { return type.ends_with("x2") ? "u32" : "u16"; }
// Also true for "bf16x2", since only the start is compared.
bool is_bf16(std::string_view type) { return type.starts_with("bf16"); }
std::string variant(std::string_view marker) { return "v2::reg::variant::" + std::string(marker); }
std::string subnormal(const Slots& s) { return s.ftz.empty() ? "PreserveSubnormal" : "Ftz"; }

// The f32 variant has a flushing twin but f64 has none, so a f64 with ftz is refused rather than
// lowered with the modifier dropped.
Choice sign(std::string_view short_op, const Slots& s) {
  if (s.type == "f32") return form(s.ftz.empty() ? "F32" : "F32Ftz", "f32");
  if (s.type == "f64" && s.ftz.empty()) return form("F64", "f64");
  return missing(std::string(short_op) + dotted(s.ftz) + "." + s.type + " has no exact TalVex engine variant");
}

// f16 types gain the suffix "Ftz" when flushing, so "f16x2" with ftz gives "F16x2Ftz" in a u32.
// The bf16 types have no such form and are refused.
Choice sign_half(std::string_view, const Slots& s) {
  std::optional<std::string_view> name = register_call::table_marker(kHalfTypes, s.type);
  if (!name) return missing(s.type + " has no half-precision TalVex variant");
  if (is_bf16(s.type) && !s.ftz.empty()) return missing(s.ftz + "." + s.type + " is not a legal closed variant");
  return form(std::string(*name) + (s.ftz.empty() ? "" : "Ftz"), half_carrier(s.type));
}

Choice trigonometric(std::string_view short_op, const Slots& s) {
  if (s.mode == "approx" && s.type == "f32") return form(s.ftz.empty() ? "F32" : "F32Ftz", "f32");
  return missing(std::string(short_op) + "." + s.mode + "." + s.type + " has no TalVex representative");
}

// The order matters: the approximate forms are matched by mode first, and only then is the mode
// looked up as a rounding mode. A mode that is neither falls through to the failure.
Choice reciprocal(std::string_view, const Slots& s) {
  if (s.mode == "approx" && s.type == "f32") return form(s.ftz.empty() ? "F32" : "F32RnFtz", "f32");
  if (s.mode == "approx" && s.type == "f64") return form("F64Arithmetic<v2::reg::variant::Approx>", "f64");
  std::optional<std::string_view> rounding = tables::round_marker(s.mode);
  if (rounding && s.type == "f32") {
    // The type arguments need the full "v2::reg::variant::" path here, while the outer name gets
    // its own from unary_form.
    return form("F32Arithmetic<" + variant(*rounding) + ", " + variant(subnormal(s)) + ">", "f32");
  }
  if (rounding && s.type == "f64") return form("F64Arithmetic<" + variant(*rounding) + ">", "f64");
  return missing("rcp." + s.mode + "." + s.type + " has no legal TalVex variant");
}

// The approximate form exists for f32 only and uses a plain marker. Rounded forms share one "Sqrt"
// marker with the type, the rounding and the subnormal handling as arguments.
Choice square_root(std::string_view, const Slots& s) {
  if (s.mode == "approx") {
    if (s.type == "f32") return form(s.ftz.empty() ? "F32" : "F32Ftz", "f32");
    return missing("sqrt.approx." + s.type + " has no legal TalVex variant");
  }
  std::optional<std::string_view> rounding = tables::round_marker(s.mode);
  if (!rounding || (s.type != "f32" && s.type != "f64")) {
    return missing("sqrt." + s.mode + "." + s.type + " has no closed TalVex variant");
  }
  // Without this check a f64 with ftz would reach the line below and be spelled with the "Ftz"
  // argument.
  if (s.type == "f64" && !s.ftz.empty()) return missing("sqrt.rnd.ftz.f64 is not a legal PTX form");
  const std::string type = s.type == "f32" ? "F32" : "F64";
  // The type name doubles as the carrier, which works because only "f32" and "f64" get this far.
  return form("Sqrt<" + variant(type) + ", " + variant(*rounding) + ", " + variant(subnormal(s)) + ">", s.type);
}

// Shared by ex2, lg2 and rsqrt, which have the same f32 forms. The op name is needed both for the
// messages and because rsqrt alone also has f64 forms.
Choice approximation(std::string_view short_op, const Slots& s) {
  if (s.mode == "approx" && s.type == "f32" && (s.ftz.empty() || s.ftz == "ftz")) {
    return form(s.ftz.empty() ? "F32" : "F32RnFtz", "f32");
  }
  if (short_op == "rsqrt" && s.mode == "approx" && s.type == "f64") {
    return form(s.ftz.empty() ? "F64" : "F64Arithmetic<v2::reg::variant::Approx>", "f64");
  }
  return missing(std::string(short_op) + "." + s.mode + dotted(s.ftz) + "." + s.type +
                 " has no exact TalVex engine variant");
}

Choice exponential_half(std::string_view, const Slots& s) {
  std::optional<std::string_view> name = register_call::table_marker(kHalfTypes, s.type);
  // The f16 forms exist only without ftz, the bf16 forms only with it.
  if (s.mode == "approx" && name && is_bf16(s.type) != s.ftz.empty()) return form(std::string(*name), half_carrier(s.type));
  return missing("ex2." + s.mode + dotted(s.ftz) + "." + s.type + " has no TalVex representative");
}

Choice hyperbolic_tangent(std::string_view, const Slots& s) {
  if (s.mode == "approx" && s.type == "f32") return form("F32", "f32");
  return missing("tanh." + s.mode + "." + s.type + " has no TalVex representative");
}

// Takes all four half types. Its row reads no ftz slot, so that modifier plays no part here.
Choice hyperbolic_tangent_half(std::string_view, const Slots& s) {
  std::optional<std::string_view> name = register_call::table_marker(kHalfTypes, s.type);
  if (s.mode == "approx" && name) return form(std::string(*name), half_carrier(s.type));
  return missing("tanh." + s.mode + "." + s.type + " has no TalVex representative");
}

// Which modifiers a row reads and in what order. With several missing, the first one read decides
// the failure that is reported.
enum class SlotOrder { kTypeOptionalFtz, kTypeFtz, kModeFtzType, kModeType };

struct UnaryRow {
  std::string_view op_name;
  // The engine's name for the operation, which can differ from the PTX one: "vura.ptx.ex2" calls
  // "reg::exp2". Choosers get the PTX name instead, taken from the op name.
  std::string_view operation;
  SlotOrder slots;
  Choice (*choose)(std::string_view short_op, const Slots& slots);
};

// A new instruction needs a row here, and op names must stay distinct because unary_form keeps the
// last match.
constexpr UnaryRow kRows[] = {
    {"vura.ptx.neg", "neg", SlotOrder::kTypeOptionalFtz, &sign},
    {"vura.ptx.abs_f", "abs", SlotOrder::kTypeOptionalFtz, &sign},
    {"vura.ptx.neg_half", "neg", SlotOrder::kTypeFtz, &sign_half},
    {"vura.ptx.abs_half", "abs", SlotOrder::kTypeFtz, &sign_half},
    {"vura.ptx.cos", "cos", SlotOrder::kModeFtzType, &trigonometric},
    {"vura.ptx.sin", "sin", SlotOrder::kModeFtzType, &trigonometric},
    {"vura.ptx.rcp", "rcp", SlotOrder::kModeFtzType, &reciprocal},
    {"vura.ptx.sqrt", "sqrt", SlotOrder::kModeFtzType, &square_root},
    {"vura.ptx.ex2", "exp2", SlotOrder::kModeFtzType, &approximation},
    {"vura.ptx.lg2", "lg2", SlotOrder::kModeFtzType, &approximation},
    {"vura.ptx.rsqrt", "rsqrt", SlotOrder::kModeFtzType, &approximation},
    {"vura.ptx.ex2_half", "exp2", SlotOrder::kModeFtzType, &exponential_half},
    {"vura.ptx.tanh", "tanh", SlotOrder::kModeType, &hyperbolic_tangent},
    {"vura.ptx.tanh_half", "tanh", SlotOrder::kModeType, &hyperbolic_tangent_half},
};

// Must cover every carrier a chooser can return, since unary_form dereferences the lookup without
// checking it.
constexpr std::pair<std::string_view, std::string_view> kCarrierDtypes[] = {
    {"f32", "float32"}, {"f64", "float64"}, {"u16", "uint16"}, {"u32", "uint32"},
};

Result<Slots> read_slots(const DecodedPtx& ptx, SlotOrder order) {
  Slots s;
  std::vector<std::pair<std::string_view, std::string*>> reads;
  switch (order) {
    case SlotOrder::kTypeOptionalFtz:
      // Here ftz may be missing without failing the call. In the other orders it goes through the
      // failing read below.
      s.ftz = ptx.modifier_or_empty("ftz");
      reads = {{"type", &s.type}};
      break;
    case SlotOrder::kTypeFtz: reads = {{"type", &s.type}, {"ftz", &s.ftz}}; break;
    case SlotOrder::kModeFtzType: reads = {{"mode", &s.mode}, {"ftz", &s.ftz}, {"type", &s.type}}; break;
    case SlotOrder::kModeType: reads = {{"mode", &s.mode}, {"type", &s.type}}; break;
  }
  for (auto [slot, into] : reads) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    *into = std::move(value).value();
  }
  return s;
}

// Decides everything about the call before any text is emitted: operand count, row, modifiers,
// variant and dtypes.
Result<UnaryForm> unary_form(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  if (registers.value().destinations.size() != 1 || registers.value().sources.size() != 1) {
    return Failure::unsupported(ptx.op_name + " requires one destination and one source");
  }
  const UnaryRow* row = nullptr;
  for (const UnaryRow& candidate : kRows) {
    if (candidate.op_name == ptx.op_name) row = &candidate;
  }
  if (row == nullptr) return decode::unmodeled_form(ptx, "is not a unary register instruction");
  Result<Slots> slots = read_slots(ptx, row->slots);
  if (!slots.ok()) return std::move(slots).failure();
  Choice choice = row->choose(short_name(ptx.op_name), slots.value());
  // An empty marker is the chooser's refusal, with the reason in detail.
  if (choice.marker.empty()) return decode::unmodeled_form(ptx, choice.detail);
  UnaryForm form{variant(choice.marker), registers.value().destinations[0], registers.value().sources[0],
                 std::string(row->operation), choice.carrier};
  Result<std::string> dst = analyze::dtype_of(form.dst);
  if (!dst.ok()) return std::move(dst).failure();
  Result<std::string> src = analyze::dtype_of(form.src);
  if (!src.ok()) return std::move(src).failure();
  // Source and destination must both have the carrier's dtype. A "f16x2" operation has carrier
  // u32, so both registers must be uint32 and not a float type.
  const std::string expected(*register_call::table_marker(kCarrierDtypes, form.carrier));
  if (dst.value() != expected || src.value() != expected) {
    return Failure::unsupported(ptx.op_name + " expects " + expected + " -> " + expected + ", got " + src.value() +
                                " -> " + dst.value());
  }
  return form;
}

Done unary_body(Emitter& e, const DecodedPtx& ptx, const UnaryForm& form, uint64_t site) {
  Result<RustValue> lowered = e.emit_expr(form.src);
  if (!lowered.ok()) return std::move(lowered).failure();
  const RustValue value = e.as_warp_value(std::move(lowered).value());
  // The dtype check in unary_form looked at the expression; this one looks at the type it was
  // really lowered to, which is what the engine call receives.
  if (value.rust_type != form.carrier) {
    return Failure::unsupported(ptx.op_name + " operand lowered to " + value.rust_type + ", expected " + form.carrier);
  }
  const RustValue operands[] = {value};
  const std::string result = register_call::emit_register_result(e, "reg::" + form.op, form.variant, operands, site);
  // The result is labelled with the carrier type, which matches the destination because unary_form
  // required the same dtype on both sides.
  return memory_support::emit_explicit_buffer_store(e, form.dst, RustValue::new_(result, form.carrier, true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

// Gives the part after the last dot, so "vura.ptx.rsqrt" becomes "rsqrt". A name without a dot is
// returned whole. The result is a view into the argument and must not outlive it.
std::string_view short_name(std::string_view op_name) {
  const size_t dot = op_name.rfind('.');
  return dot == std::string_view::npos ? op_name : op_name.substr(dot + 1);
}

// Lets an absent modifier vanish from a message: "ftz" adds ".ftz", while an empty text adds
// nothing, not even the dot.
std::string dotted(std::string_view text) { return text.empty() ? "" : "." + std::string(text); }

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return unary_form(call, ptx); }, &emit_ptx_unary);
}

// The body's store happens under the predicate. The mask it ran with is then needed to finish the
// destination, so a failed region returns before that step.
Done emit_ptx_unary(Emitter& e, const DecodedPtx& ptx, const UnaryForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "raw_unary", ptx.op_name + " predicate must lower to bool or integer",
                                                              [&] { return unary_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, form.dst, mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_unary
