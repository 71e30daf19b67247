/*
 * Recognises a call that pairs a base pointer with a constant byte offset, and lowers it to one
 * address per lane. consumed_calls walks the nodes and gathers the wrappers that stand in an
 * operand able to take an offset. emit refuses a wrapper that is not in the emitter's
 * consumed_calls set, so that set has to be filled before lowering starts. For an accepted
 * wrapper, emit takes the checked base and folded offset from ptx_addr_parts, lowers the base, and
 * writes the addition.
 */
#include "frontend/emit/core/ptx_addr.h"

#include <limits>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit::ptx_addr {
namespace {

using analyze::Failure;
using analyze::Result;
using tvm::ir::Kind;

constexpr std::string_view kAddrName = "vura.ptx.addr";

}  // namespace

Result<bool> is_addr_call(const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  return name.value().has_value() && *name.value() == kAddrName;
}

Result<PtxAddrParts> ptx_addr_parts(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr) {
  // The null test comes first because type_index is read from the object. The unchecked cast below
  // relies on this kind test.
  if (!expr || !tvm::ir::is_kind(expr.type_index(), Kind::Call)) {
    return Failure::host("ValueError", "PTX address wrapper expects a vura Call");
  }
  const tvm::ir::CallObj& call = *tvm::ir::Call::unchecked(expr).get();
  if (call.args.size() != 2) return Failure::unsupported("vura.ptx.addr expects base and byte_offset");
  tvm::ir::Expr base = call.args[0];
  tvm::ir::Expr byte_offset = call.args[1];

  // Looks at the base itself only, not at calls deeper inside it.
  Result<bool> nested = is_addr_call(base);
  if (!nested.ok()) return std::move(nested).failure();
  if (nested.value()) return Failure::unsupported("vura.ptx.addr cannot be nested");

  Result<std::string> dtype = analyze::dtype_of(byte_offset);
  if (!dtype.ok()) return std::move(dtype).failure();
  // bool is refused by name, whatever is_integer_dtype answers for it.
  if (!tables::is_integer_dtype(dtype.value()) || dtype.value() == "bool") {
    return Failure::unsupported("vura.ptx.addr byte_offset must be an integer scalar, got " +
                                dtype.value());
  }
  Result<tvm::ir::PrimExpr> offset_expr = analyze::prim(byte_offset);
  if (!offset_expr.ok()) return std::move(offset_expr).failure();
  // Simplifying first lets a constant expression such as 4 * 2 count as the offset 8; one that
  // does not fold to a literal is refused below.
  Result<tvm::ir::PrimExpr> simplified =
      analyze::catch_host([&] { return ctx.analyzer.simplify(offset_expr.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  std::optional<int64_t> offset = analyze::int_imm(simplified.value());
  if (!offset) {
    return Failure::unsupported("vura.ptx.addr byte_offset must be a compile-time signed int32 constant");
  }
  // Both ends are allowed: 2147483647 passes and 2147483648 is refused. The comparison is made in
  // 64 bits, before anything could be narrowed.
  if (*offset < std::numeric_limits<int32_t>::min() ||
      *offset > std::numeric_limits<int32_t>::max()) {
    return Failure::unsupported("vura.ptx.addr byte_offset " + std::to_string(*offset) +
                                " is outside signed int32 range");
  }
  std::optional<tvm::ir::Type> base_type = analyze::expr_type(base);
  if (!base_type || !tvm::ir::is_kind(base_type->type_index(), Kind::PointerType)) {
    return Failure::unsupported("vura.ptx.addr base must retain a physical pointer type");
  }
  return PtxAddrParts{std::move(base), std::move(byte_offset), *offset};
}

Result<analyze::IdSet> consumed_calls(const analyze::Ctx& ctx, const tvm_ffi::Array& nodes) {
  analyze::IdSet consumed;
  for (const tvm_ffi::AnyView node : nodes) {
    if (!tvm::ir::is_kind(node.type_index(), Kind::Call)) continue;
    Result<std::optional<decode::PtxDecode>> decoded =
        ctx.ptx_cache.ptx_decode(tvm_ffi::ObjectRef::borrow(node.object()));
    if (!decoded.ok()) return std::move(decoded).failure();
    // A call with no PTX form, or none that was parsed, is skipped without an error; only a failed
    // decode stops the walk.
    if (!decoded.value() || !decoded.value()->parsed()) continue;
    for (const decode::PtxOperand& operand : decoded.value()->parsed()->operands) {
      // Both conditions matter: a wrapper in another operand stays out of the set, and emit then
      // refuses it.
      if (operand.name != "addr" || !operand.allow_imm_offset) continue;
      for (const decode::Lane& value : operand.values) {
        if (!value || !tvm::ir::is_kind(value->type_index(), Kind::Call)) continue;
        Result<bool> wrapper = is_addr_call(*value);
        if (!wrapper.ok()) return std::move(wrapper).failure();
        if (wrapper.value()) consumed.add(*value);
      }
    }
  }
  return consumed;
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!e.consumed_calls.contains(call.expr)) {
    return Failure::unsupported(
        "vura.ptx.addr must be consumed by a PTX address operand that supports it");
  }
  Result<PtxAddrParts> parts = ptx_addr_parts(e.ctx, call.expr);
  if (!parts.ok()) return std::move(parts).failure();
  Result<RustValue> base =
      e.with_call_expr(call.expr, [&](Emitter& em) { return em.emit_expr(parts.value().base); });
  if (!base.ok()) return std::move(base).failure();
  RustValue address = std::move(base).value();
  // The addresses are bound to a name first, so the conversion runs once and not for each lane,
  // and its `?` stands outside the per-lane closure.
  if (address.rust_type == "PhysicalPtr") {
    std::string name = e.temp("ptx_addr_base");
    e.emit_line("let " + name + " = (" + address.code +
                ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
    address = RustValue::named(std::move(name), "u64", true);
  }
  address = e.as_warp_value(std::move(address));
  // The type is also the cast target in the text below, so it must be one of these two integers.
  if (address.rust_type != "u32" && address.rust_type != "u64") {
    return Failure::unsupported("vura.ptx.addr base lowered to " + address.rust_type +
                                ", expected u32 or u64");
  }
  std::string name = e.temp("ptx_addr");
  // The cast to the address type turns a negative offset into its two's complement: -4 with u32
  // becomes 0xFFFFFFFC, and the wrapping addition to 0x1000 gives 0xFFC.
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + address.code +
              "[lane].wrapping_add((" + std::to_string(parts.value().offset) + "_i64) as " +
              address.rust_type + "));");
  return std::optional<RustValue>(RustValue::named(std::move(name), address.rust_type, true));
}

}  // namespace frontend::emit::ptx_addr
