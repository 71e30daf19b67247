/*
 * Turns a comparison or selection into a CompareForm, then emits from that form alone.
 * compare_form picks the builder by instruction name, which fixes the marker, the source types and
 * how each source is carried, and attaches the decoded operands afterwards. compare_body lowers
 * the sources, emits the one engine call and chooses among three ways to store its result:
 * selected bits, one or two predicates, or a plain set value. The body runs inside the predicated
 * region; each destination is finished afterwards with the mask that region returns.
 */
#include "frontend/emit/ptx/ptx_compare.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_compare {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;
using Row = std::pair<std::string_view, std::string_view>;

constexpr Row kCombines[] = {{"and", "BoolAnd"}, {"or", "BoolOr"}, {"xor", "BoolXor"}};

constexpr Row kClasses[] = {
    {"finite", "Finite"}, {"infinite", "Infinite"}, {"number", "Number"},
    {"notanumber", "NotANumber"}, {"normal", "Normal"}, {"subnormal", "Subnormal"},
};

// The types whose sources are taken as raw bits.
constexpr std::string_view kBitTypes[] = {"b16", "b32", "b64"};

// These op lists overlap and are tested independently: "vura.ptx.set_bool" is both a set and a
// combined op, so it takes a dtype marker and a combine marker. A new instruction has to be
// entered in each list that applies to it.
constexpr std::string_view kSetOps[] = {"vura.ptx.set", "vura.ptx.set_bool", "vura.ptx.set_half",
                                        "vura.ptx.set_half_bool"};
// These take a "boolop" modifier and one extra bool source after the two compared values.
constexpr std::string_view kCombinedOps[] = {"vura.ptx.set_bool", "vura.ptx.set_half_bool", "vura.ptx.setp_bool",
                                             "vura.ptx.setp_half_bool", "vura.ptx.setp_bool_pq",
                                             "vura.ptx.setp_half_bool_pq"};
// For these the marker asks the engine for a pair of predicates, which store_predicates
// destructures.
constexpr std::string_view kPairOps[] = {"vura.ptx.setp_pq", "vura.ptx.setp_half_pq", "vura.ptx.setp_bool_pq",
                                         "vura.ptx.setp_half_bool_pq"};
// The instructions whose destinations are predicate registers.
constexpr std::string_view kPredicateOps[] = {
    "vura.ptx.setp",      "vura.ptx.testp",          "vura.ptx.setp_pq",
    "vura.ptx.setp_half", "vura.ptx.setp_bool",      "vura.ptx.setp_bool_pq",
    "vura.ptx.setp_half_pq", "vura.ptx.setp_half_bool", "vura.ptx.setp_half_bool_pq"};

template <size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Destination counts are not checked when the form is built, so the store paths return this before
// they index a destination that is not there.
Failure no_destination() { return Failure::host("ValueError", "IndexError: tuple index out of range"); }

// The span only borrows the braced list, which lives until the end of the calling expression; that
// is long enough because the marker is built before this returns.
std::string generic(std::string_view name, std::initializer_list<std::string_view> arguments) {
  return register_call::generic_marker(name, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

// Builds the slct form: two data sources passed as bits and a selector passed as a value of
// "ctype". Only the width of "dtype" matters to the data, so "s32" and "f32" both give u32
// carriers and a B32 marker.
Result<CompareForm> slct_form(const DecodedPtx& ptx, std::string_view subnormal) {
  Result<std::string> dtype = ptx.modifier("dtype");
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string> ctype = ptx.modifier("ctype");
  if (!ctype.ok()) return std::move(ctype).failure();
  // Drops the type letter and parses the rest: "f64" gives 64. The empty test is needed because
  // substr(1) on an empty view throws.
  std::optional<int64_t> parsed = ptx_tables::parse_decimal(std::string_view(dtype.value()).substr(dtype.value().empty() ? 0 : 1));
  if (!parsed) return Failure::host("ValueError", "ValueError: slct dtype " + frontend::quoted(dtype.value()));
  const int64_t width = *parsed;
  Result<std::string_view> selector = ptx_tables::rust_type(ctype.value());
  if (!selector.ok()) return std::move(selector).failure();
  Result<std::string_view> selector_marker = ptx_tables::required_marker(ptx_tables::ptx_types(), ctype.value());
  if (!selector_marker.ok()) return std::move(selector_marker).failure();
  const std::string bits = "u" + std::to_string(width);
  const std::string b = "B" + std::to_string(width);
  CompareForm form;
  form.result_kind = 1;
  // A nonzero width is also what store_selection uses to turn the result bits back into the
  // destination's dtype.
  form.slct_width = width;
  form.source_types = {bits, bits, std::string(selector.value())};
  // The third entry is the selector, whose number type decides the test, so it is coerced as a
  // value instead of being taken as bits.
  form.source_carriers = {{true, width}, {true, width}, {false, 0}};
  form.marker = generic("Slct", {b, selector_marker.value(), subnormal});
  form.result_type = bits;
  form.engine_op = "slct";
  return form;
}

// Takes a single source and no subnormal mode: the marker holds just the type and the class, so
// "ftz" does not affect it.
Result<CompareForm> testp_form(const DecodedPtx& ptx) {
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<std::string> op = ptx.modifier("op");
  if (!op.ok()) return std::move(op).failure();
  std::optional<std::string_view> class_marker = register_call::table_marker(kClasses, op.value());
  std::optional<std::string_view> type_marker = register_call::table_marker(ptx_tables::ptx_types(), type.value());
  if (!class_marker || !type_marker) return decode::unmodeled_form(ptx, "has no closed classification variant");
  Result<std::string_view> source = ptx_tables::rust_type(type.value());
  if (!source.ok()) return std::move(source).failure();
  CompareForm form;
  form.source_types = {std::string(source.value())};
  form.source_carriers = {{false, 0}};
  form.marker = generic("Testp", {*type_marker, *class_marker});
  form.result_type = "bool";
  form.engine_op = "testp";
  return form;
}

// Serves both the set and the setp families. They share the type, comparison and combine handling
// and part only at the marker and the result type.
Result<CompareForm> set_form(const DecodedPtx& ptx, std::string_view subnormal) {
  // A "stype" modifier wins; "type" is read, and required, only when "stype" is empty.
  std::string type = ptx.modifier_or_empty("stype");
  if (type.empty()) {
    Result<std::string> plain = ptx.modifier("type");
    if (!plain.ok()) return std::move(plain).failure();
    type = std::move(plain).value();
  }
  std::optional<std::string_view> type_marker = register_call::table_marker(ptx_tables::ptx_types(), type);
  Result<std::string> cmp = ptx.modifier("cmp");
  if (!cmp.ok()) return std::move(cmp).failure();
  std::optional<std::string_view> comparison = register_call::table_marker(ptx_tables::comparisons(), cmp.value());
  // Both lookups are tested together, ahead of the dereferences that build the marker.
  if (!comparison || !type_marker) return decode::unmodeled_form(ptx, "has no closed type/comparison variant");
  std::pair<bool, int64_t> carrier = {false, 0};
  // "b32" becomes {true, 32}. Other types keep {false, 0} and are coerced to their generated type.
  // The dereference relies on each entry of kBitTypes being a letter followed by digits.
  if (among(kBitTypes, type)) carrier = {true, *ptx_tables::parse_decimal(type.substr(1))};
  Result<std::string_view> source = ptx_tables::rust_type(type);
  if (!source.ok()) return std::move(source).failure();
  CompareForm form;
  form.source_types = {std::string(source.value()), std::string(source.value())};
  form.source_carriers = {carrier, carrier};
  const std::string& op = ptx.op_name;
  const bool set = among(kSetOps, op);
  std::string_view dtype_marker;
  std::string dtype;
  // Only set has a destination type in its marker; setp results are bool, so "dtype" is not read
  // for them.
  if (set) {
    Result<std::string> read = ptx.modifier("dtype");
    if (!read.ok()) return std::move(read).failure();
    dtype = std::move(read).value();
    Result<std::string_view> marker = ptx_tables::required_marker(ptx_tables::ptx_types(), dtype);
    if (!marker.ok()) return std::move(marker).failure();
    dtype_marker = marker.value();
  }
  std::optional<std::string_view> combine;
  if (among(kCombinedOps, op)) {
    Result<std::string> boolop = ptx.modifier("boolop");
    if (!boolop.ok()) return std::move(boolop).failure();
    Result<std::string_view> marker = ptx_tables::required_marker(kCombines, boolop.value());
    if (!marker.ok()) return std::move(marker).failure();
    combine = marker.value();
    // The Boolean goes last, as source index 2, and raises the operand count that compare_form
    // expects from 2 to 3.
    form.source_types.push_back("bool");
    form.source_carriers.emplace_back(false, 0);
  }
  if (set) {
    form.marker = combine ? generic("SetBool", {*type_marker, *comparison, dtype_marker, *combine, subnormal})
                          : generic("Set", {*type_marker, *comparison, dtype_marker, subnormal});
    Result<std::string_view> result = ptx_tables::rust_type(dtype);
    if (!result.ok()) return std::move(result).failure();
    form.result_type = std::string(result.value());
    form.engine_op = "set";
    return form;
  }
  const bool pair = among(kPairOps, op);
  if (combine) {
    // For "vura.ptx.setp_bool_pq" with "and" this names SetpPairBool with the type, the
    // comparison, BoolAnd and the subnormal mode, in that order.
    form.marker = generic(pair ? "SetpPairBool" : "SetpBool", {*type_marker, *comparison, *combine, subnormal});
  } else {
    form.marker = generic(pair ? "SetpPair" : "Setp", {*type_marker, *comparison, subnormal});
  }
  form.result_type = "bool";
  form.engine_op = "setp";
  return form;
}

Result<CompareForm> compare_form(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  // A nonempty "ftz" selects flushing, whatever its text is.
  const std::string_view subnormal = ptx.modifier_or_empty("ftz").empty() ? "PreserveSubnormal" : "Ftz";
  Result<CompareForm> form = ptx.op_name == "vura.ptx.slct"    ? slct_form(ptx, subnormal)
                             : ptx.op_name == "vura.ptx.testp" ? testp_form(ptx)
                                                               : set_form(ptx, subnormal);
  if (!form.ok()) return form;
  // The builders work from modifiers alone, so the operands are moved in here, once the form is
  // known to be valid.
  form.value().destinations = std::move(registers.value().destinations);
  form.value().sources = std::move(registers.value().sources);
  // lowered_source indexes source_types and source_carriers by source position, so the counts must
  // agree: 1 for testp, 2 for a plain set or setp, 3 for slct and the combined forms.
  if (form.value().sources.size() != form.value().source_types.size()) {
    return Failure::unsupported(ptx.op_name + " has " + std::to_string(form.value().sources.size()) +
                                " register sources, expected " + std::to_string(form.value().source_types.size()));
  }
  return form;
}

// Lowers source i as its carrier says. Raw sources return at once as unsigned bits of the given
// width; the others are coerced and must then have exactly the expected type.
Result<RustValue> lowered_source(Emitter& e, const std::string& op, const CompareForm& form, size_t i) {
  const std::string index = std::to_string(i);
  const auto [raw, width] = form.source_carriers[i];
  if (raw) return emit_as_unsigned_bits(e, form.sources[i], width, op, "compare_source_" + index + "_bits");
  Result<RustValue> value = e.emit_expr(form.sources[i]);
  if (!value.ok()) return value;
  Result<RustValue> coerced =
      e.coerce_value(e.observe_pointer_bits(std::move(value).value()), form.source_types[i], "compare_source_" + index);
  if (!coerced.ok()) return coerced;
  RustValue warp = e.as_warp_value(std::move(coerced).value());
  // The marker already commits the engine to this type, so a source that coercion left in another
  // type is refused here instead of reaching the generated call.
  if (warp.rust_type != form.source_types[i]) {
    return Failure::unsupported(op + " source " + index + " lowered to " + warp.rust_type + ", expected " +
                                form.source_types[i]);
  }
  return warp;
}

Done store(Emitter& e, const Expr& destination, RustValue value, uint64_t site,
           const std::optional<std::string>& storage = std::nullopt) {
  return memory_support::emit_explicit_buffer_store(e, destination, std::move(value), site, std::nullopt, std::nullopt,
                                                    storage);
}

// The engine returns slct data as an unsigned word of slct_width bits, so the word has to be
// reinterpreted, not numerically converted, before it is stored.
Done store_selection(Emitter& e, const DecodedPtx& ptx, const CompareForm& form, const std::string& raw,
                     uint64_t site) {
  const std::string bits = e.control_name("decoded_" + std::string(form.engine_op) + "_bits");
  e.emit_line("let " + bits + " = v2_register_out(" + raw + ");");
  if (form.destinations.empty()) return no_destination();
  Result<std::string> dtype = analyze::dtype_of(form.destinations[0]);
  if (!dtype.ok()) return std::move(dtype).failure();
  RustValue value = RustValue::named(bits, form.result_type, true);
  // 16-bit floats skip the reinterpretation: the u16 word is stored as it is, with "uint16" given
  // as the storage dtype.
  if (form.slct_width == 16 && (dtype.value() == "float16" || dtype.value() == "bfloat16")) {
    return store(e, form.destinations[0], std::move(value), site, std::string("uint16"));
  }
  // For example, a float32 destination with width 32 gets the float whose bit pattern is the u32
  // result.
  Result<RustValue> read =
      emit_from_unsigned_bits(e, std::move(value), dtype.value(), form.slct_width, ptx.op_name, "compare_result_carrier");
  if (!read.ok()) return std::move(read).failure();
  return store(e, form.destinations[0], std::move(read).value(), site);
}

// With one destination the raw result is read as a single register; otherwise it is destructured
// as a pair.
Done store_predicates(Emitter& e, const CompareForm& form, const std::string& raw, uint64_t site) {
  if (form.destinations.size() == 1) {
    return store(e, form.destinations[0], compare_predicate_u32(e, raw, "compare_result"), site);
  }
  const std::string first = e.control_name("compare_first_raw");
  const std::string second = e.control_name("compare_second_raw");
  e.emit_line("let (" + first + ", " + second + ") = " + raw + ";");
  // Both halves become u32 words before the first store is emitted, so neither word is computed
  // after a store.
  RustValue p = compare_predicate_u32(e, first, "compare_first");
  RustValue q = compare_predicate_u32(e, second, "compare_second");
  if (form.destinations.size() < 2) return no_destination();
  Done stored = store(e, form.destinations[0], std::move(p), site);
  if (!stored.ok()) return stored;
  return store(e, form.destinations[1], std::move(q), site);
}

// Order matters in the generated text: sources are lowered first, then the call that names them,
// then the reads and stores of its result.
Done compare_body(Emitter& e, const DecodedPtx& ptx, const CompareForm& form, uint64_t site) {
  std::vector<std::string> sources;
  for (size_t i = 0; i < form.sources.size(); ++i) {
    Result<RustValue> source = lowered_source(e, ptx.op_name, form, i);
    if (!source.ok()) return std::move(source).failure();
    sources.push_back(std::move(source).value().code);
  }
  const std::string operation = "reg::" + std::string(form.engine_op);
  const std::string raw = e.control_name("decoded_" + std::string(form.engine_op) + "_raw");
  e.emit_line("let " + raw + " = " +
              abi::lane_call(operation, abi::site(site), {ptx_tables::register_operands(sources)}, form.marker) + ";");
  // slct is recognised by result_kind and leaves first. Predicate destinations follow, and only
  // the set family reaches the plain store at the end.
  if (form.result_kind == 1) return store_selection(e, ptx, form, raw, site);
  if (among(kPredicateOps, ptx.op_name)) return store_predicates(e, form, raw, site);
  const std::string value = e.control_name("decoded_" + std::string(form.engine_op));
  e.emit_line("let " + value + " = v2_register_out(" + raw + ");");
  if (form.destinations.empty()) return no_destination();
  return store(e, form.destinations[0], RustValue::named(value, form.result_type, true), site);
}

}  // namespace

// Emits two bindings, the Boolean register read out and its per-lane u32 form, and returns the
// name of the second. The base text keeps the generated names of p and q recognisable.
RustValue compare_predicate_u32(Emitter& e, std::string_view register_text, std::string_view base) {
  const std::string predicate = e.control_name(std::string(base) + "_predicate");
  const std::string word = e.control_name(std::string(base) + "_u32");
  e.emit_line("let " + predicate + " = v2_register_out(" + std::string(register_text) + ");");
  e.emit_line("let " + word + " = WarpValue::from_fn(|lane| u32::from(" + predicate + "[lane]));");
  return RustValue::named(word, "u32", true);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const DecodedPtx*> ptx = ptx_tables::payload(call);
  if (!ptx.ok()) return std::move(ptx).failure();
  Result<CompareForm> form = compare_form(call, *ptx.value());
  if (!form.ok()) return std::move(form).failure();
  // The site is requested only after the form has been accepted, so an unsupported instruction
  // fails before asking for one.
  Result<uint64_t> site = ptx_tables::site(e, call);
  if (!site.ok()) return std::move(site).failure();
  return ptx_tables::written(emit_ptx_compare(e, *ptx.value(), form.value(), site.value()));
}

Done emit_ptx_compare(Emitter& e, const DecodedPtx& ptx, const CompareForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "ptx_compare", ptx.op_name + " predicate must lower to bool or integer",
      [&] { return compare_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  // The same list that chose the predicate store also tells the finishing step that the
  // destinations are predicates; the two uses have to agree.
  const bool predicates = among(kPredicateOps, ptx.op_name);
  // A pair form finishes p and then q under the same mask, and the first failure ends the loop.
  for (const Expr& destination : form.destinations) {
    Done finished = ptx_tables::finish_destination(e, ptx, destination, mask.value(), site, predicates);
    if (!finished.ok()) return finished;
  }
  return done();
}

}  // namespace frontend::emit::ptx_compare
