#include "frontend/emit/ptx/ptx_address.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::ptx_address {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Whether `expr` is a buffer element of `dtype`.
Result<bool> is_element_of(const Expr& expr, std::string_view dtype) {
  if (!is_tensor_load(expr)) return false;
  Result<std::string> actual = analyze::dtype_of(expr);
  if (!actual.ok()) return std::move(actual).failure();
  return actual.value() == dtype;
}

// The scalar operand `name`, which must be an element of `dtype`.
Result<Expr> element_operand(const DecodedPtx& ptx, std::string_view name, std::string_view dtype,
                             const std::string& message) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return operand;
  Result<bool> element = is_element_of(operand.value(), dtype);
  if (!element.ok()) return std::move(element).failure();
  if (!element.value()) return Failure::unsupported(message);
  return operand;
}

Result<std::string> dtype_of_operand(const DecodedPtx& ptx, std::string_view name, Expr& into) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return std::move(operand).failure();
  into = operand.value();
  return analyze::dtype_of(into);
}

Result<AddressParts> cvta_to(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " must return void");
  std::vector<std::string> slots;
  for (std::string_view slot : {"dir", "space", "type"}) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    slots.push_back(std::move(value).value());
  }
  const std::string& space = slots[1];
  if (slots[0] != "to" || slots[2] != "u64" || !one_of(space, {"shared::cluster", "shared::cta", "shared", "global"})) {
    return Failure::unsupported(op + " requires a modeled cvta.to space and u64, got {'dir': " + frontend::quoted(slots[0]) +
                                ", 'space': " + frontend::quoted(space) + ", 'type': " + frontend::quoted(slots[2]) + "}");
  }
  Result<Expr> d = element_operand(ptx, "d", "uint64", op + ".d must be a uint64 TensorLoad lvalue");
  if (!d.ok()) return std::move(d).failure();
  Expr ptr = d.value();
  Result<std::string> ptr_dtype = dtype_of_operand(ptx, "ptr", ptr);
  if (!ptr_dtype.ok()) return std::move(ptr_dtype).failure();
  if (ptr_dtype.value() != "handle") return Failure::unsupported(op + ".ptr must have handle type");
  return AddressParts(CvtaTo{space, d.value(), ptr});
}

Result<AddressParts> cvta_generic(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " requires a void call");
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (!one_of(space.value(), {"shared::cluster", "shared::cta", "global", "shared"})) {
    return Failure::unsupported(op + " does not model " + space.value() + " address space");
  }
  Result<Expr> d = element_operand(ptx, "d", "uint64", op + ".d must be a uint64 TensorLoad");
  if (!d.ok()) return std::move(d).failure();
  Result<Expr> a = ptx.scalar_operand("a");
  if (!a.ok()) return std::move(a).failure();
  return AddressParts(CvtaGeneric{{space.value(), d.value(), a.value()}});
}

Result<AddressParts> query(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " requires a void call");
  const std::string space = ptx.modifier_or_empty("space");
  const bool isspacep = op == "vura.ptx.isspacep";
  Result<Expr> d = element_operand(ptx, isspacep ? "p" : "d", "uint32", op + " destination must be a uint32 TensorLoad");
  if (!d.ok()) return std::move(d).failure();
  if (isspacep && !one_of(space, {"local", "global", "shared", "shared::cta", "shared::cluster"})) {
    return Failure::unsupported(op + " does not model " + space + " address space");
  }
  Result<Expr> a = ptx.scalar_operand("a");
  if (!a.ok()) return std::move(a).failure();
  return AddressParts(Query{{space, d.value(), a.value()}});
}

Result<AddressParts> mapa(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " must return void");
  const std::string space = ptx.modifier_or_empty("space");
  const int64_t bits = op == "vura.ptx.mapa_u32" ? 32 : 64;
  const std::string type = "u" + std::to_string(bits);
  const std::string refused = op + " requires space in " + (bits == 32 ? "['shared::cluster']" : "['', 'shared::cluster']") +
                              " and type " + type;
  if (space != "shared::cluster" && !(space.empty() && bits == 64)) return Failure::unsupported(refused);
  Result<std::string> type_slot = ptx.modifier("type");
  if (!type_slot.ok()) return std::move(type_slot).failure();
  if (type_slot.value() != type) return Failure::unsupported(refused);
  Result<Expr> d = ptx.scalar_operand("d");
  if (!d.ok()) return std::move(d).failure();
  Expr a = d.value(), b = d.value();
  Result<std::string> a_dtype = dtype_of_operand(ptx, "a", a);
  if (!a_dtype.ok()) return std::move(a_dtype).failure();
  Result<std::string> b_dtype = dtype_of_operand(ptx, "b", b);
  if (!b_dtype.ok()) return std::move(b_dtype).failure();
  const std::string d_dtype = "uint" + std::to_string(bits);
  Result<bool> element = is_element_of(d.value(), d_dtype);
  if (!element.ok()) return std::move(element).failure();
  if (!element.value()) return Failure::unsupported(op + ".d must be a " + d_dtype + " TensorLoad lvalue");
  const std::string expected_a = bits == 32 ? "uint32" : op == "vura.ptx.mapa" ? "handle" : "uint64";
  if (a_dtype.value() != expected_a) return Failure::unsupported(op + ".a must have " + expected_a + " type");
  // A bool rank is 0 or 1, and the host counts "bool" among its integer dtypes.
  if (!tables::is_integer_dtype(b_dtype.value()) && b_dtype.value() != "bool") {
    return Failure::unsupported(op + ".b must be an integer CTA rank");
  }
  return AddressParts(Mapa{space, d.value(), a, b, bits});
}

using PathBuilder = Result<AddressParts> (*)(const DecodedPtx&);

constexpr std::pair<std::string_view, PathBuilder> kPaths[] = {
    {"vura.ptx.cvta", &cvta_to},
    {"vura.ptx.cvta_generic", &cvta_generic},
    {"vura.ptx.isspacep", &query},
    {"vura.ptx.getctarank", &query},
    {"vura.ptx.getctarank_generic", &query},
};

// The record of the call's path; every name outside the table is a mapa.
Result<AddressParts> address_parts(const DecodedPtx& ptx) {
  PathBuilder path = &mapa;
  for (const auto& [op, builder] : kPaths) {
    if (op == ptx.op_name) path = builder;
  }
  return path(ptx);
}

// ---- The writer --------------------------------------------------------------

// "if ctx.active_mask().into_iter().any(|lane| <broken>) { return Err(...); }"
void guard(Emitter& e, const std::string& broken, std::string_view message) {
  e.emit_line("if ctx.active_mask().into_iter().any(|lane| " + broken +
              ") { return Err(EngineError::message(\"" + std::string(message) + "\")); }");
}

Done store(Emitter& e, const Expr& destination, const std::string& name, std::string_view type, uint64_t site) {
  return memory_support::emit_explicit_buffer_store(e, destination, RustValue::new_(name, std::string(type), true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

Result<RustValue> lowered_lanes(Emitter& e, const Expr& expr) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return value;
  return e.as_warp_value(std::move(value).value());
}

Done convert(Emitter& e, const std::string& space, const Expr& d, const Expr& source, bool to_generic, uint64_t site) {
  Result<RustValue> value = e.emit_expr(source);
  if (!value.ok()) return std::move(value).failure();
  const RustValue v = e.as_warp_value(e.observe_pointer_bits(std::move(value).value()));
  const std::string name = e.control_name("cvta_address");
  Result<std::string_view> marker = memory_support::v2_memory_space_rust(space);
  if (!marker.ok()) return std::move(marker).failure();
  const std::string variant =
      "v2::addr::variant::Convert<" + std::string(marker.value()) + ", " + (to_generic ? "true" : "false") + ">";
  e.emit_line("let " + name + " = v2_register_out(" +
              abi::warp_call("addr::cvta", abi::site(site), {abi::register_value(v.code)}, variant, std::nullopt, false,
                             true) +
              ");");
  return store(e, d, name, "u64", site);
}

Done space_query(Emitter& e, const DecodedPtx& ptx, const QueryParts& parts, uint64_t site) {
  Result<RustValue> value = e.emit_expr(parts.a);
  if (!value.ok()) return std::move(value).failure();
  const std::string name = e.control_name("address_query");
  const std::string& type = value.value().rust_type;
  if (ptx.op_name == "vura.ptx.isspacep") {
    Result<RustValue> pointer =
        type == "u32" ? emit_raw_shared_pointer(e, parts.a, value.value(), "ctx.active_mask()")
                      : emit_raw_address_pointer(e, value.value(), "ctx.active_mask()", "physical_ptr_from_generic_addresses_u64");
    if (!pointer.ok()) return std::move(pointer).failure();
    Result<std::string_view> marker = memory_support::v2_memory_space_rust(parts.space);
    if (!marker.ok()) return std::move(marker).failure();
    e.emit_line("let " + name + " = v2_register_out(" +
                abi::warp_call("addr::isspacep", abi::site(site),
                               {abi::address("v2::Generic", abi::cloned(pointer.value().code), std::nullopt)},
                               marker.value(), std::nullopt, false, true) +
                ");");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| u32::from(" + name + "[lane]));");
    return store(e, parts.d, name, "u32", site);
  }
  std::string shared;
  if (type == "PhysicalPtr") {
    shared = e.control_name("getctarank_shared_address");
    e.emit_line("let " + shared + " = (" + value.value().code + ").shared_byte_addresses_u32(&ctx, ctx.active_mask())?;");
  } else {
    const RustValue w = e.as_warp_value(std::move(value).value());
    if (w.rust_type == "u32") {
      shared = w.code;
    } else if (w.rust_type == "u64" && ptx.op_name == "vura.ptx.getctarank_generic") {
      shared = e.control_name("getctarank_shared_address");
      guard(e, "decode_generic_shared_address(" + w.code + "[lane]).is_none()", "getctarank requires a generic shared address");
      e.emit_line("let " + shared + " = WarpValue::from_fn(|lane| decode_generic_shared_address(" + w.code +
                  "[lane]).unwrap_or(0_u32));");
    } else if (w.rust_type == "u64") {
      shared = e.control_name("getctarank_shared_address");
      guard(e, w.code + "[lane] > u64::from(u32::MAX)", "getctarank shared address exceeds 32 bits");
      e.emit_line("let " + shared + " = WarpValue::from_fn(|lane| " + w.code + "[lane] as u32);");
    } else {
      return Failure::unsupported(ptx.op_name + " source lowered to " + w.rust_type + ", expected u32 or u64");
    }
  }
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| shared_address_cta_rank(" + shared + "[lane]));");
  return store(e, parts.d, name, "u32", site);
}

Done map_address(Emitter& e, const DecodedPtx& ptx, const Mapa& parts, uint64_t site) {
  Result<RustValue> rank = e.emit_expr(parts.b);
  if (!rank.ok()) return std::move(rank).failure();
  Result<RustValue> wide = e.as_i64(std::move(rank).value());
  if (!wide.ok()) return std::move(wide).failure();
  const std::string r = e.as_warp_value(std::move(wide).value()).code;
  guard(e, r + "[lane] < 0_i64 || usize::try_from(" + r +
               "[lane]).ok().map_or(true, |rank| rank >= ctx.topology().ctas_per_cluster())",
        "mapa CTA rank is outside the active cluster");
  if (parts.bits == 32) {
    Result<RustValue> a = lowered_lanes(e, parts.a);
    if (!a.ok()) return std::move(a).failure();
    if (a.value().rust_type != "u32") {
      return Failure::unsupported(ptx.op_name + " source lowered to " + a.value().rust_type + ", expected u32");
    }
    const std::string name = e.control_name("mapped_shared_u32_address");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| replace_shared_address_cta_rank(" + a.value().code +
                "[lane], " + r + "[lane] as u32).unwrap());");
    return store(e, parts.d, name, "u32", site);
  }
  Result<RustValue> source = e.emit_expr(parts.a);
  if (!source.ok()) return std::move(source).failure();
  RustValue a = std::move(source).value();
  if (a.rust_type == "PhysicalPtr") {
    const std::string generic = e.control_name("mapa_generic_source");
    e.emit_line("let " + generic + " = (" + a.code + ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
    a = RustValue::named(generic, "u64", true);
  } else {
    a = e.as_warp_value(std::move(a));
  }
  if (a.rust_type != "u64") {
    return Failure::unsupported(ptx.op_name + " source lowered to " + a.rust_type + ", expected u64");
  }
  const std::string name = e.control_name("mapped_shared_u64_address");
  if (parts.space == "shared::cluster") {
    const std::string s = e.control_name("mapa_shared_u64_source");
    guard(e, "decode_generic_shared_address(" + a.code + "[lane]).is_none() && " + a.code + "[lane] > u64::from(u32::MAX)",
          "mapa.shared::cluster.u64 source is not a shared address");
    e.emit_line("let " + s + " = WarpValue::from_fn(|lane| decode_generic_shared_address(" + a.code + "[lane]).unwrap_or(" +
                a.code + "[lane] as u32));");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| u64::from(replace_shared_address_cta_rank(" + s +
                "[lane], " + r + "[lane] as u32).unwrap()));");
  } else {
    const std::string replaced = "replace_generic_shared_address_cta_rank(" + a.code + "[lane], " + r + "[lane] as u32)";
    guard(e, replaced + ".is_none()", "mapa.u64 requires a generic shared address");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + replaced + ".unwrap_or(0_u64));");
  }
  return store(e, parts.d, name, "u64", site);
}

Done address_body(Emitter& e, const DecodedPtx& ptx, const AddressParts& parts, uint64_t site) {
  if (const auto* generic = std::get_if<CvtaGeneric>(&parts)) return convert(e, generic->space, generic->d, generic->a, true, site);
  if (const auto* to = std::get_if<CvtaTo>(&parts)) return convert(e, to->space, to->d, to->ptr, false, site);
  if (const auto* q = std::get_if<Query>(&parts)) return space_query(e, ptx, *q, site);
  return map_address(e, ptx, std::get<Mapa>(parts), site);
}

const Expr& destination_of(const AddressParts& parts) {
  return std::visit([](const auto& p) -> const Expr& { return p.d; }, parts);
}

}  // namespace

bool is_tensor_load(const Expr& expr) { return analyze::is_object_of(expr, tvm::ir::Kind::TensorLoad); }

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, &address_parts, &emit_ptx_address);
}

Done emit_ptx_address(Emitter& e, const DecodedPtx& ptx, const AddressParts& parts, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "ptx_address", ptx.op_name + " predicate must lower to bool or integer",
                                                              [&] { return address_body(e, ptx, parts, site); });
  if (!mask.ok()) return std::move(mask).failure();
  // Lanes outside the predicate get their preserved or zero value, as for
  // every other predicated instruction.
  return ptx_tables::finish_destination(e, ptx, destination_of(parts), mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_address
