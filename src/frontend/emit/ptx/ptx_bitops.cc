#include "frontend/emit/ptx/ptx_bitops.h"

#include <algorithm>
#include <initializer_list>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_bitops {
namespace {

using decode::DecodedPtx;
using register_call::marker;
using tvm::ir::Expr;
using Row = std::pair<std::string_view, std::string_view>;

constexpr Row kCarriers[] = {
    {"int16", "i16"}, {"int32", "i32"}, {"int64", "i64"}, {"uint16", "u16"}, {"uint32", "u32"}, {"uint64", "u64"},
};

// The instructions whose form is shared by several rows.
constexpr Row kInstructions[] = {
    {"vura.ptx.and", "and"}, {"vura.ptx.or", "or"},     {"vura.ptx.xor", "xor"}, {"vura.ptx.not", "not"},
    {"vura.ptx.cnot", "cnot"}, {"vura.ptx.brev", "brev"}, {"vura.ptx.shl", "shl"}, {"vura.ptx.shr", "shr"},
};

constexpr Row kPermutations[] = {
    {"f4e", "F4e"}, {"b4e", "B4e"}, {"rc8", "Rc8"}, {"ecl", "Ecl"}, {"ecr", "Ecr"}, {"rc16", "Rc16"},
};

std::string_view instruction_name(std::string_view op) {
  return register_call::table_marker(kInstructions, op).value_or("");
}

// The checks and readings every form shares, over one decoded call.
class Resolver {
 public:
  Resolver(const DecodedPtx& ptx, std::vector<Expr> sources, Expr destination, std::string type)
      : ptx_(ptx), sources_(std::move(sources)), destination_(std::move(destination)), type_(std::move(type)),
        variant_name_(register_call::table_marker(ptx_tables::ptx_types(), type_)) {}

  Failure unmodeled(std::string_view detail) const { return decode::unmodeled_form(ptx_, detail); }
  Failure no_variant(std::string_view what) const {
    return unmodeled("has no closed " + frontend::quoted(what) + " variant");
  }

  // A "b16", "b32" or "b64" type: its width.
  Result<int64_t> width() const {
    std::string_view digits = type_;
    if (digits.starts_with("b")) digits.remove_prefix(1);
    std::optional<int64_t> width = ptx_tables::parse_decimal(digits);
    if (!width) return unmodeled("has no bit width for " + frontend::quoted(type_));
    if (!variant_name_ || (*width != 16 && *width != 32 && *width != 64)) return no_variant(type_);
    return *width;
  }

  // A type whose variant is one of `accepted`: that variant.
  Result<std::string_view> typed(std::initializer_list<std::string_view> accepted) const {
    if (!variant_name_ || std::find(accepted.begin(), accepted.end(), *variant_name_) == accepted.end()) {
      return no_variant(type_);
    }
    return *variant_name_;
  }

  // The carrier of the first source's dtype, for the typed forms.
  Result<std::string> first_carrier() const {
    if (sources_.empty()) return Failure::host("ValueError", "IndexError: tuple index out of range");
    Result<std::string> dtype = analyze::dtype_of(sources_[0]);
    if (!dtype.ok()) return std::move(dtype).failure();
    Result<std::string_view> carrier = carrier_rust_type(dtype.value());
    if (!carrier.ok()) return std::move(carrier).failure();
    return std::string(carrier.value());
  }

  Result<std::string> modifier(std::string_view slot) const { return ptx_.modifier(slot); }

  // A form over every source, each of `carrier` at `width`.
  BitForm each(std::string_view instruction, std::string variant, const std::string& carrier,
               std::optional<int64_t> width, const std::string& result, std::optional<int64_t> result_width) const {
    const size_t n = sources_.size();
    return BitForm{result_width, sources_, std::move(variant), std::vector<std::string>(n, carrier),
                   std::vector<std::optional<int64_t>>(n, width), result, destination_, instruction};
  }

  // A form over a fixed list of sources.
  Result<BitForm> fixed(std::string_view instruction, std::string variant, std::vector<std::string> carriers,
                        std::vector<std::optional<int64_t>> widths, std::string result,
                        std::optional<int64_t> result_width, std::vector<Expr> sources) const {
    if (sources.size() != carriers.size()) {
      return Failure::unsupported(ptx_.op_name + " requires " + std::to_string(carriers.size()) +
                                  " register sources, got " + std::to_string(sources.size()));
    }
    return BitForm{result_width, std::move(sources), std::move(variant), std::move(carriers), std::move(widths),
                   std::move(result), destination_, instruction};
  }
  Result<BitForm> fixed(std::string_view instruction, std::string variant, std::vector<std::string> carriers,
                        std::vector<std::optional<int64_t>> widths, std::string result,
                        std::optional<int64_t> result_width) const {
    return fixed(instruction, std::move(variant), std::move(carriers), std::move(widths), std::move(result),
                 result_width, sources_);
  }

  const std::string& type() const { return type_; }
  const std::vector<Expr>& sources() const { return sources_; }

 private:
  const DecodedPtx& ptx_;
  std::vector<Expr> sources_;
  Expr destination_;
  std::string type_;
  std::optional<std::string_view> variant_name_;
};

const std::optional<int64_t> kValue;  // a source taken as a value

std::string bits_of(int64_t width) { return "u" + std::to_string(width); }

// and, or, xor, not, cnot, brev: every source, the bits of the type.
Result<BitForm> logical(const Resolver& r, std::string_view op) {
  const std::string_view instruction = instruction_name(op);
  const bool boolean = instruction == "and" || instruction == "or" || instruction == "xor" || instruction == "not";
  if (boolean && r.type() == "pred") {
    BitForm form = r.each(instruction, marker("Pred"), "bool", kValue, "bool", std::nullopt);
    form.predicate_form = true;
    return form;
  }
  Result<int64_t> w = r.width();
  if (!w.ok()) return std::move(w).failure();
  return r.each(instruction, marker("B" + std::to_string(w.value())), bits_of(w.value()), w.value(),
                bits_of(w.value()), w.value());
}

Result<BitForm> counting(const Resolver& r, std::string_view instruction) {
  Result<int64_t> w = r.width();
  if (!w.ok()) return std::move(w).failure();
  return r.fixed(instruction, marker("B" + std::to_string(w.value())), {bits_of(w.value())}, {w.value()}, "u32",
                 std::nullopt);
}

Result<BitForm> shift(const Resolver& r, std::string_view op) {
  const std::string_view instruction = instruction_name(op);
  if (instruction == "shl" || r.type().starts_with("b")) {
    Result<int64_t> w = r.width();
    if (!w.ok()) return std::move(w).failure();
    return r.fixed(instruction, marker("B" + std::to_string(w.value())), {bits_of(w.value()), "u32"},
                   {w.value(), kValue}, bits_of(w.value()), w.value());
  }
  Result<std::string_view> variant = r.typed({"I16", "I32", "I64", "U16", "U32", "U64"});
  if (!variant.ok()) return std::move(variant).failure();
  Result<std::string> t = r.first_carrier();
  if (!t.ok()) return std::move(t).failure();
  return r.fixed(instruction, marker(variant.value()), {t.value(), "u32"}, {kValue, kValue}, t.value(), std::nullopt);
}

// abs and bfe: typed, the result in the source's carrier.
Result<BitForm> typed_value(const Resolver& r, std::string_view instruction,
                            std::initializer_list<std::string_view> accepted, size_t counts) {
  Result<std::string_view> variant = r.typed(accepted);
  if (!variant.ok()) return std::move(variant).failure();
  Result<std::string> t = r.first_carrier();
  if (!t.ok()) return std::move(t).failure();
  std::vector<std::string> carriers = {t.value()};
  carriers.resize(1 + counts, "u32");
  return r.fixed(instruction, marker(variant.value()), std::move(carriers),
                 std::vector<std::optional<int64_t>>(1 + counts), t.value(), std::nullopt);
}

Result<BitForm> bfi(const Resolver& r) {
  Result<int64_t> w = r.width();
  if (!w.ok()) return std::move(w).failure();
  const std::string bits = bits_of(w.value());
  return r.fixed("bfi", marker("B" + std::to_string(w.value())), {bits, bits, "u32", "u32"},
                 {w.value(), w.value(), kValue, kValue}, bits, w.value());
}

Result<BitForm> bfind(const Resolver& r) {
  Result<std::string_view> variant = r.typed({"U32", "U64", "I32", "I64"});
  if (!variant.ok()) return std::move(variant).failure();
  Result<std::string> shiftamt = r.modifier("shiftamt");
  if (!shiftamt.ok()) return std::move(shiftamt).failure();
  Result<std::string> t = r.first_carrier();
  if (!t.ok()) return std::move(t).failure();
  const std::string_view arguments[] = {variant.value(), shiftamt.value().empty() ? "BitPosition" : "ShiftAmount"};
  return r.fixed("bfind", register_call::generic_marker("Bfind", arguments), {t.value()}, {kValue}, "u32",
                 std::nullopt);
}

std::string_view mode_marker(const std::string& mode) { return mode == "clamp" ? "Clamp" : "Wrap"; }

Result<BitForm> szext(const Resolver& r) {
  Result<std::string_view> variant = r.typed({"U32", "I32"});
  if (!variant.ok()) return std::move(variant).failure();
  Result<std::string> mode = r.modifier("mode");
  if (!mode.ok()) return std::move(mode).failure();
  Result<std::string> t = r.first_carrier();
  if (!t.ok()) return std::move(t).failure();
  const std::string_view arguments[] = {variant.value(), mode_marker(mode.value())};
  return r.fixed("szext", register_call::generic_marker("Szext", arguments), {t.value(), "u32"}, {kValue, kValue},
                 t.value(), std::nullopt);
}

// bmsk, fns, shf, prmt: any of the bit widths, always 32 bits wide.
Result<BitForm> word(const Resolver& r, std::string_view op) {
  Result<int64_t> w = r.width();
  if (!w.ok()) return std::move(w).failure();
  if (op == "vura.ptx.bmsk") {
    Result<std::string> mode = r.modifier("mode");
    if (!mode.ok()) return std::move(mode).failure();
    const std::string_view arguments[] = {mode_marker(mode.value())};
    return r.fixed("bmsk", register_call::generic_marker("Bmsk", arguments), {"u32", "u32"}, {32, 32}, "u32", 32);
  }
  if (op == "vura.ptx.fns") {
    return r.fixed("fns", marker("B32"), {"u32", "u32", "i32"}, {32, 32, kValue}, "u32", 32);
  }
  if (op == "vura.ptx.shf") {
    Result<std::string> dir = r.modifier("dir");
    if (!dir.ok()) return std::move(dir).failure();
    Result<std::string> mode = r.modifier("mode");
    if (!mode.ok()) return std::move(mode).failure();
    const std::string_view arguments[] = {dir.value() == "l" ? "Left" : "Right", mode_marker(mode.value())};
    return r.fixed("shf", register_call::generic_marker("Shf", arguments), {"u32", "u32", "u32"}, {32, 32, kValue},
                   "u32", 32);
  }
  Result<std::string> mode = r.modifier("mode");
  if (!mode.ok()) return std::move(mode).failure();
  std::string variant = marker("B32");
  if (!mode.value().empty()) {
    std::optional<std::string_view> permutation = register_call::table_marker(kPermutations, mode.value());
    if (!permutation) return r.unmodeled("has no closed " + frontend::quoted(mode.value()) + " permutation variant");
    const std::string_view arguments[] = {*permutation};
    variant = register_call::generic_marker("Prmt", arguments);
  }
  return r.fixed("prmt", std::move(variant), {"u32", "u32", "u32"}, {32, 32, 32}, "u32", 32);
}

// selp d, a, b, c: the selection predicate c goes first.
Result<BitForm> selp(const Resolver& r) {
  const std::string digits = r.type().size() < 2 ? "" : r.type().substr(1);
  std::optional<int64_t> w = ptx_tables::parse_decimal(digits);
  if (!w) return Failure::host("ValueError", "ValueError: invalid literal for int() with base 10: " + frontend::quoted(digits));
  const std::vector<Expr>& s = r.sources();
  std::vector<Expr> ordered = s.size() == 3 ? std::vector<Expr>{s[2], s[0], s[1]} : s;
  const std::string bits = bits_of(*w);
  return r.fixed("selp", marker("B" + std::to_string(*w)), {"bool", bits, bits}, {kValue, *w, *w}, bits, *w,
                 std::move(ordered));
}

Result<BitForm> dispatch(const Resolver& r, std::string_view op) {
  if (!instruction_name(op).empty()) {
    return op == "vura.ptx.shl" || op == "vura.ptx.shr" ? shift(r, op) : logical(r, op);
  }
  if (op == "vura.ptx.popc") return counting(r, "popc");
  if (op == "vura.ptx.clz") return counting(r, "clz");
  if (op == "vura.ptx.abs") return typed_value(r, "abs", {"I16", "I32", "I64"}, 0);
  if (op == "vura.ptx.bfe") return typed_value(r, "bfe", {"U32", "U64", "I32", "I64"}, 2);
  if (op == "vura.ptx.bfi") return bfi(r);
  if (op == "vura.ptx.bfind") return bfind(r);
  if (op == "vura.ptx.szext") return szext(r);
  if (op == "vura.ptx.bmsk" || op == "vura.ptx.fns" || op == "vura.ptx.shf" || op == "vura.ptx.prmt") {
    return word(r, op);
  }
  if (op == "vura.ptx.selp") return selp(r);
  Result<int64_t> w = r.width();
  if (!w.ok()) return std::move(w).failure();
  return r.unmodeled("has no closed engine instruction");
}

Result<RustValue> lowered_source(Emitter& e, const std::string& op, const BitForm& form, size_t i) {
  const std::string index = std::to_string(i);
  if (form.source_widths[i]) {
    return emit_as_unsigned_bits(e, form.sources[i], *form.source_widths[i], op, "bitop_source_" + index + "_bits");
  }
  Result<RustValue> value = e.emit_expr(form.sources[i]);
  if (!value.ok()) return value;
  Result<RustValue> coerced = e.coerce_value(std::move(value).value(), form.source_carriers[i], "bitop_source_" + index);
  if (!coerced.ok()) return coerced;
  RustValue warp = e.as_warp_value(std::move(coerced).value());
  if (warp.rust_type != form.source_carriers[i]) {
    return Failure::unsupported(op + " source " + index + " lowered to " + warp.rust_type + ", expected " +
                                form.source_carriers[i]);
  }
  return warp;
}

Done bit_op_body(Emitter& e, const DecodedPtx& ptx, const BitForm& form, uint64_t site) {
  const std::string& op = ptx.op_name;
  std::vector<RustValue> sources;
  for (size_t i = 0; i < form.sources.size(); ++i) {
    Result<RustValue> source = lowered_source(e, op, form, i);
    if (!source.ok()) return std::move(source).failure();
    sources.push_back(std::move(source).value());
  }
  const std::string out =
      register_call::emit_register_result(e, "reg::" + std::string(form.instruction), form.variant, sources, site);
  Result<std::string> dtype = analyze::dtype_of(form.destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<RustValue> value = RustValue::new_(out, form.result_carrier, true);
  std::optional<std::string> storage;
  if (form.predicate_form) {
    const std::string truth = e.control_name("decoded_bitop_predicate_u32");
    e.emit_line("let " + truth + " = WarpValue::from_fn(|lane| u32::from(" + out + "[lane]));");
    value = RustValue::named(truth, "u32", true);
  } else if (form.result_width == 16 && (dtype.value() == "bfloat16" || dtype.value() == "float16")) {
    storage = "uint16";
  } else if (form.result_width) {
    value = emit_from_unsigned_bits(e, std::move(value).value(), dtype.value(), *form.result_width, op,
                                    "bitop_result_carrier");
    if (!value.ok()) return std::move(value).failure();
  }
  return memory_support::emit_explicit_buffer_store(e, form.destination, std::move(value).value(), site, std::nullopt,
                                                    std::nullopt, storage);
}

}  // namespace

Result<std::string_view> carrier_rust_type(std::string_view dtype) {
  return ptx_tables::required_marker(kCarriers, dtype);
}

Result<BitForm> resolve_ptx_bit_op(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  std::vector<Expr>& destinations = registers.value().destinations;
  if (destinations.size() != 1) {
    return Failure::unsupported(ptx.op_name + " requires exactly one register destination, got " +
                                std::to_string(destinations.size()));
  }
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  const Resolver resolver(ptx, std::move(registers.value().sources), destinations[0], std::move(type).value());
  return dispatch(resolver, ptx.op_name);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const DecodedPtx*> ptx = ptx_tables::payload(call);
  if (!ptx.ok()) return std::move(ptx).failure();
  Result<BitForm> form = resolve_ptx_bit_op(call, *ptx.value());
  if (!form.ok()) return std::move(form).failure();
  Result<uint64_t> site = ptx_tables::site(e, call);
  if (!site.ok()) return std::move(site).failure();
  return ptx_tables::written(emit_ptx_bit_op(e, *ptx.value(), form.value(), site.value()));
}

Done emit_ptx_bit_op(Emitter& e, const DecodedPtx& ptx, const BitForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "bitop", ptx.op_name + " predicate must lower to bool or integer",
      [&] { return bit_op_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, form.destination, mask.value(), site, form.predicate_form);
}

}  // namespace frontend::emit::ptx_bitops
