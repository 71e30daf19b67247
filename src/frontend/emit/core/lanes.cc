// The lane model of generated code: moving lowered values between the
// lane-uniform, per-lane (`WarpValue`) and lane-set (`WarpMask`) forms, and
// the `let` lines that bind them.
#include <array>
#include <string_view>
#include <utility>

#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

struct ZeroLiteral {
  std::string_view rust_type;
  std::string_view text;
};
constexpr std::array<ZeroLiteral, 2> kVectorZeros = {{
    {"F32x4", "[0.0_f32; 4]"},
    {"U64x2", "[0_u64; 2]"},
}};

}  // namespace

// Scalars get a suffixed literal, such as "0.0_f32" for "f32", while the vector types fall through
// to the table because their zero is an array. An unknown type is a failure rather than a guessed
// literal.
Result<std::string> zero_literal(std::string_view rust_type) {
  if (rust_type == "f32" || rust_type == "f64") return "0.0_" + std::string(rust_type);
  if (rust_type == "bool") return std::string("false");
  if (tables::is_integer_rust_type(rust_type)) return "0_" + std::string(rust_type);
  for (const ZeroLiteral& zero : kVectorZeros) {
    if (zero.rust_type == rust_type) return std::string(zero.text);
  }
  return Failure::unsupported("No numeric zero literal for Rust type " + std::string(rust_type));
}

// Builds text only and emits no line. A uniform value ignores `lane`. With code "v" and lane "3",
// a per-lane value gives "(v)[3]" and a mask "(v).contains(3)"; the parentheses make the index
// apply to the whole of a compound expression.
std::string Emitter::at_lane(const RustValue& value, std::string_view lane) const {
  if (discard_text) return std::string();  // a composite text
  if (!value.varying) return concat({"(", value.code, ")"});
  // Only the literal name "lane" is redirected to the lane context; an explicitly chosen lane is
  // used as given.
  std::string_view chosen = lane == "lane" && lane_context ? std::string_view(*lane_context) : lane;
  if (value.mask) return concat({"(", value.code, ").contains(", chosen, ")"});
  return concat({"(", value.code, ")[", chosen, "]"});
}

Result<std::string> Emitter::boolean_lane(const RustValue& value) const {
  if (value.rust_type != "bool") {
    return Failure::unsupported("A logical expression requires boolean operands");
  }
  return at_lane(value, "lane");
}

// Values that need no statement pass through unchanged, varying ones included, so the uniformity
// check concerns only those about to be bound.
Result<RustValue> Emitter::materialize(RustValue&& value, std::string_view prefix) {
  if (!value.needs_statement) return value;
  if (value.varying || value.mask) {
    return Failure::unsupported("Only uniform scalar expressions can require statement materialization");
  }
  std::string name = temp(prefix);
  emit_built_line([&] { return "let " + name + " = " + value.code + ";"; });
  RustValue bound = RustValue::named(std::move(name), std::move(value.rust_type), false);
  // `named` starts a fresh value, so the storage dtype and elected flag have to be carried over by
  // hand.
  bound.storage_dtype = std::move(value.storage_dtype);
  bound.elected = value.elected;
  return bound;
}

// Unlike `at_lane`, this may emit a `let` line first, returns a value instead of text, and uses
// `lane` exactly as given. Failures and uniform values are returned as `materialize` left them.
Result<RustValue> Emitter::value_at_lane(RustValue&& value, std::string_view lane) {
  Result<RustValue> bound = materialize(std::move(value), "selected_lane_input");
  if (!bound.ok() || !bound.value().varying) return bound;
  RustValue v = std::move(bound).value();
  v.code = v.mask ? "(" + v.code + ").contains(" + std::string(lane) + ")"
                  : "(" + v.code + ")[" + std::string(lane) + "]";
  // The parentheses added above put the code one level deeper. The flags are cleared next because
  // the value is now a scalar; left set, a later `at_lane` would index it again.
  ++v.nesting;
  v.varying = false;
  v.mask = false;
  return v;
}

// A per-lane value is returned without a new binding. A mask must be expanded lane by lane into
// bools, while a uniform value is splatted.
RustValue Emitter::as_warp_value(RustValue&& value) {
  if (value.varying && !value.mask) return value;
  std::string name;
  if (value.mask) {
    name = temp("mask_values");
    emit_line_of({"let ", name, " = WarpValue::from_fn(|lane| ", value.code, ".contains(lane));"});
  } else {
    name = temp("broadcast");
    emit_line_of({"let ", name, " = WarpValue::splat(", value.code, ");"});
  }
  RustValue result = RustValue::named(std::move(name), value.mask ? "bool" : std::move(value.rust_type), true);
  result.elected = value.elected;
  return result;
}

// With a lane context the binding is a scalar computed for that one lane, so the result is not
// varying; otherwise it is a `WarpValue` over the lanes.
RustValue Emitter::emit_varying_value(std::string_view prefix, std::string_view lane_expression,
                                      std::string_view rust_type, bool elected) {
  // The name is taken before the discard test, so `temp` is called once in either mode.
  std::string name = temp(prefix);
  if (discard_text) {
    emit_line("");
  } else if (lane_context) {
    // The inner `let lane` lets an expression that spells out `lane` work without the closure. For
    // context "3" the block begins "{ let lane = 3;".
    emit_line_of({"let ", name, " = { let lane = ", *lane_context, "; ", lane_expression, " };"});
  } else {
    emit_line_of({"let ", name, " = WarpValue::from_fn(|lane| ", lane_expression, ");"});
  }
  RustValue result = RustValue::named(std::move(name), std::string(rust_type), !lane_context);
  result.elected = elected;
  return result;
}

RustValue Emitter::value_of(std::string text, std::string rust_type, bool varying) const {
  // The count must be taken before `text` is moved from on the next line.
  const uint32_t nesting = discard_text ? 0 : static_cast<uint32_t>(late.nesting_in_place(text));
  return RustValue::counted(std::move(text), nesting, std::move(rust_type), varying);
}

RustValue Emitter::emit_varying_mask(std::string_view predicate, bool elected) {
  std::string name = temp("mask");
  if (discard_text) {
    emit_line("");
  } else if (lane_context) {
    emit_line_of({"let ", name, " = { let lane = ", *lane_context, "; ", predicate, " };"});
  } else {
    emit_line_of({"let ", name, " = WarpMask::from_predicate(|lane| ", predicate, ");"});
  }
  RustValue result = RustValue::named(std::move(name), "bool", !lane_context);
  // Under a lane context the binding is a plain bool, and marking it a mask would make later code
  // call `.contains` on it.
  result.mask = !lane_context;
  result.elected = elected;
  return result;
}

// The lane context plays no part here: the helper takes whole values and its result is always
// varying. Varying operands are passed by reference and uniform ones by value, so a varying "a"
// and a uniform "b" give "(&a, b)".
RustValue Emitter::emit_warp_helper(std::string_view helper, std::span<const RustValue* const> operands,
                                    std::string_view rust_type, std::string_view prefix) {
  std::string name = temp(prefix);
  if (discard_text) {
    emit_line("");
    return RustValue::named(std::move(name), std::string(rust_type), true);
  }
  std::string line = concat({"let ", name, " = frontend_expr::", helper, "("});
  // The line still has this length before the first operand, which is how the loop knows to leave
  // out the leading comma.
  const size_t arguments_start = line.size();
  for (const RustValue* operand : operands) {
    if (line.size() != arguments_start) line += ", ";
    if (operand->varying) line += '&';
    line += operand->code;
  }
  line += ");";
  emit_line(line);
  return RustValue::named(std::move(name), std::string(rust_type), true);
}

}  // namespace frontend::emit
