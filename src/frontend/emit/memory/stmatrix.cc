// stmatrix: the m8n8.b16 and m16n8.trans.b8 matrix stores into shared
// memory. Lanes 0 .. 8 x num - 1 supply the row addresses; every lane
// supplies its 32-bit source registers.
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/quote.h"

namespace frontend::emit::memory_ops {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
namespace ms = memory_support;

constexpr std::pair<std::string_view, int64_t> kMatrixCounts[] = {{"x1", 1}, {"x2", 2}, {"x4", 4}};

Failure unsupported(const DecodedPtx& ptx, const std::string& detail) {
  return Failure::unsupported(ptx.op_name + detail);
}

// The address a "vura.cuda.cvta_generic_to_shared" of one argument
// converts, else none.
std::optional<Expr> converted_address(const Expr& address) {
  if (!analyze::is_object_of(address, tvm::ir::Kind::Call)) return std::nullopt;
  Result<std::optional<std::string>> name = analyze::call_op_name(address);
  if (!name.ok() || name.value() != "vura.cuda.cvta_generic_to_shared") return std::nullopt;
  const auto& args = tvm::ir::Call::unchecked(address).get()->args;
  if (args.size() != 1) return std::nullopt;
  return Expr::unchecked(args[0]);
}

bool is_pointer(const Expr& expr) {
  std::optional<tvm::ir::Type> type = analyze::expr_type(expr);
  return type && analyze::is_object_of(*type, tvm::ir::Kind::PointerType);
}

}  // namespace

schema::HandlerResult emit_stmatrix(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  Result<StmatrixParts> parts = stmatrix_parts(*call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<int64_t> site = call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_ptx_stmatrix(e, *call.ptx, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

Result<StmatrixParts> stmatrix_parts(const DecodedPtx& ptx) {
  for (std::string_view slot : {"sync", "aligned"}) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    if (value.value() != slot) {
      return unsupported(ptx, " requires " + std::string(slot) + "=" + std::string(slot) + ", got " +
                                  frontend::quoted(value.value()));
    }
  }
  Result<std::string> shape = ptx.modifier("shape");
  if (!shape.ok()) return std::move(shape).failure();
  Result<std::string> type_name = ptx.modifier("type");
  if (!type_name.ok()) return std::move(type_name).failure();
  Result<Expr> address = ptx.scalar_operand("p");
  if (!address.ok()) return std::move(address).failure();
  StmatrixParts parts{shape.value(), type_name.value(), "", {}, address.value()};
  Result<std::string> trans = ptx.modifier("trans");
  if (!trans.ok()) return std::move(trans).failure();
  if (!trans.value().empty() && trans.value() != "trans") {
    return unsupported(ptx, " has unsupported trans modifier " + frontend::quoted(trans.value()));
  }
  parts.trans = trans.value() == "trans";
  if (ptx.op_name == "vura.ptx.stmatrix") {
    if (parts.shape != "m8n8" || parts.type_name != "b16") {
      return unsupported(ptx, " requires shape/type m8n8.b16, got " + parts.shape + "." + parts.type_name);
    }
  } else if (parts.shape != "m16n8" || parts.type_name != "b8" || !parts.trans) {
    return unsupported(ptx, " requires shape/type/trans m16n8.b8.trans, got " + parts.shape + "." + parts.type_name +
                                " trans=" + (parts.trans ? "True" : "False"));
  }
  Result<std::string> num = ptx.modifier("num");
  if (!num.ok()) return std::move(num).failure();
  for (const auto& [text, count] : kMatrixCounts) {
    if (text == num.value()) parts.num = count;
  }
  if (parts.num == 0) return unsupported(ptx, " has unsupported num modifier " + frontend::quoted(num.value()));
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  parts.space = std::move(space).value();
  if (!parts.space.empty() && parts.space != "shared" && parts.space != "shared::cta") {
    return unsupported(ptx, " state space must be generic, shared or shared::cta, got " + frontend::quoted(parts.space));
  }
  Result<std::string> dtype = analyze::dtype_of(address.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() != "uint32" && !is_pointer(address.value())) {
    return unsupported(ptx, ".p must retain a physical pointer or uint32 shared address");
  }
  // A 32-bit shared address spelled in the generic space would reach the
  // generic-address resolution, which takes 64-bit addresses only: refuse
  // it here, before any line is written, with the writer's message.
  if (parts.space.empty() && dtype.value() == "uint32" && !converted_address(address.value())) {
    return Failure::unsupported("generic address lowered to u32, expected u64");
  }
  Result<std::span<const decode::Lane>> sources = ptx.operand("r");
  if (!sources.ok()) return std::move(sources).failure();
  for (const decode::Lane& lane : sources.value()) {
    if (!lane) return Failure::host("ValueError", "sunk lane in a stmatrix source");
    parts.sources.push_back(*lane);
  }
  return parts;
}

std::string stmatrix_variant(const StmatrixParts& parts) {
  const std::string space = parts.space == "shared::cta" ? "v2::SharedCta" : "v2::Shared";
  if (parts.shape == "m8n8" && parts.type_name == "b16") {
    return "v2::mem::variant::StmatrixM8N8B16<" + space + ", " + std::to_string(parts.num) + ", " +
           (parts.trans ? "true" : "false") + ">";
  }
  return "v2::mem::variant::StmatrixM16N8B8<" + space + ", " + std::to_string(parts.num) + ">";
}

Done emit_ptx_stmatrix(Emitter& e, const DecodedPtx& ptx, const StmatrixParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, ptx.predicate, "stmatrix", "stmatrix predicate must be bool or integer");
  if (!region.ok()) return std::move(region).failure();
  const Expr address = converted_address(parts.address).value_or(parts.address);
  const uint64_t rows = parts.num == 4 ? 0xffffffffULL : (uint64_t{1} << (8 * parts.num)) - 1;
  const std::string mask = "ctx.active_mask() & WarpMask::from_bits(" + std::to_string(rows) + "_u32)";
  Result<RustValue> pointer = ms::emit_address_pointer(e, address, parts.space, std::nullopt, mask);
  if (!pointer.ok()) return std::move(pointer).failure();
  std::string registers;
  for (size_t i = 0; i < parts.sources.size(); ++i) {
    Result<RustValue> bits =
        emit_as_unsigned_bits(e, parts.sources[i], 32, ptx.op_name, "stmatrix_source_" + std::to_string(i));
    if (!bits.ok()) return std::move(bits).failure();
    registers += (i == 0 ? "" : ", ") + bits.value().code + "[lane]";
  }
  const std::string name = e.control_name("stmatrix_registers");
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| [" + registers + "]);");
  const std::string space = parts.space == "shared::cta" ? "v2::SharedCta" : "v2::Shared";
  const std::string operand =
      "(" + abi::address(space, abi::cloned(pointer.value().code), std::nullopt) + ", v2_register(" + name + "))";
  e.emit_line(abi::warp_call("mem::stmatrix", abi::site(site), {operand}, stmatrix_variant(parts),
                             region.value().context, false, true) +
              ";");
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

}  // namespace frontend::emit::memory_ops
