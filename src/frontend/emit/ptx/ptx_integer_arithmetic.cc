/*
 * Maps integer division, remainder, negation, absolute difference, 24-bit, widening and
 * dot-product operations onto engine register calls. emit validates the payload and registers,
 * then instruction picks a builder by operation name, and that builder turns the modifiers into an
 * Instruction: operation, variant marker, source types and result type. emit compares the source
 * count with that list before handing everything to write_register_call. The builders emit no
 * text, so a refused modifier leaves the output untouched.
 */
#include "frontend/emit/ptx/ptx_integer_arithmetic.h"

#include <algorithm>
#include <vector>

#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_integer_arithmetic {
namespace {

using decode::DecodedPtx;
using register_call::marker;

constexpr std::string_view kDivisionTypes[] = {"u16", "u32", "u64", "s16", "s32", "s64"};
// Negation is limited to signed types, unlike the other operations that per_type serves.
constexpr std::string_view kNegationTypes[] = {"s16", "s32", "s64"};
constexpr std::string_view kMul24Types[] = {"u32", "s32"};
// The widest entry is 32 bits, since wide doubles the width and names a 64-bit result at most.
constexpr std::string_view kWideTypes[] = {"u16", "u32", "s16", "s32"};
constexpr std::string_view kDotTypes[] = {"u32", "s32"};

// The engine operation, its variant and the generated types of the
// sources and the result.
struct Instruction {
  // source_types is positional: entry i is the type that source operand i is lowered to, so its
  // length must equal the number of operands.
  std::string operation, variant;
  std::vector<std::string> source_types;
  std::string result_type;
};

Result<std::string> read(const DecodedPtx& ptx, std::string_view slot) { return ptx.modifier(slot); }

// Reads the slot and checks it against the list of the calling operation; a missing slot and a
// type outside the list both come back as a failure.
Result<TypeInfo> typed(const DecodedPtx& ptx, std::string_view slot, std::span<const std::string_view> allowed) {
  Result<std::string> type = read(ptx, slot);
  if (!type.ok()) return std::move(type).failure();
  return type_info(type.value(), allowed);
}

// "Hi" or "Lo" from the "mode" slot.
Result<std::string> half_mode(const DecodedPtx& ptx) {
  Result<std::string> mode = read(ptx, "mode");
  if (!mode.ok()) return mode;
  if (mode.value() == "hi") return std::string("Hi");
  if (mode.value() == "lo") return std::string("Lo");
  return Failure::unsupported(ptx.op_name + " has unsupported mode " + frontend::quoted(mode.value()));
}

// Serves the operations whose sources and result all share one type. The source list takes its
// length from the operand count of the call.
Result<Instruction> per_type(const DecodedPtx& ptx, size_t sources) {
  const std::string& op = ptx.op_name;
  const bool negation = op == "vura.ptx.neg_int";
  Result<TypeInfo> t = typed(ptx, "type", negation ? std::span<const std::string_view>(kNegationTypes) : std::span<const std::string_view>(kDivisionTypes));
  if (!t.ok()) return std::move(t).failure();
  // The engine name is the text after the last dot, so "vura.ptx.div" gives "div"; neg_int is the
  // exception and becomes "neg".
  const std::string operation = negation ? "neg" : op.substr(op.rfind('.') + 1);
  return Instruction{operation, marker(t.value().marker), std::vector<std::string>(sources, t.value().rust_type),
                     t.value().rust_type};
}

// The result keeps the 32-bit type of the sources, as hi or lo selects which part of the product
// is returned.
Result<Instruction> times24(const DecodedPtx& ptx, size_t sources) {
  Result<std::string> mode = half_mode(ptx);
  if (!mode.ok()) return std::move(mode).failure();
  Result<TypeInfo> t = typed(ptx, "type", kMul24Types);
  if (!t.ok()) return std::move(t).failure();
  const bool mad = ptx.op_name == "vura.ptx.mad24";
  std::string saturation;
  // Only mad24 has a saturation slot to read; mul24 skips it and its marker carries no saturation
  // word.
  if (mad) {
    Result<std::string> sat = read(ptx, "sat");
    if (!sat.ok()) return std::move(sat).failure();
    saturation = sat.value().empty() ? "NoSat" : "Sat";
    const bool hi_s32 = mode.value() == "Hi" && t.value().marker == "I32";
    // An empty slot is accepted with every mode and type. A filled one must read "sat" and go with
    // hi and s32, so lo.s32 or hi.u32 with "sat" is refused.
    if (!sat.value().empty() && (sat.value() != "sat" || !hi_s32)) {
      return Failure::unsupported(ptx.op_name + " .sat applies only to the hi.s32 form");
    }
  }
  // Argument order is type, mode, then saturation for mad24 alone; a saturating hi.s32 form has
  // the arguments I32, Hi, Sat.
  std::string variant = marker(t.value().marker) + ", " + marker(mode.value());
  if (mad) variant += ", " + marker(saturation);
  return Instruction{mad ? "mad24" : "mul24", marker(mad ? "Mad24" : "Mul24") + "<" + variant + ">",
                     std::vector<std::string>(sources, t.value().rust_type), t.value().rust_type};
}

Result<Instruction> wide(const DecodedPtx& ptx) {
  Result<std::string> mode = read(ptx, "mode");
  if (!mode.ok()) return std::move(mode).failure();
  if (mode.value() != "wide") return Failure::unsupported(ptx.op_name + " requires the wide mode");
  Result<TypeInfo> t = typed(ptx, "type", kWideTypes);
  if (!t.ok()) return std::move(t).failure();
  // Keeps the sign letter and doubles the width: "i32" becomes "i" plus 64, that is "i64", and
  // "u16" becomes "u32".
  const std::string wide_type = t.value().rust_type.substr(0, 1) + std::to_string(2 * t.value().width);
  const std::string argument = "<" + marker(t.value().marker) + ">";
  const std::string& narrow = t.value().rust_type;
  // The addend of mad_wide is already as wide as the result. For u16 the sources are u16, u16, u32
  // and the result is u32.
  if (ptx.op_name == "vura.ptx.mad_wide") {
    return Instruction{"mad", marker("MadWide") + argument, {narrow, narrow, wide_type}, wide_type};
  }
  return Instruction{"mul", marker("MulWide") + argument, {narrow, narrow}, wide_type};
}

Result<Instruction> dot(const DecodedPtx& ptx) {
  Result<TypeInfo> a = typed(ptx, "atype", kDotTypes);
  if (!a.ok()) return std::move(a).failure();
  Result<TypeInfo> b = typed(ptx, "btype", kDotTypes);
  if (!b.ok()) return std::move(b).failure();
  // The accumulator and the result are unsigned only when both operand types are; u32 with s32 in
  // either order gives i32.
  const std::string c = a.value().marker == "U32" && b.value().marker == "U32" ? "u32" : "i32";
  std::vector<std::string> sources = {a.value().rust_type, b.value().rust_type, c};
  const std::string operands = marker(a.value().marker) + ", " + marker(b.value().marker);
  // Only dp2a reads a mode, which selects a half; dp4a has no such argument.
  if (ptx.op_name == "vura.ptx.dp2a") {
    Result<std::string> mode = half_mode(ptx);
    if (!mode.ok()) return std::move(mode).failure();
    return Instruction{"dp2a", marker("Dp2a") + "<" + operands + ", " + marker(mode.value()) + ">",
                       std::move(sources), c};
  }
  return Instruction{"dp4a", marker("Dp4a") + "<" + operands + ">", std::move(sources), c};
}

Result<Instruction> instruction(const DecodedPtx& ptx, size_t sources) {
  const std::string& op = ptx.op_name;
  if (op == "vura.ptx.div" || op == "vura.ptx.rem" || op == "vura.ptx.sad" || op == "vura.ptx.neg_int") {
    return per_type(ptx, sources);
  }
  if (op == "vura.ptx.mul24" || op == "vura.ptx.mad24") return times24(ptx, sources);
  if (op == "vura.ptx.mul_wide" || op == "vura.ptx.mad_wide") return wide(ptx);
  // Any other name falls through to dot, which treats everything but dp2a as dp4a. A new operation
  // therefore needs its own branch above this line.
  return dot(ptx);
}

}  // namespace

// Derives all spellings of a type from one name: "s16" yields "int16", "i16", "I16" and the width
// 16. Entries in allowed must be a sign letter followed by a decimal width, because the parse at
// the end is dereferenced without a check.
Result<TypeInfo> type_info(std::string_view name, std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    return Failure::unsupported("unsupported PTX integer type " + frontend::quoted(name));
  }
  const bool is_signed = name.starts_with("s");
  const std::string width(name.substr(1));
  return TypeInfo{(is_signed ? "int" : "uint") + width, (is_signed ? "i" : "u") + width,
                  (is_signed ? "I" : "U") + width, *ptx_tables::parse_decimal(width)};
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const DecodedPtx*> payload = ptx_tables::payload(call);
  if (!payload.ok()) return std::move(payload).failure();
  const DecodedPtx& ptx = *payload.value();
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  register_call::RegisterOperands& operands = registers.value();
  if (operands.destinations.size() != 1) return Failure::unsupported(ptx.op_name + " requires exactly one destination");
  // The operand count is passed in because per_type and times24 size their type lists by it, while
  // wide and dot return lists of fixed length.
  Result<Instruction> chosen = instruction(ptx, operands.sources.size());
  if (!chosen.ok()) return std::move(chosen).failure();
  Instruction& form = chosen.value();
  // This must come before the call is built, since the source list is moved away there and types
  // are matched to sources by position.
  if (operands.sources.size() != form.source_types.size()) {
    return Failure::unsupported(ptx.op_name + " schema has " + std::to_string(operands.sources.size()) +
                                " sources, expected " + std::to_string(form.source_types.size()));
  }
  return ptx_tables::write_register_call(
      e, call,
      register_call::RegisterCall::new_(operands.destinations[0], std::move(operands.sources), form.operation,
                                        std::move(form.variant), std::move(form.source_types), form.result_type),
      "integer_arithmetic", "integer arithmetic predicate must be bool or integer");
}

}  // namespace frontend::emit::ptx_integer_arithmetic
