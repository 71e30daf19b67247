#include "frontend/emit/ptx/ptx_lop3.h"

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_lop3 {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;

constexpr std::pair<std::string_view, std::string_view> kCombiners[] = {
    {"and", "BoolAnd"}, {"or", "BoolOr"}, {"xor", "BoolXor"},
};

Result<int64_t> truth_table(const Emitter& e, const DecodedPtx& ptx) {
  Result<Expr> lut = ptx.scalar_operand("immLut");
  if (!lut.ok()) return std::move(lut).failure();
  Result<tvm::ir::PrimExpr> prim = analyze::prim(lut.value());
  if (!prim.ok()) return std::move(prim).failure();
  Result<int64_t> value = analyze::static_int(e.ctx.analyzer, prim.value(), ptx.op_name + ".immLut", "must be a static integer");
  if (!value.ok()) return value;
  if (static_cast<uint64_t>(value.value()) >= 256) {
    return Failure::unsupported(ptx.op_name + ".immLut must be in [0, 255], got " + std::to_string(value.value()));
  }
  return value;
}

Result<Lop3Form> lop3_form(const Emitter& e, const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  if (type.value() != "b32") return Failure::unsupported(ptx.op_name + " requires the b32 instruction type");
  Lop3Form form;
  for (std::string_view name : {"a", "b", "c"}) {
    Result<Expr> source = ptx.scalar_operand(name);
    if (!source.ok()) return std::move(source).failure();
    form.sources.push_back(std::move(source).value());
  }
  Result<int64_t> lut = truth_table(e, ptx);
  if (!lut.ok()) return std::move(lut).failure();
  if (ptx.op_name != "vura.ptx.lop3_bool_sink") {
    Result<Expr> d = ptx.scalar_operand("d");
    if (!d.ok()) return std::move(d).failure();
    form.d = std::move(d).value();
  }
  if (ptx.op_name == "vura.ptx.lop3") {
    form.marker = "v2::reg::variant::Lop3<" + std::to_string(lut.value()) + ">";
    return form;
  }
  for (auto [name, slot] : {std::pair{"p", &form.p}, std::pair{"q", &form.q}}) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    *slot = std::move(operand).value();
  }
  Result<std::string> boolop = ptx.modifier("boolop");
  if (!boolop.ok()) return std::move(boolop).failure();
  if (boolop.value() != "and" && boolop.value() != "or") {
    return Failure::unsupported(ptx.op_name + " requires an and/or predicate combiner, got " + frontend::quoted(boolop.value()));
  }
  form.marker = "v2::reg::variant::Lop3Bool<" + std::to_string(lut.value()) + ", v2::reg::variant::" +
                std::string(*register_call::table_marker(kCombiners, boolop.value())) + ">";
  return form;
}

Done store(Emitter& e, const Expr& destination, RustValue value, uint64_t site) {
  return memory_support::emit_explicit_buffer_store(e, destination, std::move(value), site, std::nullopt, std::nullopt,
                                                    std::nullopt);
}

Done lop3_body(Emitter& e, const DecodedPtx& ptx, const Lop3Form& form, uint64_t site) {
  std::string abc;
  for (size_t i = 0; i < form.sources.size(); ++i) {
    Result<RustValue> bits = emit_as_unsigned_bits(e, form.sources[i], 32, ptx.op_name, "lop3_source_" + std::to_string(i));
    if (!bits.ok()) return std::move(bits).failure();
    abc += (i > 0 ? ", " : "") + abi::register_value(bits.value().code);
  }
  const std::string raw = e.control_name("lop3_raw");
  std::string bits_raw = raw;
  std::optional<std::string> predicate_raw;
  if (!form.q) {
    e.emit_line("let " + raw + " = " + abi::lane_call("reg::lop3", abi::site(site), {"(" + abc + ")"}, form.marker) + ";");
  } else {
    Result<RustValue> q = e.emit_expr(*form.q);
    if (!q.ok()) return std::move(q).failure();
    Result<RustValue> truth = e.coerce_value(std::move(q).value(), "bool", "lop3_predicate_source");
    if (!truth.ok()) return std::move(truth).failure();
    const RustValue lanes = e.as_warp_value(std::move(truth).value());
    e.emit_line("let " + raw + " = " +
                abi::lane_call("reg::lop3", abi::site(site), {"(" + abc + ", " + abi::register_value(lanes.code) + ")"},
                               form.marker) +
                ";");
    bits_raw = e.control_name("lop3_bits_raw");
    predicate_raw = e.control_name("lop3_predicate_raw");
    e.emit_line("let (" + bits_raw + ", " + *predicate_raw + ") = " + raw + ";");
  }
  if (form.d) {
    const std::string name = e.control_name("lop3_bits");
    e.emit_line("let " + name + " = v2_register_out(" + bits_raw + ");");
    Result<std::string> dtype = analyze::dtype_of(*form.d);
    if (!dtype.ok()) return std::move(dtype).failure();
    Result<RustValue> value =
        emit_from_unsigned_bits(e, RustValue::named(name, "u32", true), dtype.value(), 32, ptx.op_name, "lop3_result");
    if (!value.ok()) return std::move(value).failure();
    Done stored = store(e, *form.d, std::move(value).value(), site);
    if (!stored.ok()) return stored;
  }
  if (form.p) {
    if (!predicate_raw) throw tvm_ffi::Error("RuntimeError", "lop3 predicate destination without a predicate source");
    const std::string p = e.control_name("lop3_predicate");
    const std::string u = e.control_name("lop3_predicate_u32");
    e.emit_line("let " + p + " = v2_register_out(" + *predicate_raw + ");");
    e.emit_line("let " + u + " = WarpValue::from_fn(|lane| u32::from(" + p + "[lane]));");
    return store(e, *form.p, RustValue::named(u, "u32", true), site);
  }
  return done();
}

}  // namespace

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return lop3_form(e, call, ptx); }, &emit_ptx_lop3);
}

Done emit_ptx_lop3(Emitter& e, const DecodedPtx& ptx, const Lop3Form& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "lop3", "lop3 instruction predicate must be bool or integer",
                                                              [&] { return lop3_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  for (auto [destination, predicate] : {std::pair{&form.d, false}, std::pair{&form.p, true}}) {
    if (!*destination) continue;
    Done finished = ptx_tables::finish_destination(e, ptx, **destination, mask.value(), site, predicate);
    if (!finished.ok()) return finished;
  }
  return done();
}

}  // namespace frontend::emit::ptx_lop3
