// Pointer expressions: byte offsets of a physical pointer, and null tests of
// a pointer or a raw 64-bit address.
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

bool is_pointer(const RustValue& value) { return value.rust_type == "PhysicalPtr"; }

}  // namespace

// Handles pointer + integer, integer + pointer and pointer - integer. Other combinations, such as
// pointer - pointer, return an empty answer and are left to the caller's numeric path.
Result<std::optional<RustValue>> Emitter::emit_pointer_arithmetic(std::string_view kind, const RustValue& lhs,
                                                                  const RustValue& rhs) {
  using Answer = std::optional<RustValue>;
  const bool left_pointer = is_pointer(lhs), right_pointer = is_pointer(rhs);
  if (left_pointer == right_pointer || (kind != "Add" && kind != "Sub") || (kind == "Sub" && !left_pointer)) {
    return Answer();
  }
  const RustValue& pointer = left_pointer ? lhs : rhs;
  const RustValue& offset = left_pointer ? rhs : lhs;
  if (!tables::is_integer_rust_type(offset.rust_type)) {
    return Failure::unsupported("PhysicalPtr byte offsets must be integer scalars or lane vectors");
  }
  // Widening to i64 and spreading to a warp value gives uniform and per-lane offsets one shared
  // form, which can be indexed by lane below.
  Result<RustValue> wide = as_i64(RustValue(offset));
  if (!wide.ok()) return std::move(wide).failure();
  RustValue bytes = as_warp_value(std::move(wide).value());
  if (kind == "Sub") {
    std::string negated = temp("pointer_sub_offset");
    // Subtraction becomes addition of the negated offset: 5 turns into -5. The wrapping form
    // cannot panic; the smallest i64 stays itself.
    emit_line("let " + negated + " = WarpValue::from_fn(|lane| " + bytes.code + "[lane].wrapping_neg());");
    bytes = RustValue::named(std::move(negated), "i64", true);
  }
  std::string name = temp("pointer_byte_offset");
  // The line can return early through its question marks, so it is written out as a statement and
  // the result is a plain name. That result is varying even if pointer and offset were uniform.
  emit_line("let " + name + " = " + pointer.code + ".with_byte_offset(&" + bytes.code +
            ", 1_usize, ctx.active_mask())?.into_byte_address(ctx.active_mask())?;");
  return Answer(RustValue::named(std::move(name), "PhysicalPtr", true));
}

// Answers only EQ and NE between one pointer and a literal zero; anything else comes back empty
// for the ordinary comparison to handle.
Result<std::optional<RustValue>> Emitter::emit_pointer_zero_comparison(std::string_view kind,
                                                                       const tvm::ir::Expr& lhs_expr,
                                                                       const tvm::ir::Expr& rhs_expr,
                                                                       const RustValue& lhs, const RustValue& rhs) {
  using Answer = std::optional<RustValue>;
  const bool left_pointer = is_pointer(lhs), right_pointer = is_pointer(rhs);
  if (left_pointer == right_pointer) return Answer();
  std::optional<int64_t> other = analyze::int_imm(left_pointer ? rhs_expr : lhs_expr);
  // When the other side is no integer literal the optional is empty, which also compares unequal
  // to 0 and so leaves here.
  if (other != 0 || (kind != "EQ" && kind != "NE")) return Answer();
  Result<RustValue> null = emit_pointer_is_null(left_pointer ? lhs : rhs);
  if (!null.ok()) return std::move(null).failure();
  RustValue v = std::move(null).value();
  // The negation adds one pair of parentheses and one level: false becomes !(false).
  if (kind == "NE") {
    v.code = "!(" + v.code + ")";
    ++v.nesting;
  }
  return Answer(std::move(v));
}

// Accepts a physical pointer or a u64 address and refuses other types. The address test follows
// its operand: a mask if it varies, otherwise a scalar bool.
Result<RustValue> Emitter::emit_pointer_is_null(const RustValue& value) {
  if (value.rust_type == "PhysicalPtr") {
    // A physical pointer into simulated memory is never null.
    return RustValue::named("false", "bool", false);
  }
  if (value.rust_type != "u64") return Failure::unsupported("null comparison requires a uint64 address");
  Result<NestedText> address = numeric_atom(value, "u64");
  if (!address.ok()) return std::move(address).failure();
  std::string test = "(" + address.value().text + " == 0_u64)";
  RustValue result = value.varying ? emit_varying_mask(test, value.elected)
                                   : RustValue::counted(test, address.value().nesting + 1, "bool", false);
  result.elected = value.elected;
  // Instrumentation is attached to the innermost call being lowered, so without one the plain
  // result is returned.
  if (call_stack.empty()) return result;
  const RustValue* operands[] = {&value};
  return instrument(call_stack.back(), "Call:is_nullptr", operands, std::move(result));
}

}  // namespace frontend::emit
