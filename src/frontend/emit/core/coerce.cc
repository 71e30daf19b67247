// Conversions of lowered values between generated types and dtypes, the
// per-lane operand texts of arithmetic, the rounding of storage-only float
// results, and the element-wise operations the engine's shared
// `frontend_expr` helpers write warp-wide.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

// The storage-only float dtypes, carried as "f32" and rounded through the
// engine's bit-encoding pair.
constexpr std::array<StorageFloatCodec, 4> kStorageFloats = {{
    {"float16", "f32_to_fp16_bits", "fp16_bits_to_f32", 2},
    {"bfloat16", "f32_to_bf16_bits", "bf16_bits_to_f32", 2},
    {"float8_e4m3fn", "f32_to_float8_e4m3fn_bits", "float8_e4m3fn_bits_to_f32", 1},
    {"float8_e8m0fnu", "f32_to_float8_e8m0fnu_bits", "float8_e8m0fnu_bits_to_f32", 1},
}};

// Tests the generated Rust type and not the dtype, so a storage-only float, being carried as
// "f32", counts as a float here.
bool is_float_type(std::string_view t) { return t == "f32" || t == "f64"; }

// "v" for a varying operand and "s" for a uniform one, in operand order.
std::string operand_letters(std::span<const RustValue* const> operands) {
  std::string letters;
  for (const RustValue* operand : operands) letters += operand->varying ? 'v' : 's';
  return letters;
}

// Operands of the shared integer cast have to be neither a mask nor an expression that still needs
// its own statement.
bool shared_helper_operand(const RustValue& value) { return !value.mask && !value.needs_statement; }

// The helper name of a shared call atom, or none when the form is not one
// the engine provides.
std::optional<std::string> shared_call_atom_name(std::string_view name,
                                                 std::span<const RustValue* const> operands,
                                                 std::string_view t) {
  // Exact match of operand count and types. The count is compared first, which keeps the
  // `operands[i++]` below in range.
  auto types_are = [&](std::initializer_list<std::string_view> types) {
    if (operands.size() != types.size()) return false;
    size_t i = 0;
    for (std::string_view type : types) {
      if (operands[i++]->rust_type != type) return false;
    }
    return true;
  };
  std::string plain(name);
  // Only a reinterpretation between an integer and a float has a helper: "u32" to "f32" gives
  // "u32::reinterpret::f32", while integer to integer gives none and is left to the caller.
  if (name == "reinterpret" && operands.size() == 1) {
    const std::string& from = operands[0]->rust_type;
    bool int_to_float = tables::is_integer_rust_type(from) && is_float_type(t);
    bool float_to_int = is_float_type(from) && tables::is_integer_rust_type(t);
    if (int_to_float || float_to_int) return from + "::reinterpret::" + std::string(t);
    return std::nullopt;
  }
  if (name == "bitwise_and" || name == "bitwise_or" || name == "bitwise_xor") {
    if (tables::is_integer_rust_type(t) && types_are({t, t})) {
      return std::string(t) + "::" + plain + "::" + operand_letters(operands);
    }
    return std::nullopt;
  }
  if (name == "shift_left" || name == "shift_right") {
    // The shift count has to be "u32" whatever the shifted type is. A varying "i64" shifted by a
    // uniform "u32" gives "i64::shift_left::vs"; a count of type "i64" gives none.
    if (tables::is_integer_rust_type(t) && types_are({t, "u32"})) {
      return std::string(t) + "::" + plain + "::" + operand_letters(operands);
    }
    return std::nullopt;
  }
  if (name == "make_float2") {
    if (types_are({"f32", "f32"})) return plain + "::" + operand_letters(operands);
    return std::nullopt;
  }
  struct Unary {
    std::string_view name, operand, result;
  };
  static constexpr Unary kUnary[] = {
      {"fp16_bits_to_f32", "u16", "f32"}, {"bf16_bits_to_f32", "u16", "f32"},
      {"f32_to_fp16_bits", "f32", "u16"}, {"f32_to_bf16_bits", "f32", "u16"},
      {"float_as_uint", "f32", "u32"},    {"uint_as_float", "u32", "f32"},
      {"float2_x", "u64", "f32"},         {"float2_y", "u64", "f32"},
  };
  // Name, result and operand type must all match a row. These names carry no operand letters:
  // `emit_shared_call_atom` demands at least one varying operand, so the single operand here is a
  // varying one.
  for (const Unary& row : kUnary) {
    if (row.name == name && row.result == t && types_are({row.operand})) return plain;
  }
  return std::nullopt;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out(text);
  // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative values
  // other than EOF, which a signed `char` can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sums the sizes first so that the result is allocated once, then copies each part behind the
// previous one. Empty parts add nothing.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text(size, '\0');
  char* out = text.data();
  for (std::string_view part : parts) {
    std::char_traits<char>::copy(out, part.data(), part.size());
    out += part.size();
  }
  return text;
}

// The pointer leads into a constant table with static lifetime, so callers may keep it. Null means
// that the dtype is not a storage-only float, which is what `is_storage_only_float` tests.
const StorageFloatCodec* storage_float_codec(std::string_view dtype) {
  for (const StorageFloatCodec& row : kStorageFloats) {
    if (row.dtype == dtype) return &row;
  }
  return nullptr;
}

bool is_storage_only_float(std::string_view dtype) { return storage_float_codec(dtype) != nullptr; }

// Encodes to the storage bits and decodes again, which drops the precision the dtype cannot hold.
// For "float16" and the text "x" the result is "fp16_bits_to_f32(f32_to_fp16_bits(x))"; for a
// dtype without a codec the text returns unchanged.
std::string storage_round_trip(std::string_view dtype, std::string_view f32_text) {
  const StorageFloatCodec* row = storage_float_codec(dtype);
  if (row == nullptr) return std::string(f32_text);
  return std::string(row->from_bits) + "(" + std::string(row->to_bits) + "(" + std::string(f32_text) + "))";
}

// One level for each of the two calls that `storage_round_trip` wraps around its text. The two
// functions have to change together, or the nesting counted for a cast no longer fits the text.
uint32_t storage_round_trip_nesting(std::string_view dtype) { return is_storage_only_float(dtype) ? 2 : 0; }

// Builds the cast of a single lane as an expression and emits no statement. The type checks and
// the nesting count run even when text is discarded, so both modes report the same failures and
// depths.
Result<LaneCast> Emitter::cast_atom(std::string_view lane, uint32_t lane_nesting, std::string_view source,
                                    std::string_view dtype) const {
  Result<std::string_view> target = tables::expr_rust_type(ctx.schema, dtype);
  if (!target.ok()) return std::move(target).failure();
  std::string t(target.value());
  if (!tables::dtype_by_rust_type(source)) {
    return Failure::unsupported("Unknown Rust scalar source type " + std::string(source));
  }
  // Equal Rust types are not enough for a storage-only target: "f32" to "float16" keeps the type
  // "f32" but still has to be rounded, so it goes on to the branches below.
  if (source == t && !is_storage_only_float(dtype)) return LaneCast{std::string(lane), t, lane_nesting};
  // Every other cast is a composite text, which an emitter that discards
  // text leaves empty. A bool's "if <lane> { 1 } else { 0 }" stands its
  // lane at the top, any other "(<lane>) as <t>" one deeper; the lane's own
  // forms nest no deeper than one.
  const bool from_bool = source == "bool";
  const uint32_t nesting = from_bool ? std::max<uint32_t>(lane_nesting, 1) : lane_nesting + 1;
  // Takes the text as a callable so that no string is assembled when text is discarded. `around`
  // adds the levels wrapped outside the cast: an "i32" lane of nesting 1 cast to "float16" counts
  // 1 + 1 + 2 = 4, and a bool lane counts 1 + 2 = 3.
  const auto cast = [&](std::string_view to, uint32_t around, auto&& text) -> LaneCast {
    return LaneCast{discard_text ? std::string() : text(std::string(lane)), std::string(to), nesting + around};
  };
  // Has to come before the plain float test: the target type here is "f32" as well, and that
  // branch would return the value without its rounding.
  if (is_storage_only_float(dtype)) {
    // A bool becomes 1.0 or 0.0 before the rounding, as for the float targets.
    return cast("f32", storage_round_trip_nesting(dtype), [&](const std::string& l) {
      std::string as_f32 = from_bool ? "if " + l + " { 1.0_f32 } else { 0.0_f32 }" : "(" + l + ") as f32";
      return storage_round_trip(dtype, as_f32);
    });
  }
  if (is_float_type(t)) {
    return cast(t, 0, [&](const std::string& l) {
      // The branch on the lane is needed because Rust has no direct `as` cast from bool to a
      // float.
      return from_bool ? "if " + l + " { 1.0_" + t + " } else { 0.0_" + t + " }" : "(" + l + ") as " + t;
    });
  }
  if (t == "bool") {
    // Rust has no numeric cast to bool, so the lane is compared with the zero of its own type, and
    // anything unequal to zero becomes true. A bool source has already returned above. The zero is
    // looked up even when text is discarded, so that a type without one fails in both modes.
    Result<std::string> zero = zero_literal(source);
    if (!zero.ok()) return std::move(zero).failure();
    // A vector's zero ("[0.0_f32; 4]") nests one deep, beside the lane's
    // parentheses.
    return LaneCast{discard_text ? std::string() : "(" + std::string(lane) + ") != " + zero.value(), t,
                    lane_nesting + 1};
  }
  if (tables::is_integer_rust_type(t)) {
    return cast(t, 0, [&](const std::string& l) {
      return from_bool ? "if " + l + " { 1_" + t + " } else { 0_" + t + " }" : "(" + l + ") as " + t;
    });
  }
  return Failure::unsupported("Rust Cast lowering is not implemented for " + std::string(dtype));
}

// Writes the cast of a materialized value: a shared integer cast when one
// applies, else one lane at a time; a uniform value converts in place.
Result<RustValue> Emitter::cast_materialized(RustValue v, std::string_view t, std::string_view dtype,
                                             std::string_view label) {
  if (v.varying) {
    // The shared form is tried first and covers only integer to integer. A storage-only target has
    // the type "f32", so it is declined there and its rounding in `cast_atom` is not skipped.
    if (std::optional<RustValue> shared = emit_shared_integer_cast(v, t, label)) return std::move(*shared);
    Result<LaneCast> cast = cast_atom(at_lane(v, "lane"), v.nesting + 1, v.rust_type, dtype);
    if (!cast.ok()) return std::move(cast).failure();
    // A varying bool result is emitted as a mask and not as an ordinary per-lane value, so this
    // test has to come before the general path.
    if (cast.value().rust_type == "bool") return emit_varying_mask(cast.value().code, v.elected);
    return emit_varying_value(label, cast.value().code, cast.value().rust_type, v.elected);
  }
  Result<LaneCast> cast = cast_atom(v.code, v.nesting, v.rust_type, dtype);
  if (!cast.ok()) return std::move(cast).failure();
  // A uniform cast emits nothing: the new expression is returned with its nesting, to be placed by
  // whoever uses it. The fresh value knows nothing of its source, so `elected` is copied over by
  // hand.
  RustValue result = RustValue::counted(std::move(cast.value().code), cast.value().nesting,
                                        std::move(cast.value().rust_type), false);
  result.elected = v.elected;
  return result;
}

// Converts to a dtype, which says more than a Rust type: "f32" may carry a value already rounded
// to a storage-only float, and `storage_dtype` remembers which. A value that needs a statement is
// bound first under the label plus "_input", because the cast works on the value's text.
Result<RustValue> Emitter::coerce_dtype(RustValue&& value, std::string_view dtype, std::string_view label) {
  if (value.needs_statement) {
    Result<RustValue> bound = materialize(std::move(value), std::string(label) + "_input");
    if (!bound.ok()) return bound;
    value = std::move(bound).value();
  }
  Result<std::string_view> t = tables::expr_rust_type(ctx.schema, dtype);
  if (!t.ok()) return std::move(t).failure();
  // The value is already rounded to this very dtype, so a second round trip would only add text.
  if (value.storage_dtype == dtype) return value;
  bool storage_only = is_storage_only_float(dtype);
  // For a storage-only dtype a matching "f32" proves nothing about rounding, so only other dtypes
  // may return here. A value returned here keeps the `storage_dtype` it came with.
  if (value.rust_type == t.value() && !storage_only) return value;
  Result<RustValue> cast = cast_materialized(std::move(value), t.value(), dtype, label);
  // The tag is set only once the rounding cast has succeeded; `instrument` and later calls of this
  // method rely on it to skip the rounding.
  if (cast.ok() && storage_only) cast.value().storage_dtype = std::string(dtype);
  return cast;
}

// Converts to a Rust type with no particular dtype in mind. The matching-type test comes before
// the dtype lookup, so a value that already has the wanted type passes even if that type has no
// dtype spelling. After a real cast the `storage_dtype` tag is cleared, since it described the
// value before the conversion.
Result<RustValue> Emitter::coerce_value(RustValue&& value, std::string_view rust_type, std::string_view label) {
  if (value.needs_statement) {
    Result<RustValue> bound = materialize(std::move(value), std::string(label) + "_input");
    if (!bound.ok()) return bound;
    value = std::move(bound).value();
  }
  if (value.rust_type == rust_type) return value;
  std::optional<std::string_view> dtype = tables::dtype_by_rust_type(rust_type);
  if (!dtype) return Failure::not_covered("Rust type " + std::string(rust_type) + " has no dtype spelling");
  Result<RustValue> cast = cast_materialized(std::move(value), rust_type, *dtype, label);
  if (cast.ok()) cast.value().storage_dtype.reset();
  return cast;
}

Result<RustValue> Emitter::as_i64(RustValue&& value) {
  // Checked before the conversion because `coerce_value` would otherwise accept a float and cut
  // off its fraction in the "i64" cast.
  if (!tables::is_integer_rust_type(value.rust_type)) {
    return Failure::unsupported("The signed index ABI requires an integer value");
  }
  return coerce_value(std::move(value), "i64", "index");
}

Result<NestedText> Emitter::numeric_atom(const RustValue& value, std::string_view rust_type) {
  NestedText atom;
  if (std::optional<Failure> failure = numeric_atom_into(value, rust_type, atom)) return std::move(*failure);
  return atom;
}

// Writes the operand through `atom` and returns a failure or nothing, which spares
// `binary_numeric_operands` a result object per operand. When text is discarded, `atom` stays as
// the caller passed it, though the type checks have run by then.
std::optional<Failure> Emitter::numeric_atom_into(const RustValue& value, std::string_view rust_type,
                                                  NestedText& atom) {
  // Keeps the materialized copy alive for the whole function, since `v` below refers into it. The
  // caller's value is const and stays unmaterialized.
  std::optional<Result<RustValue>> bound;
  if (value.needs_statement) {
    bound = materialize(RustValue(value), "materialized");
    if (!bound->ok()) return std::move(*bound).failure();
  }
  const RustValue& v = bound ? bound->value() : value;
  if (v.rust_type == "bool" || rust_type == "bool") {
    return Failure::unsupported("A numeric expression cannot use a boolean operand");
  }
  if (!tables::dtype_by_rust_type(v.rust_type)) {
    return Failure::unsupported("Unknown Rust scalar source type " + v.rust_type);
  }
  if (discard_text) return std::nullopt;
  std::string lane = at_lane(v, "lane");
  if (v.rust_type == rust_type) {
    atom = NestedText{std::move(lane), v.nesting + 1};
  } else {
    // The outer parentheses let the operand stand before any operator; Rust would read the "<" in
    // "x as u32 < y" as the start of generic arguments. Two pairs of parentheses and the lane read
    // add three levels, so a value of nesting 0 becomes 3 here and 1 in the branch above.
    atom = NestedText{"((" + lane + ") as " + std::string(rust_type) + ")", v.nesting + 3};
  }
  return std::nullopt;
}

// Requires both operands and the result to share one dtype, with no implicit promotion: "int32"
// plus "int64" is refused until the program itself contains a cast. The atoms are then written in
// the Rust type of that dtype.
Result<NumericOperands> Emitter::binary_numeric_operands(const tvm::ir::Expr& node, const tvm::ir::Expr& lhs_node,
                                                         const tvm::ir::Expr& rhs_node,
                                                         const RustValue& lhs, const RustValue& rhs) {
  // Three operands of one common scalar dtype, the usual case, are compared
  // by their data types rather than by their texts.
  const std::string* common = nullptr;
  // The test that `node_type` is set matters, because two empty optionals compare equal and
  // expressions without a scalar dtype would then pass as matching.
  std::optional<tvm_ffi::DataType> node_type = analyze::prim_expr_dtype(node);
  if (node_type && analyze::prim_expr_dtype(lhs_node) == node_type &&
      analyze::prim_expr_dtype(rhs_node) == node_type) {
    common = analyze::common_dtype_text(*node_type);
  }
  std::string other;
  // Reached for unequal or non-scalar types, and also when all three agree but the type has no
  // common text. The comparison of dtype texts then decides, and `other` owns the text that
  // `dtype` refers to below.
  if (common == nullptr) {
    Result<std::string> a = analyze::dtype_of(lhs_node);
    if (!a.ok()) return std::move(a).failure();
    Result<std::string> b = analyze::dtype_of(rhs_node);
    if (!b.ok()) return std::move(b).failure();
    Result<std::string> node_dtype = analyze::dtype_of(node);
    if (!node_dtype.ok()) return std::move(node_dtype).failure();
    if (a.value() != node_dtype.value() || b.value() != node_dtype.value()) {
      return Failure::unsupported("Mixed-dtype binary arithmetic requires an explicit VURa Cast");
    }
    other = std::move(node_dtype).value();
  }
  const std::string& dtype = common != nullptr ? *common : other;
  if (ctx.schema.vector_dtype_abis.contains(dtype)) {
    return Failure::unsupported(dtype + " has a packed storage ABI but no ordinary vector arithmetic ABI");
  }
  Result<std::string_view> t = tables::expr_rust_type(ctx.schema, dtype);
  if (!t.ok()) return std::move(t).failure();
  if (t.value() == "bool") return Failure::unsupported("Boolean arithmetic is not implemented");
  NumericOperands operands{NestedText(), NestedText(), t.value()};
  // The order counts: an operand that needs a statement is materialized inside this call, so the
  // left operand's statement is emitted ahead of the right one's.
  if (std::optional<Failure> failure = numeric_atom_into(lhs, t.value(), operands.lhs)) return std::move(*failure);
  if (std::optional<Failure> failure = numeric_atom_into(rhs, t.value(), operands.rhs)) return std::move(*failure);
  return operands;
}

// Finishes a lowered node: the result is marked elected if it or any operand is, and a
// storage-only float result is rounded to the node's dtype, so that later uses do not see the
// extra precision of "f32" arithmetic.
Result<RustValue> Emitter::instrument(const tvm_ffi::ObjectRef& node, std::string_view kind,
                                      std::span<const RustValue* const> operands, RustValue&& value) {
  // Computed before the value is moved into the rounding below, and written back on each
  // successful return.
  bool elected = value.elected ||
                 std::any_of(operands.begin(), operands.end(), [](const RustValue* v) { return v->elected; });
  // A common scalar dtype is never a storage-only one: nothing to round.
  std::optional<tvm_ffi::DataType> prim = analyze::prim_expr_dtype(node);
  const std::string* common = prim ? analyze::common_dtype_text(*prim) : nullptr;
  if (common != nullptr && !is_storage_only_float(*common)) {
    value.elected = elected;
    return value;
  }
  Result<std::string> dtype = analyze::dtype_of(node);
  if (!dtype.ok()) return std::move(dtype).failure();
  // Skipped for a "TensorLoad" and for a value whose tag shows that it is already rounded to this
  // dtype. Otherwise the lowered node kind forms the label, so a node of kind "Add" gives
  // "add_result".
  if (kind != "TensorLoad" && is_storage_only_float(dtype.value()) && value.storage_dtype != dtype.value()) {
    Result<std::string> node_kind = analyze::kind_or_bail(node);
    if (!node_kind.ok()) return std::move(node_kind).failure();
    Result<RustValue> rounded = coerce_dtype(std::move(value), dtype.value(), lower_case(node_kind.value()) + "_result");
    if (!rounded.ok()) return rounded;
    value = std::move(rounded).value();
  }
  value.elected = elected;
  return value;
}

// Replaces a physical pointer by its generic addresses, a varying "u64" bound to a new name; other
// values pass through and emit nothing. The emitted line ends in "?", so a failing address lookup
// leaves the generated function at that point.
RustValue Emitter::observe_pointer_bits(RustValue&& value) {
  if (value.rust_type != "PhysicalPtr") return value;
  std::string name = temp("invocation_address");
  // An absent and an empty `bits_context` are treated alike: both fall back to the context's
  // active mask, so the generated call never lacks its mask argument.
  std::string active = bits_context && !bits_context->empty() ? *bits_context : "ctx.active_mask()";
  emit_line("let " + name + " = (" + value.code + ").generic_addresses_u64(&ctx, " + active + ")?;");
  RustValue bits = RustValue::named(std::move(name), "u64", true);
  bits.elected = value.elected;
  return bits;
}

// The gate of all three `emit_shared_` methods: inside a lane context the warp-wide helpers are
// offered only if `analysis_capable` is set.
bool Emitter::shared_helpers() const { return analysis_capable || !lane_context; }

// Returns nothing, and emits nothing, when the engine has no helper for the form; the caller then
// has to lower the operation another way. "Div" is listed only for floats, "Min" and "Max" only
// for integers.
std::optional<RustValue> Emitter::emit_shared_binary(std::string_view kind, const RustValue& lhs,
                                                     const RustValue& rhs, std::string_view rust_type) {
  static constexpr std::string_view kIntegerKinds[] = {"Add", "Sub", "Mul", "Min", "Max"};
  static constexpr std::string_view kFloatKinds[] = {"Add", "Sub", "Mul", "Div"};
  auto listed = [&](std::span<const std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  bool form = tables::is_integer_rust_type(rust_type) ? listed(kIntegerKinds)
                                                     : is_float_type(rust_type) && listed(kFloatKinds);
  // Neither operand is converted here, so both must already have the result type. Two uniform
  // operands are declined, as there is nothing to compute per lane.
  if (!shared_helpers() || !form || lhs.rust_type != rust_type || rhs.rust_type != rust_type || lhs.mask ||
      rhs.mask || (!lhs.varying && !rhs.varying)) {
    return std::nullopt;
  }
  const RustValue* operands[] = {&lhs, &rhs};
  std::string k = lower_case(kind);
  // The helper's name is text only.
  const char letters[] = {lhs.varying ? 'v' : 's', rhs.varying ? 'v' : 's'};
  // A varying "f32" plus a uniform one gives "f32::add::vs". Operand order is kept in the letters,
  // so the swapped case is a different helper, "f32::add::sv".
  const std::string helper =
      discard_text ? std::string() : concat({rust_type, "::", k, "::", std::string_view(letters, 2)});
  return emit_warp_helper(helper, operands, rust_type, k);
}

std::optional<RustValue> Emitter::emit_shared_integer_cast(const RustValue& value, std::string_view rust_type,
                                                           std::string_view label) {
  if (!shared_helpers() || !value.varying || !shared_helper_operand(value) ||
      !tables::is_integer_rust_type(value.rust_type) || !tables::is_integer_rust_type(rust_type)) {
    return std::nullopt;
  }
  const RustValue* operands[] = {&value};
  // Names source and target type, as in "i32::cast::i64". No operand letters are needed because a
  // uniform value has been declined above.
  const std::string helper = discard_text ? std::string() : value.rust_type + "::cast::" + std::string(rust_type);
  RustValue result = emit_warp_helper(helper, operands, rust_type, label);
  result.elected = value.elected;
  return result;
}

std::optional<RustValue> Emitter::emit_shared_call_atom(std::string_view name,
                                                        std::span<const RustValue* const> operands,
                                                        std::string_view rust_type) {
  if (!shared_helpers()) return std::nullopt;
  // With no operands at all this is false, so a call without arguments is declined as well as one
  // whose operands are all uniform.
  bool any_varying = std::any_of(operands.begin(), operands.end(), [](const RustValue* v) { return v->varying; });
  bool all_plain = std::all_of(operands.begin(), operands.end(), [](const RustValue* v) { return !v->needs_statement; });
  if (!any_varying || !all_plain) return std::nullopt;
  // The name lookup has the last word on types and operand count; only after it succeeds is
  // anything emitted, with the operation's own name as label.
  std::optional<std::string> helper = shared_call_atom_name(name, operands, rust_type);
  if (!helper) return std::nullopt;
  return emit_warp_helper(*helper, operands, rust_type, name);
}

}  // namespace frontend::emit
