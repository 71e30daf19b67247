// `vura.reinterpret`: the bits of a value as another dtype of the same
// width, and the conversions between pointers and 64-bit addresses.
#include <string>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

// The last answer of reinterpret_rule, given when the widths agree but no accepted pairing
// matches.
constexpr std::string_view kRawPayloadRefusal =
    "raw payload reinterpret is not modeled for scalar low-precision/storage-only dtype; use an explicitly "
    "supported packed storage dtype";

// Either a vector ABI entry or a listing in reinterpret_raw_dtypes is enough. The rule asks this
// of both source and result, so one capable side does not admit a pair.
bool raw_capable(const schema::Schema& schema, std::string_view dtype) {
  return schema.vector_dtype_abi(dtype).has_value() || schema.reinterpret_raw_dtypes.contains(dtype);
}

// Returns nullopt to accept a pair, otherwise the reason for refusing it. The order matters:
// handle pairs are settled before any size lookup, and the tests after the width comparison can
// take equal widths for granted.
Expectation reinterpret_rule(const schema::Schema& schema, const CallSignature& sig) {
  if (sig.arguments.size() != 1) return "expected one operand";
  const std::string& source = sig.arguments[0];
  const std::string& result = sig.result;
  // uint64 to uint64 is not matched here; it goes on to the size check and the same-dtype test.
  if ((source == "handle" && (result == "handle" || result == "uint64")) || (source == "uint64" && result == "handle")) {
    return std::nullopt;
  }
  const std::optional<int64_t> source_size = tables::dtype_itemsize(schema, source);
  const std::optional<int64_t> result_size = tables::dtype_itemsize(schema, result);
  if (!source_size || !result_size) return "source and result must be equal-width scalars or handle<->uint64";
  // float32 to int32 passes with 4 bytes on both sides, while float32 to int64 stops here with 4
  // against 8.
  if (*source_size != *result_size) return "source and result must have identical bit widths";
  const bool half = result == "float16" || result == "bfloat16";
  const bool from_half = source == "float16" || source == "bfloat16";
  // A half format pairs only with uint16 here. float16 to bfloat16 has equal widths but still has
  // to pass the raw-capable test below.
  if ((source == "uint16" && half) || (from_half && result == "uint16")) return std::nullopt;
  if (source == result && (schema.vector_dtype_abi(source) || schema.scalar_dtypes.contains(source))) {
    return std::nullopt;
  }
  if (raw_capable(schema, source) && raw_capable(schema, result)) return std::nullopt;
  return std::string(kRawPayloadRefusal);
}

// The decoder a half-precision pair goes through, else none.
std::optional<std::string_view> decoding_function(std::string_view source, std::string_view result) {
  // A half dtype reinterpreted as itself matches no line here, so value_road takes the plain
  // reinterpret_atom path for it.
  if (result == "uint16" && source == "bfloat16") return "decoded_bf16_to_bits";
  if (result == "uint16" && source == "float16") return "decoded_fp16_to_bits";
  if (source == "uint16" && result == "bfloat16") return "bf16_bits_to_f32";
  if (source == "uint16" && result == "float16") return "fp16_bits_to_f32";
  return std::nullopt;
}

// A pointer kept a pointer, or the value as its lane-varying 64-bit address.
Result<RustValue> handle_road(Emitter& e, const tvm::ir::Expr& call, const CallSignature& sig) {
  Result<RustValue> lowered = e.emit_expr(tvm::ir::Call::unchecked(call)->args[0]);
  if (!lowered.ok()) return lowered;
  RustValue value = std::move(lowered).value();
  RustValue address;
  // Only a pointer that stays a pointer returns early, without going through instrument. A handle
  // to handle call whose operand lowered to something else continues below and yields a u64
  // address.
  if (value.rust_type == "PhysicalPtr" && sig.arguments[0] == "handle" && sig.result == "handle") {
    const std::string name = e.temp("reinterpret_pointer");
    std::string expression = "(" + value.code + ").clone()";
    const std::optional<std::string> pointee = pointer_pointee_dtype(call);
    // With an absent, empty, void or handle pointee there is no element size to apply, so the
    // clone is emitted without the itemsize call. A 4-byte pointee appends
    // `.with_pointee_itemsize(4_usize)`.
    if (pointee && !pointee->empty() && *pointee != "void" && *pointee != "handle") {
      Result<int64_t> size = tables::dtype_byte_len(e.ctx.schema, *pointee);
      if (!size.ok()) return std::move(size).failure();
      expression += ".with_pointee_itemsize(" + std::to_string(size.value()) + "_usize)";
    }
    e.emit_line("let " + name + " = " + expression + ";");
    return RustValue::named(name, "PhysicalPtr", value.varying);
  }
  if (value.rust_type == "PhysicalPtr") {
    // The addresses are read per lane under the active mask, so the result is marked varying
    // whatever the pointer itself was.
    address = RustValue::new_(e.temp("reinterpret_address"), "u64", true);
    e.emit_line("let " + address.code + " = (" + value.code + ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
  } else {
    const RustValue widened = e.as_warp_value(std::move(value));
    // A non-pointer operand must already be u64 after widening; no cast is attempted, and another
    // type is refused by name.
    if (widened.rust_type != "u64") {
      return Failure::unsupported("handle<->uint64 reinterpret lowered to " + widened.rust_type + ", expected u64");
    }
    address = RustValue::new_(e.temp("reinterpret_address"), "u64", widened.varying);
    e.emit_line("let " + address.code + " = (" + widened.code + ").clone();");
  }
  const RustValue* operands[] = {&address};
  return e.instrument(call, "Call:reinterpret", operands, RustValue(address));
}

// Lowers the operand, builds the conversion text once, then emits it in the form its lanes need: a
// uniform value, a mask for varying bools, or a per-lane value. Reading operands[0] relies on
// reinterpret_rule having admitted exactly one argument.
Result<RustValue> value_road(Emitter& e, const tvm::ir::Expr& call, const CallSignature& sig) {
  const std::string& source = sig.arguments[0];
  const std::string& result = sig.result;
  Result<std::string_view> rust_type = tables::expr_rust_type(e.ctx.schema, result);
  if (!rust_type.ok()) return std::move(rust_type).failure();
  Result<std::vector<RustValue>> arguments = e.emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  std::vector<RustValue> operands;
  for (RustValue& argument : arguments.value()) operands.push_back(e.observe_pointer_bits(std::move(argument)));
  const std::optional<std::string_view> decoder = decoding_function(source, result);
  const std::string atom_name(decoder.value_or("reinterpret"));
  Result<std::vector<std::string>> atoms = e.operand_atoms(operands);
  if (!atoms.ok()) return std::move(atoms).failure();
  // `as _` lets Rust infer the cast from the helper's parameter type. For uint16 to float16 and an
  // atom x the text is `fp16_bits_to_f32(x as _)`.
  const std::string text = decoder ? std::string(*decoder) + "(" + atoms.value()[0] + " as _)"
                                   : reinterpret_atom(atoms.value()[0], operands[0].rust_type, rust_type.value());
  const RustValue& operand = operands[0];
  RustValue value;
  if (!operand.varying) {
    value = e.value_of(text, std::string(rust_type.value()), false);
    // value_of is not given the elected flag, so it is copied from the operand by hand.
    value.elected = operand.elected;
  } else if (rust_type.value() == "bool") {
    value = e.emit_varying_mask(text, operand.elected);
  } else {
    const RustValue* used[] = {&operand};
    // The shared form is tried first; an empty optional means there is none, and the per-lane text
    // is emitted instead.
    std::optional<RustValue> shared = e.emit_shared_call_atom(atom_name, used, rust_type.value());
    value = shared ? std::move(*shared) : e.emit_varying_value(atom_name, text, rust_type.value(), operand.elected);
  }
  if (result == "float16" || result == "bfloat16") value.storage_dtype = result;
  std::vector<const RustValue*> used;
  for (const RustValue& each : operands) used.push_back(&each);
  return e.instrument(call, "Call:" + atom_name, used, std::move(value));
}

}  // namespace

Result<CallSignature> reinterpret_signature(const analyze::Ctx& ctx, const tvm::ir::Expr& call) {
  return accepted_signature(call, [&](const CallSignature& sig) { return reinterpret_rule(ctx.schema, sig); });
}

// Source and result are Rust type names here, not dtypes. The atom is pasted as text, four times
// in the vector cases, so it should be a plain name or cheap expression. As an example, f32 to i32
// gives `((x).to_bits()) as i32`.
std::string reinterpret_atom(std::string_view atom, std::string_view source, std::string_view result) {
  const std::string x(atom), r(result);
  if (source == result) return x;
  if (source == "f32") {
    const std::string bits = "(" + x + ").to_bits()";
    return result == "u32" ? bits : "(" + bits + ") as " + r;
  }
  if (source == "F32x4" && result == "U64x2") {
    // Even elements fill the low half of each word and odd elements the high half. [1.0, 2.0, 0.0,
    // 0.0] becomes [0x40000000_3f800000, 0].
    return "[u64::from((" + x + ")[0].to_bits()) | (u64::from((" + x + ")[1].to_bits()) << 32), u64::from((" + x +
           ")[2].to_bits()) | (u64::from((" + x + ")[3].to_bits()) << 32)]";
  }
  if (source == "U64x2" && result == "F32x4") {
    // The inverse packing: `as u32` keeps only the low 32 bits, so the odd elements are shifted
    // down by 32 before the cast.
    return "[f32::from_bits((" + x + ")[0] as u32), f32::from_bits(((" + x + ")[0] >> 32) as u32), f32::from_bits((" +
           x + ")[1] as u32), f32::from_bits(((" + x + ")[1] >> 32) as u32)]";
  }
  if (result == "f32") return "f32::from_bits((" + x + ") as u32)";
  if (source == "f64") {
    const std::string bits = "(" + x + ").to_bits()";
    return result == "u64" ? bits : "(" + bits + ") as " + r;
  }
  if (result == "f64") return "f64::from_bits((" + x + ") as u64)";
  // Integers of equal width keep their bits under `as`: u32 0xffff_ffff becomes i32 -1.
  return "(" + x + ") as " + r;
}

// The signature is checked before lowering starts, so a refused pair emits nothing. A handle on
// either side selects the address path; the other pairs are converted by value.
schema::HandlerResult reinterpret(Emitter& e, const decode::Decoded& call) {
  Result<CallSignature> sig = reinterpret_signature(e.ctx, call.expr);
  if (!sig.ok()) return std::move(sig).failure();
  return lowered_value(e, call.expr, [&](Emitter& inner) {
    const bool handle = sig.value().result == "handle" || sig.value().arguments[0] == "handle";
    return handle ? handle_road(inner, call.expr, sig.value()) : value_road(inner, call.expr, sig.value());
  });
}

}  // namespace frontend::emit::pure
