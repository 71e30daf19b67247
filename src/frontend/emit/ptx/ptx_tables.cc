/*
 * Supplies the PTX register emitters with their name tables and with the steps they share around
 * an instruction. Lookups turn a PTX name into marker or type text and fail with a key error on a
 * miss. Around the instruction, a handler checks the payload, takes a site number, writes the body
 * within a predicate region, and passes the returned mask on to finish the destinations. Nothing
 * is kept between calls; the text goes through the emitter passed in.
 */
#include "frontend/emit/ptx/ptx_tables.h"

#include <charconv>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_tables {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Signed types change their letter on the way to the engine, as "s32" to "I32", so a marker can't
// be had by upper-casing the key.
constexpr Row kPtxTypes[] = {
    {"b16", "B16"},     {"b32", "B32"},     {"b64", "B64"},       {"b128", "B128"}, {"u8", "U8"},
    {"u16", "U16"},     {"u32", "U32"},     {"u64", "U64"},       {"s8", "I8"},     {"s16", "I16"},
    {"s32", "I32"},     {"s64", "I64"},     {"s16x2", "I16x2"},   {"u16x2", "U16x2"}, {"f16", "F16"},
    {"bf16", "Bf16"},   {"f16x2", "F16x2"}, {"bf16x2", "Bf16x2"}, {"f32", "F32"},   {"f64", "F64"},
    {"tf32", "Tf32"},   {"pred", "Pred"},
};

constexpr Row kComparisons[] = {
    {"eq", "Eq"},   {"ne", "Ne"},   {"lt", "Lt"},   {"le", "Le"},   {"gt", "Gt"},   {"ge", "Ge"},
    {"lo", "Lt"},   {"ls", "Le"},   {"hi", "Gt"},   {"hs", "Ge"},   {"equ", "Equ"}, {"neu", "Neu"},
    {"ltu", "Ltu"}, {"leu", "Leu"}, {"gtu", "Gtu"}, {"geu", "Geu"}, {"num", "Num"}, {"nan", "Nan"},
};

// Holds fewer types than kPtxTypes: "u8", "s8", "b128", "pred" and the packed integers, among
// others, have no row, and rust_type fails on them. Half floats travel as their raw bits, "f16" as
// u16 and "f16x2" as u32.
constexpr Row kRustTypes[] = {
    {"b16", "u16"},   {"u16", "u16"}, {"f16", "u16"}, {"bf16", "u16"}, {"b32", "u32"},
    {"u32", "u32"},   {"f16x2", "u32"}, {"bf16x2", "u32"}, {"b64", "u64"}, {"u64", "u64"},
    {"s16", "i16"},   {"s32", "i32"}, {"s64", "i64"}, {"f32", "f32"},  {"f64", "f64"},
};

}  // namespace

MarkerTable ptx_types() { return kPtxTypes; }
MarkerTable comparisons() { return kComparisons; }

Failure key_error(std::string_view key) { return Failure::host("ValueError", "KeyError: " + frontend::quoted(key)); }

Result<std::string_view> required_marker(MarkerTable table, std::string_view key) {
  if (std::optional<std::string_view> marker = register_call::table_marker(table, key)) return *marker;
  return key_error(key);
}

Result<std::string_view> rust_type(std::string_view ptx_type) { return required_marker(kRustTypes, ptx_type); }

std::optional<int64_t> parse_decimal(std::string_view text) {
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (text.starts_with("+")) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be used: "12" gives 12, while "12x", a lone "+" and a number too
  // large for int64_t give no value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<const decode::DecodedPtx*> payload(const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  return &*call.ptx;
}

Result<uint64_t> site(const Emitter& e, const decode::Decoded& call) {
  // A site carried by the call wins; the emitter is asked for an id only when there is none.
  if (call.site) return static_cast<uint64_t>(*call.site);
  Result<int64_t> id = e.static_op_id(call.call);
  if (!id.ok()) return std::move(id).failure();
  return static_cast<uint64_t>(id.value());
}

Result<std::string> in_predicated_region(Emitter& e, const decode::DecodedPtx& ptx, std::string_view prefix,
                                         std::string_view message, const std::function<Done()>& body) {
  Result<memory_support::PredicatedRegion> region =
      memory_support::open_shadow_predicated_region(e, ptx.predicate, prefix, message);
  if (!region.ok()) return std::move(region).failure();
  // The mask is copied out before the region is moved into the closing call.
  std::string mask = region.value().mask;
  Done written = body();
  // Closing comes before the check of the body's outcome, so a failed body does not leave the
  // region open in the emitter.
  memory_support::close_predicated_region(e, std::move(region).value());
  if (!written.ok()) return std::move(written).failure();
  return mask;
}

Done finish_destination(Emitter& e, const decode::DecodedPtx& ptx, const tvm::ir::Expr& destination,
                        std::string_view mask, uint64_t site, bool predicate_destination) {
  Result<std::string> dtype = analyze::dtype_of(destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The finishing step takes a list of destinations under one dtype, so each is passed alone, with
  // its own dtype.
  const std::optional<tvm::ir::Expr> destinations[] = {destination};
  return memory_support::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, destinations,
                                                        dtype.value(), mask, site, predicate_destination);
}

std::string register_operands(const std::vector<std::string>& values) {
  // A single value must stay bare: in parentheses with no trailing comma it would not be a tuple
  // anyway. Two values a and b give "(a, b)", each wrapped as a register value.
  if (values.size() == 1) return abi::register_value(values[0]);
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + abi::register_value(values[i]);
  return "(" + text + ")";
}

schema::HandlerResult write_register_call(Emitter& e, const decode::Decoded& call,
                                          register_call::RegisterCall instruction, std::string_view region,
                                          std::string message) {
  // Replaces whatever predication the caller's instruction carried.
  instruction.predication = std::make_pair(std::string(region), std::move(message));
  Result<uint64_t> at = site(e, call);
  if (!at.ok()) return std::move(at).failure();
  return written(register_call::emit_register_call(e, call, instruction, at.value()));
}

schema::HandlerResult written(Done outcome) {
  if (!outcome.ok()) return std::move(outcome).failure();
  // Success is an empty optional, which tells the caller that there is no value to use.
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::ptx_tables
