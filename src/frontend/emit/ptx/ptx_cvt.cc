/*
 * Turns a PTX cvt into one reg::cvt engine call. cvt_form reads the modifiers into a CvtSpelling
 * and sends it down one of two paths: packed pairs take carriers and marker from the variant
 * table, scalar pairs derive them here. Both give a CvtForm, from which cvt_body lowers each
 * source to its carrier, emits the call and extends the result to the destination's dtype for the
 * store. That body runs inside the predicated region, and the resulting mask finishes the
 * destination.
 */
#include "frontend/emit/ptx/ptx_cvt.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_cvt_variants.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::ptx_cvt {
namespace {

using decode::DecodedPtx;
using ptx_cvt_variants::CvtSpelling;
using tvm::ir::Expr;
using Pair = std::pair<std::string_view, std::string_view>;

// The carrier is the dtype a value travels in, not its meaning: f16, bf16 and tf32 travel as
// unsigned words holding their bits, while f32 and f64 travel as floats.
constexpr Pair kScalarCarriers[] = {
    {"u8", "uint8"},   {"s8", "int8"},   {"u16", "uint16"}, {"s16", "int16"},  {"u32", "uint32"},
    {"s32", "int32"},  {"u64", "uint64"}, {"s64", "int64"}, {"f16", "uint16"}, {"bf16", "uint16"},
    {"tf32", "uint32"}, {"f32", "float32"}, {"f64", "float64"},
};

// The empty row is needed: a conversion with "ftz" but no rounding still reaches this lookup.
constexpr Pair kRoundingWords[] = {
    {"", "Unmodified"}, {"rn", "Rn"},   {"rz", "Rz"},   {"rm", "Rm"},   {"rp", "Rp"},
    {"rni", "Rni"},     {"rzi", "Rzi"}, {"rmi", "Rmi"}, {"rpi", "Rpi"}, {"rna", "Rna"},
};

// On the general path of scalar_mode, only these destinations get a Sat word in the mode.
constexpr std::string_view kFloatDestinations[] = {"f16", "f32", "f64"};

std::string variant(std::string_view word) { return register_call::marker(word); }

std::string cvt_mode(std::initializer_list<std::string_view> words) {
  std::string text = "v2::reg::variant::CvtMode<";
  bool first = true;
  for (std::string_view word : words) {
    text += (first ? "" : ", ") + variant(word);
    first = false;
  }
  return text + ">";
}

// The mode marker of a scalar conversion; the first rule that applies.
Result<std::string> scalar_mode(const DecodedPtx& ptx, const CvtSpelling& s) {
  const std::string_view d = s.destination_type, a = s.source_type, r = s.rounding;
  if (ptx_cvt_variants::scalar_uses_packed_mode(s)) {
    // Only rn, rz and rna reach here, so the mode always has a marker.
    return *ptx_cvt_variants::packed_mode_marker(r, s.satfinite, s.relu, s.pzo, "");
  }
  // Saturation alone keeps Sat for any destination type, unlike the general path at the end.
  if (s.sat && r.empty() && !s.ftz) return cvt_mode({"Unmodified", "PreserveSubnormal", "Sat"});
  // With no modifier at all, a conversion whose rounding is inert is marked Exact; the rest get
  // the bare Unmodified marker, without a CvtMode around it.
  if (r.empty() && !s.sat && !s.ftz) {
    if (ptx_cvt_variants::scalar_cvt_rounding_is_inert(d, a, false)) return cvt_mode({"Exact", "PreserveSubnormal"});
    return variant("Unmodified");
  }
  std::optional<std::string_view> word = register_call::table_marker(kRoundingWords, r);
  if (!word) return Failure::host("RuntimeError", ptx.op_name + " has an unknown rounding " + frontend::quoted(r));
  // A rounding that cannot change the result is replaced by Exact, so spellings that differ only
  // in it share one marker. The flush below is dropped in the same way when it is inert.
  if (ptx_cvt_variants::scalar_cvt_rounding_is_inert(d, a, s.sat)) word = "Exact";
  const std::string_view flush =
      s.ftz && !ptx_cvt_variants::scalar_cvt_flush_is_inert(d, a) ? "Ftz" : "PreserveSubnormal";
  const bool float_destination =
      std::find(std::begin(kFloatDestinations), std::end(kFloatDestinations), d) != std::end(kFloatDestinations);
  std::string mode = "v2::reg::variant::CvtMode<" + variant(*word) + ", " + variant(flush);
  if (s.sat && float_destination) mode += ", " + variant("Sat");
  return mode + ">";
}

// The spelling refers to the strings in texts instead of owning them, so the caller must keep that
// vector alive and unchanged for as long as it uses the spelling.
CvtSpelling spelling(const DecodedPtx& ptx, std::vector<std::string>& texts) {
  texts = {ptx.modifier_or_empty("dtype"), ptx.modifier_or_empty("atype"), ptx.modifier_or_empty("rnd"),
           ptx.modifier_or_empty("scaled")};
  std::string_view scale = texts[3];
  // Strips the 8 characters of "scaled::"; a value without that prefix is kept whole.
  if (scale.size() >= 8 && scale.starts_with("scaled::")) scale.remove_prefix(8);
  // A flag is set only when the modifier's text equals its own slot name, as in "ftz" for "ftz".
  const auto flag = [&](std::string_view slot) { return ptx.modifier_or_empty(slot) == slot; };
  return CvtSpelling{texts[0], texts[1], texts[2], scale, flag("ftz"), flag("sat"), flag("relu"), flag("satfinite"),
                     flag("pzo")};
}

Failure unreviewed(const DecodedPtx& ptx, const CvtSpelling& s) {
  return Failure::unmodeled("call:" + ptx.op_name, "TalVex has not reviewed modified packed PTX cvt " +
                                                       std::string(s.destination_type) + "." + std::string(s.source_type));
}

// The table entry fixes everything but the operands: one carrier for each source, the marker and
// the destination carrier. A spelling without an entry is reported as unmodeled.
Result<CvtForm> packed_form(const DecodedPtx& ptx, const CvtSpelling& s, std::vector<Expr> sources, Expr destination) {
  std::optional<ptx_cvt_variants::PackedCvtVariant> packed = ptx_cvt_variants::lookup_packed_cvt_variant(s);
  if (!packed) return unreviewed(ptx, s);
  CvtForm form{std::move(sources), {}, std::move(packed->marker), std::move(destination), ""};
  for (const std::string& dtype : packed->source_carriers) {
    form.source_carriers.emplace_back(*tables::stmt_rust_scalar_by_dtype(dtype));
  }
  form.destination_type = std::string(*tables::stmt_rust_scalar_by_dtype(packed->destination_carrier));
  // A source without a carrier would never reach the engine.
  if (form.sources.size() > form.source_carriers.size()) {
    return Failure::unsupported(ptx.op_name + " has " + std::to_string(form.sources.size()) +
                                " sources for a conversion of " + std::to_string(form.source_carriers.size()) +
                                " operands");
  }
  return form;
}

Result<CvtForm> scalar_form(const DecodedPtx& ptx, const CvtSpelling& s, std::vector<Expr> sources, Expr destination) {
  if (sources.size() != 1) {
    return Failure::unmodeled("call:" + ptx.op_name,
                              "TalVex currently models one-primary scalar PTX cvt spellings and the reviewed packed "
                              "conversion spellings");
  }
  std::optional<std::string_view> destination_carrier = scalar_carrier(s.destination_type);
  std::optional<std::string_view> source_carrier = scalar_carrier(s.source_type);
  // This test covers the lookups below, which are dereferenced unchecked: a type added to
  // kScalarCarriers needs a row in ptx_types() as well.
  if (!destination_carrier || !source_carrier) return unreviewed(ptx, s);
  Result<std::string> mode = scalar_mode(ptx, s);
  if (!mode.ok()) return std::move(mode).failure();
  const std::string source_marker = variant(*register_call::table_marker(ptx_tables::ptx_types(), s.source_type));
  const std::string destination_marker =
      variant(*register_call::table_marker(ptx_tables::ptx_types(), s.destination_type));
  // The marker names the source before the destination, the reverse of the PTX spelling:
  // cvt.f32.s16 has the s16 marker first.
  return CvtForm{std::move(sources),
                 {std::string(*tables::expr_rust_type_by_dtype(*source_carrier))},
                 "v2::reg::variant::Cvt<" + source_marker + ", " + destination_marker + ", " + mode.value() + ">",
                 std::move(destination),
                 std::string(*tables::expr_rust_type_by_dtype(*destination_carrier))};
}

Result<CvtForm> cvt_form(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  if (registers.value().destinations.size() != 1) {
    return Failure::unsupported(ptx.op_name + " requires exactly one destination");
  }
  // Declared here so that it outlives the spelling, which is used until the form has been built.
  std::vector<std::string> texts;
  const CvtSpelling s = spelling(ptx, texts);
  Expr destination = registers.value().destinations[0];
  if (ptx_cvt_variants::is_packed_pair(s.destination_type, s.source_type)) {
    return packed_form(ptx, s, std::move(registers.value().sources), std::move(destination));
  }
  return scalar_form(ptx, s, std::move(registers.value().sources), std::move(destination));
}

// A source lowered to its carrier: directly when it already has the
// carrier's dtype, else through its bits.
Result<RustValue> lower_source(Emitter& e, const DecodedPtx& ptx, const Expr& source, std::string_view carrier) {
  const std::string_view carrier_dtype = *tables::dtype_by_rust_type(carrier);
  Result<std::string> dtype = analyze::dtype_of(source);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() == carrier_dtype) {
    Result<RustValue> value = e.emit_expr(source);
    if (!value.ok()) return value;
    return e.as_warp_value(e.observe_pointer_bits(std::move(value).value()));
  }
  // The source's own width is used first, and only then cut or widened to the carrier's. An int64
  // source for a u8 carrier is read as 64 bits, then coerced to "u8".
  std::optional<int64_t> size = tables::dtype_itemsize(e.ctx.schema, dtype.value());
  if (!size) return Failure::host("ValueError", ptx.op_name + " source " + dtype.value() + " has no itemsize");
  Result<RustValue> bits = emit_as_unsigned_bits(e, source, *size * 8, ptx.op_name, "cvt_source_bits");
  if (!bits.ok()) return bits;
  RustValue word = std::move(bits).value();
  // A 128-bit source arrives as two u64 halves, and only half 0 is kept, so that the coercion
  // below starts from a plain u64.
  if (word.rust_type == "U64x2") {
    const std::string low = e.control_name("cvt_source_low_half");
    e.emit_line("let " + low + " = WarpValue::from_fn(|lane| " + word.code + "[lane][0]);");
    word = RustValue::named(low, "u64", true);
  }
  // Drops the type letter: "f32" gives "32", so the bits become a u32 that is then reinterpreted
  // as float32.
  const std::string width(carrier.substr(1));
  Result<RustValue> narrowed = e.coerce_value(std::move(word), "u" + width, "cvt_source_low_bits");
  if (!narrowed.ok()) return narrowed;
  return emit_from_unsigned_bits(e, std::move(narrowed).value(), carrier_dtype, std::stoll(width), ptx.op_name,
                                 "cvt_source_value");
}

Done cvt_body(Emitter& e, const DecodedPtx& ptx, const CvtForm& form, uint64_t site) {
  std::vector<std::string> codes, lowered;
  // The smaller count keeps both indexes in range; a mismatch is caught by the comparison after
  // the loop.
  for (size_t i = 0; i < std::min(form.sources.size(), form.source_carriers.size()); ++i) {
    Result<RustValue> value = lower_source(e, ptx, form.sources[i], form.source_carriers[i]);
    if (!value.ok()) return std::move(value).failure();
    codes.push_back(value.value().code);
    lowered.push_back(value.value().rust_type);
  }
  // Compares length as well as types, so a packed conversion with two sources and three carriers
  // is refused here. packed_form has already refused the opposite case.
  if (lowered != form.source_carriers) {
    return Failure::unsupported(ptx.op_name + " operands lowered to " + quoted_list(lowered) + ", expected carriers " +
                                quoted_list(form.source_carriers));
  }
  const std::string raw = e.control_name("decoded_cvt_raw");
  const std::string result = e.control_name("decoded_cvt");
  e.emit_line("let " + raw + " = " +
              abi::lane_call("reg::cvt", abi::site(site), {ptx_tables::register_operands(codes)}, form.marker) + ";");
  e.emit_line("let " + result + " = v2_register_out(" + raw + ");");
  Result<std::string> dtype = analyze::dtype_of(form.destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  // Width and signedness are read from the generated type's name: "i16" gives 16 and signed, "f32"
  // gives 32 and unsigned. The helper also returns the storage dtype that the store must use with
  // the extended value.
  Result<ExtendedValue> extended =
      emit_extended_register_value(e, RustValue::named(result, form.destination_type, true), dtype.value(),
                                   std::stoll(form.destination_type.substr(1)), form.destination_type.starts_with("i"),
                                   ptx.op_name, "cvt_result");
  if (!extended.ok()) return std::move(extended).failure();
  return memory_support::emit_explicit_buffer_store(e, form.destination, std::move(extended.value().value), site,
                                                    std::nullopt, std::nullopt, extended.value().storage_dtype);
}

}  // namespace

std::optional<std::string_view> scalar_carrier(std::string_view ptx_type) {
  return register_call::table_marker(kScalarCarriers, ptx_type);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  // The lambda captures the call because cvt_form needs its register operands as well as the PTX
  // payload.
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return cvt_form(call, ptx); }, &emit_ptx_cvt);
}

Done emit_ptx_cvt(Emitter& e, const DecodedPtx& ptx, const CvtForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "cvt", ptx.op_name + " predicate must lower to bool or integer",
                                                              [&] { return cvt_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, form.destination, mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_cvt
