// Access pointers ("vura.tvm_access_ptr": a checked view of `extent`
// elements at `offset` of a data pointer) and read-only cached global loads
// ("vura.cuda.ldg"), whose 16-bit floats are widened to f32.
#include <algorithm>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::memory_ops {
namespace {

using Expr = tvm::ir::Expr;

constexpr std::string_view kAccessPtr = "vura.tvm_access_ptr";
constexpr std::string_view kLdg = "vura.cuda.ldg";
constexpr std::string_view kGenericResolver = "physical_ptr_from_generic_addresses_u64";

// The detail is appended without a separator, so it has to bring its own leading space or dot, as
// in ".dtype must be".
Failure unsupported(std::string_view name, std::string_view detail) {
  return Failure::unsupported(std::string(name) + std::string(detail));
}

// A failure here means the dtype could not be read, which callers must keep apart from a plain
// false for a different dtype.
Result<bool> has_dtype(const Expr& expr, std::string_view dtype) {
  Result<std::string> actual = analyze::dtype_of(expr);
  if (!actual.ok()) return std::move(actual).failure();
  return actual.value() == dtype;
}

Result<bool> is_integer(const Expr& expr) {
  Result<std::string> actual = analyze::dtype_of(expr);
  if (!actual.ok()) return std::move(actual).failure();
  return tables::is_integer_dtype(actual.value());
}

// An index operand as a per-lane "i64".
Result<RustValue> warp_index(Emitter& e, const Expr& expr) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return value;
  // The conversion to i64 comes first and the per-lane form second, so a uniform index of another
  // integer type also ends up with the element type the access view call is given.
  Result<RustValue> index = e.as_i64(std::move(value).value());
  if (!index.ok()) return index;
  return e.as_warp_value(std::move(index).value());
}

// Operands of an access pointer call that have passed access_ptr_parts; write_access_ptr relies on
// those checks and does not repeat them.
struct AccessPtrParts {
  std::string dtype;
  Expr base, offset, extent;
  // Bit set in the range 1 to 3: 1 for read, 2 for write, 3 for both.
  int64_t access_mask;
};

// Validates the call without emitting a line, so a refused call leaves no partial code from here.
// The argument order is type annotation, base, offset, extent, access mask.
Result<AccessPtrParts> access_ptr_parts(const Emitter& e, const decode::Decoded& call) {
  const auto& args = call.args;
  Result<bool> handle = has_dtype(call.expr, "handle");
  if (!handle.ok()) return std::move(handle).failure();
  // The count must be settled before args[0] to args[4] are touched below.
  if (args.size() != 5 || !handle.value()) return unsupported(kAccessPtr, " requires five arguments and handle result");
  Result<bool> annotation = raw_memory::is_type_annotation(args[0]);
  if (!annotation.ok()) return std::move(annotation).failure();
  if (!annotation.value()) return unsupported(kAccessPtr, " requires a zero-argument type annotation");
  Result<std::string> dtype = analyze::dtype_of(args[0]);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The size itself is not kept; asking for it here refuses a dtype without a byte length before
  // writing starts.
  Result<int64_t> size = tables::dtype_byte_len(e.ctx.schema, dtype.value());
  if (!size.ok()) return std::move(size).failure();
  Result<bool> base = has_dtype(args[1], "handle");
  if (!base.ok()) return std::move(base).failure();
  if (!base.value()) return unsupported(kAccessPtr, " base address must be handle");
  for (size_t i : {2, 3}) {
    Result<bool> integer = is_integer(args[i]);
    if (!integer.ok()) return std::move(integer).failure();
    if (!integer.value()) return unsupported(kAccessPtr, " offset and extent must be integers");
  }
  Result<tvm::ir::PrimExpr> mask_expr = analyze::prim(args[4]);
  if (!mask_expr.ok()) return std::move(mask_expr).failure();
  // The mask is printed into the generated call as a literal, so it must fold to a constant; a
  // value known only at run time fails.
  Result<int64_t> mask =
      analyze::static_int(e.ctx.analyzer, mask_expr.value(), std::string(kAccessPtr) + ".access_mask", "must be static");
  if (!mask.ok()) return std::move(mask).failure();
  if (mask.value() < 1 || mask.value() > 3) {
    return unsupported(kAccessPtr, " access mask must be read=1, write=2, or both=3");
  }
  return AccessPtrParts{dtype.value(), args[1], args[2], args[3], mask.value()};
}

// Lowers base, offset and extent, then binds the checked view to a fresh name. The operands come
// first because their lowering may emit lines that the view line refers to.
Result<RustValue> write_access_ptr(Emitter& e, const AccessPtrParts& parts) {
  Result<RustValue> base = memory_support::emit_pointer_handle(e, parts.base);
  if (!base.ok()) return base;
  // The view call takes the base by reference as a PhysicalPtr, so another pointer carrier cannot
  // be passed on.
  if (base.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported("vura.tvm_access_ptr base must resolve to a physical address");
  }
  Result<RustValue> offset = warp_index(e, parts.offset);
  if (!offset.ok()) return offset;
  Result<RustValue> extent = warp_index(e, parts.extent);
  if (!extent.ok()) return extent;
  Result<int64_t> size = tables::dtype_byte_len(e.ctx.schema, parts.dtype);
  if (!size.ok()) return std::move(size).failure();
  std::string name = e.temp("access_ptr");
  // For float32 with mask 3 the call carries "4_usize" and "3_u8". Offset and extent go in
  // unscaled, next to the element size. The trailing "?" hands a failed check to the caller of the
  // generated code, and the op name is passed along as a quoted string.
  e.emit_line("let " + name + " = physical_ptr_access_view(&" + base.value().code + ", &" + offset.value().code +
              ", &" + extent.value().code + ", " + std::to_string(size.value()) + "_usize, ctx.active_mask(), " +
              std::to_string(parts.access_mask) + "_u8, " + tables::json_string(kAccessPtr) + ")?;");
  // A single varying operand is enough to make the resulting pointer varying.
  const bool varying = base.value().varying || offset.value().varying || extent.value().varying;
  return RustValue::named(std::move(name), "PhysicalPtr", varying);
}

// Checks the arguments and returns the dtype to load. The dtype is stated twice in a call, as its
// result type and as a string argument, and both must agree.
Result<std::string> ldg_dtype(const Emitter& e, const decode::Decoded& call) {
  Result<std::string> result = analyze::dtype_of(call.expr);
  if (!result.ok()) return result;
  const std::string& r = result.value();
  const auto& args = call.args;
  // Stays false for a wrong argument count as well, so one message covers both mistakes and
  // args[0] is read only when there are two arguments.
  bool handle = false;
  if (args.size() == 2) {
    Result<bool> is_handle = has_dtype(args[0], "handle");
    if (!is_handle.ok()) return std::move(is_handle).failure();
    handle = is_handle.value();
  }
  if (!handle) return unsupported(kLdg, " requires (handle, dtype_name)");
  if (!analyze::is_object_of(args[1], tvm::ir::Kind::StringImm)) {
    Result<std::string> text = analyze::repr_text(args[1]);
    if (!text.ok()) return text;
    return unsupported(kLdg, ".dtype must be a static string, got " + text.value());
  }
  Result<std::string> named = analyze::static_string(args[1], kLdg);
  if (!named.ok()) return named;
  const std::string& s = named.value();
  // Must run before the general test: is_cuda_ldg_dtype turns down bool vectors, which would
  // otherwise be reported as a dtype mismatch instead of as unmodeled.
  if (s == r && (r == "boolx2" || r == "boolx4")) {
    return Failure::unmodeled("call:" + std::string(kLdg), std::string(kLdg) + " compile-valid dtype " +
                                                                frontend::quoted(r) + " has no exact TalVex packed-bool ABI");
  }
  if (s != r || !is_cuda_ldg_dtype(e.ctx.schema, r)) {
    return unsupported(kLdg, " dtype attribute " + frontend::quoted(s) + " does not match supported result dtype " +
                                 frontend::quoted(r));
  }
  // Only a direct address_of shows what it points to. Loading int32 through the address of a
  // float32 expression is refused here, while other address expressions pass without a pointee
  // check.
  if (analyze::is_object_of(args[0], tvm::ir::Kind::Call)) {
    Result<std::optional<std::string>> name = analyze::call_op_name(args[0]);
    if (!name.ok()) return std::move(name).failure();
    const auto& inner = tvm::ir::Call::unchecked(args[0]).get()->args;
    if (name.value() == "vura.address_of" && inner.size() == 1) {
      Result<std::string> pointee = analyze::dtype_of(inner[0]);
      if (!pointee.ok()) return pointee;
      if (pointee.value() != r) {
        return unsupported(kLdg, " direct pointer dtype " + frontend::quoted(pointee.value()) +
                                     " does not match loaded dtype " + frontend::quoted(r));
      }
    }
  }
  // The variant is discarded and built again by write_cuda_ldg; this call brings a missing storage
  // type or carrier to light before code is written.
  Result<LdgVariant> variant = cuda_ldg_variant(e.ctx.schema, r);
  if (!variant.ok()) return std::move(variant).failure();
  return result;
}

// Resolves the address to a physical pointer, emits the load, and widens the result if the variant
// names a conversion.
Result<RustValue> write_cuda_ldg(Emitter& e, const std::string& dtype, const decode::Decoded& call) {
  const Expr& address_expr = call.args[0];
  Result<RustValue> lowered = e.emit_expr(address_expr);
  if (!lowered.ok()) return lowered;
  // The lowered address may still be a raw one; the named resolver turns it into a physical
  // pointer for the active lanes.
  Result<RustValue> address =
      emit_raw_address_pointer(e, std::move(lowered).value(), "ctx.active_mask()", kGenericResolver);
  if (!address.ok()) return address;
  if (address.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported("vura.cuda.ldg address must resolve to a physical address");
  }
  Result<LdgVariant> variant = cuda_ldg_variant(e.ctx.schema, dtype);
  if (!variant.ok()) return std::move(variant).failure();
  std::string raw = e.temp("cuda_ldg_raw");
  // A call without a source entry still compiles, at a site of its own.
  const std::string site = e.expr_site(call.expr);
  // The pointer code is cloned into the address operand, and the call is written without an await,
  // unlike the group waits of the async copies.
  e.emit_line("let " + raw + " = " +
              abi::warp_call("mem::ld", site, {abi::address("v2::Global", abi::cloned(address.value().code), std::nullopt)},
                             variant.value().variant, std::nullopt, false, true) +
              ";");
  // Rebinds the same name on purpose: from here on raw stands for the register value, and the
  // call's direct result can no longer be reached by accident.
  e.emit_line("let " + raw + " = v2_register_out(" + raw + ");");
  // Without a conversion the loaded register is already the final value. Moving raw is fine
  // because this path returns.
  if (!variant.value().conversion) return RustValue::named(std::move(raw), variant.value().storage_type, true);
  std::string widened = e.temp("cuda_ldg");
  e.emit_line("let " + widened + " = WarpValue::from_fn(|lane| " + *variant.value().conversion + "(" + raw +
              "[lane]));");
  RustValue value = RustValue::named(std::move(widened), "f32", true);
  // The value is now an f32, so its 16-bit origin would be lost without this record. A float16
  // load of bits 0x3C00 yields 1.0 with storage dtype "float16".
  value.storage_dtype = dtype;
  return value;
}

}  // namespace

// Checks run first, then the writer runs inside with_call_expr so that its lines are emitted with
// this call as the current expression. The returned optional is filled, as the call has a value.
schema::HandlerResult emit_access_ptr(Emitter& e, const decode::Decoded& call) {
  if (!analyze::is_object_of(call.expr, tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "memory lowerer requires a VURa Call");
  }
  Result<AccessPtrParts> parts = access_ptr_parts(e, call);
  if (!parts.ok()) return std::move(parts).failure();
  Result<RustValue> value = e.with_call_expr(call.expr, [&](Emitter& em) { return write_access_ptr(em, parts.value()); });
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

schema::HandlerResult emit_cuda_ldg(Emitter& e, const decode::Decoded& call) {
  if (!analyze::is_object_of(call.expr, tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "memory lowerer requires a VURa Call");
  }
  Result<std::string> dtype = ldg_dtype(e, call);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<RustValue> value =
      e.with_call_expr(call.expr, [&](Emitter& em) { return write_cuda_ldg(em, dtype.value(), call); });
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

// Decides whether a dtype may be loaded: scalar dtypes are settled by name, vectors by element
// type and shape.
bool is_cuda_ldg_dtype(const schema::Schema& schema, std::string_view dtype) {
  constexpr std::string_view kFloats[] = {"bfloat16", "float16", "float32", "float64"};
  // A dtype listed in dtype_bits is decided here and does not reach the vector rules, so a scalar
  // float outside kFloats is refused.
  if (schema.dtype_bits.contains(dtype)) {
    return tables::is_integer_dtype(dtype) || std::find(std::begin(kFloats), std::end(kFloats), dtype) != std::end(kFloats);
  }
  std::optional<schema::VectorDtypeAbi> abi = schema.vector_dtype_abi(dtype);
  if (!abi) return false;
  const std::string& element = abi->element_dtype;
  if (element == "bool") return false;
  // The 8-bit float formats are judged by total width: a 64-bit or 128-bit pack is accepted, a
  // 32-bit one is not.
  if (element.starts_with("float8_")) return abi->total_bits == 64 || abi->total_bits == 128;
  // Two or eight lanes are accepted; a float16 vector of four lanes is refused.
  if (element == "bfloat16" || element == "float16") return abi->lanes == 2 || abi->lanes == 8;
  return tables::is_integer_dtype(element) || element == "float32" || element == "float64";
}

// Describes how a dtype is loaded: storage type, engine variant and optional widening. The
// conversion stays empty except for the two scalar 16-bit floats, and write_cuda_ldg takes an
// empty one to mean that the register is used as loaded.
Result<LdgVariant> cuda_ldg_variant(const schema::Schema& schema, std::string_view dtype) {
  LdgVariant v;
  // These two are loaded as raw u16 bits, because the value they become, an f32, is wider than
  // what lies in memory.
  if (dtype == "float16" || dtype == "bfloat16") {
    v.storage_type = "u16";
    v.conversion = dtype == "float16" ? "fp16_bits_to_f32" : "bf16_bits_to_f32";
  } else {
    Result<std::string_view> storage = tables::expr_rust_type(schema, dtype);
    if (!storage.ok()) return std::move(storage).failure();
    v.storage_type = storage.value();
  }
  // The carrier is looked up through the storage type, not the requested dtype, so float16 and
  // bfloat16 share the variant of the dtype behind u16.
  std::optional<std::string_view> storage_dtype = tables::dtype_by_rust_type(v.storage_type);
  if (!storage_dtype) return Failure::host("ValueError", "cuda.ldg storage type " + v.storage_type + " has no dtype");
  Result<std::string_view> carrier = tables::v2_memory_type_rust(schema, *storage_dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  v.variant = "v2::mem::variant::Ld<" + std::string(carrier.value()) + ", v2::Global>";
  return v;
}

}  // namespace frontend::emit::memory_ops
