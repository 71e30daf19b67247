// Classic cp.async: 4, 8 or 16 bytes per lane from global into shared
// memory, issued into the lane's cp.async group (the group rows commit and
// wait for it). A source size reads a prefix and zero-fills the rest; an
// ignore flag zero-fills without reading the source.
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::memory_ops {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
namespace ms = memory_support;

// Shared by the two places in emit_ptx_cp_async that turn an expression into a lane mask: the
// instruction predicate and the ignore_src flag.
constexpr std::string_view kPredicateMessage = "cp.async predicate must lower to bool or integer";

bool is_predicate_dtype(std::string_view dtype) { return tables::is_integer_dtype(dtype) || dtype == "bool"; }

// The dtype of an operand that must be an integer (or also bool):
// "<op>.<name> must be <what>, got <quoted dtype>" otherwise.
Done require_operand_dtype(const DecodedPtx& ptx, const Expr& operand, std::string_view name, bool allow_bool,
                           std::string_view what) {
  Result<std::string> dtype = analyze::dtype_of(operand);
  if (!dtype.ok()) return std::move(dtype).failure();
  const bool ok = allow_bool ? is_predicate_dtype(dtype.value()) : tables::is_integer_dtype(dtype.value());
  if (ok) return done();
  // The name brings its own separator: ".src_size" reads as "<op>.src_size must be", while "
  // predicate" reads as "<op> predicate must be".
  return Failure::unsupported(ptx.op_name + std::string(name) + " must be " + std::string(what) + ", got " +
                              frontend::quoted(dtype.value()));
}

}  // namespace

// A site already attached to the decoded call wins; otherwise the id is derived from the call
// expression. emit_legacy uses this too, for its statement forms.
Result<int64_t> call_site(const Emitter& e, const decode::Decoded& call) {
  if (call.site) return *call.site;
  return e.static_op_id(call.expr);
}

// Runs every operand check before anything is written: cp_async_parts and call_site take a const
// Emitter, and only emit_ptx_cp_async adds lines. The empty optional on success means the call is
// a statement and yields no value.
schema::HandlerResult emit_cp_async(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<CpAsyncParts> parts = cp_async_parts(e, *call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<int64_t> site = call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_ptx_cp_async(e, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

// Settles what can be decided from the decoded call alone and returns the operands as expressions
// that are not yet lowered. The optional fields record which operands are present, and
// emit_ptx_cp_async picks the fill mode from them.
Result<CpAsyncParts> cp_async_parts(const Emitter& e, const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " must return void");
  // The op name and its cop modifier must agree: a name starting with this prefix needs cop=ca,
  // and any other name needs cop=cg.
  const bool ca = op.starts_with("vura.ptx.cp_async_ca");
  const std::pair<std::string_view, std::string_view> fixed[] = {{"api", "async"}, {"cop", ca ? "ca" : "cg"},
                                                                 {"src", "global"}};
  for (const auto& [name, want] : fixed) {
    Result<std::string> actual = ptx.modifier(name);
    if (!actual.ok()) return std::move(actual).failure();
    if (actual.value() != want) {
      return Failure::unsupported(op + " requires " + std::string(name) + "=" + frontend::quoted(want) + ", got " +
                                  frontend::quoted(actual.value()));
    }
  }
  Result<std::string> space = ptx.modifier("dst");
  if (!space.ok()) return std::move(space).failure();
  // Both spellings of the shared space are accepted and treated alike from here on.
  if (space.value() != "shared::cta" && space.value() != "shared") {
    return Failure::unsupported(op + " has unsupported destination space " + frontend::quoted(space.value()));
  }
  Result<Expr> destination = ptx.scalar_operand("dst_mem");
  if (!destination.ok()) return std::move(destination).failure();
  Result<Expr> source = ptx.scalar_operand("src_mem");
  if (!source.ok()) return std::move(source).failure();
  Result<Expr> size_operand = ptx.scalar_operand("cp_size");
  if (!size_operand.ok()) return std::move(size_operand).failure();
  Result<tvm::ir::PrimExpr> size_expr = analyze::prim(size_operand.value());
  if (!size_expr.ok()) return std::move(size_expr).failure();
  // The size must be a compile-time constant because it is written into the generated variant type
  // as a generic argument.
  Result<int64_t> size = analyze::static_int(e.ctx.analyzer, size_expr.value(), op + ".cp_size", "must be static");
  if (!size.ok()) return std::move(size).failure();
  if (size.value() != 4 && size.value() != 8 && size.value() != 16) {
    return Failure::unsupported(op + ".cp_size must be 4, 8, or 16");
  }
  CpAsyncParts parts{destination.value(), source.value(), size.value(), std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt};
  // The name's suffix decides whether the operand is looked up. A name cannot end in both this
  // suffix and "_ignore_src", so at most one of src_size and ignore_src is ever set.
  if (op.ends_with("_src_size")) {
    Result<Expr> src_size = ptx.scalar_operand("src_size");
    if (!src_size.ok()) return std::move(src_size).failure();
    // A byte count has to be an integer, so bool is refused here, whereas the ignore flag and the
    // predicate below accept both.
    Done typed = require_operand_dtype(ptx, src_size.value(), ".src_size", false, "an integer");
    if (!typed.ok()) return std::move(typed).failure();
    parts.src_size = src_size.value();
  }
  if (op.ends_with("_ignore_src")) {
    Result<Expr> ignore = ptx.scalar_operand("ignore_src");
    if (!ignore.ok()) return std::move(ignore).failure();
    Done typed = require_operand_dtype(ptx, ignore.value(), ".ignore_src", true, "bool or integer");
    if (!typed.ok()) return std::move(typed).failure();
    parts.ignore_src = ignore.value();
  }
  Result<std::optional<Expr>> policy = ptx.optional_scalar_operand("cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  // The operand is optional, but it is checked against the cache modifier: the second argument
  // tells the check whether L2::cache_hint was requested. A returned failure ends the analysis.
  if (auto bad = ptx.require_cache_policy(policy.value(), ptx.modifier_or_empty("cache") == "L2::cache_hint")) {
    return std::move(*bad);
  }
  parts.cache_policy = policy.value();
  if (ptx.predicate) {
    Done typed = require_operand_dtype(ptx, *ptx.predicate, " predicate", true, "bool or integer");
    if (!typed.ok()) return std::move(typed).failure();
    parts.predicate = ptx.predicate;
  }
  // The raw dst_mem operand is replaced by the pointer found here, so the emitter works on the
  // resolved shared pointer and not on the operand as written.
  Result<ms::SharedPointerSource> shared =
      ms::shared_pointer_source(destination.value(), op + ".dst_mem", ms::default_shared_source_rules());
  if (!shared.ok()) return std::move(shared).failure();
  parts.destination = shared.value().pointer;
  return parts;
}

// Lowers the operands in a fixed order, which is also the order of their lines in the generated
// code: destination, cache policy, size or ignore flag, source, then the call.
Done emit_ptx_cp_async(Emitter& e, const CpAsyncParts& parts, int64_t site) {
  // Opened before any operand is lowered, so that the operand lines and the call all fall inside
  // the region; it is closed after the call line.
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, parts.predicate, "cp_async", kPredicateMessage);
  if (!region.ok()) return std::move(region).failure();
  Result<RustValue> destination = emit_raw_shared_pointer(e, parts.destination, std::nullopt, "ctx.active_mask()");
  if (!destination.ok()) return std::move(destination).failure();
  // Lowered for its emitted lines and its errors; the value is not an operand of the generated
  // call.
  if (parts.cache_policy) {
    Result<RustValue> policy = e.emit_expr(*parts.cache_policy);
    if (!policy.ok()) return std::move(policy).failure();
  }
  // These defaults describe a full copy: no fill, a source access in every active lane, and no
  // third operand.
  std::string fill = "NoFill";
  std::string access_mask = "ctx.active_mask()";
  std::optional<std::string> size_register;
  if (parts.src_size) {
    Result<RustValue> size = e.emit_expr(*parts.src_size);
    if (!size.ok()) return std::move(size).failure();
    const RustValue warp = e.as_warp_value(std::move(size).value());
    size_register = "v2_register(" + warp.code + ").map(|_, size| size as u32)";
    access_mask = e.control_name("cp_async_source_access_mask");
    // A lane with size 0 reads nothing, so it is left out of the mask for the source pointer. With
    // three active lanes and sizes 16, 0 and 4, the mask holds lanes 0 and 2. The destination
    // keeps the full active mask, because the zero-size lane is still filled.
    e.emit_line("let " + access_mask + " = ctx.active_mask() & " + warp.code + ".to_mask(|_, size| *size != 0);");
    fill = "SourceSize";
  } else if (parts.ignore_src) {
    Result<std::string> ignored =
        ms::instruction_predicate_mask(e, *parts.ignore_src, "cp_async_predicate_mask", kPredicateMessage);
    if (!ignored.ok()) return std::move(ignored).failure();
    const std::string read = e.control_name("cp_async_source_not_ignored");
    // The register has the opposite sense of ignore_src: true means the lane does read. If only
    // lane 1 is ignored, lane 0 holds true and lane 1 false.
    e.emit_line("let " + read + " = WarpValue::from_fn(|lane| !" + ignored.value() + ".contains(lane));");
    access_mask = e.control_name("cp_async_source_access_mask");
    e.emit_line("let " + access_mask + " = ctx.active_mask() - " + ignored.value() + ";");
    size_register = "v2_register(" + read + ")";
    fill = "ZeroFill";
  }
  // Must follow the branches above: the pointer code refers to the access mask by name, so the
  // mask's let line has to be emitted first.
  Result<RustValue> source_value = e.emit_expr(parts.source);
  if (!source_value.ok()) return std::move(source_value).failure();
  Result<RustValue> source = emit_raw_address_pointer(e, std::move(source_value).value(), access_mask,
                                                      "physical_ptr_from_generic_addresses_u64");
  if (!source.ok()) return std::move(source).failure();
  // For example, cp_size 16 with a src_size operand gives v2::async_copy::variant::CpAsync<16,
  // v2::async_copy::variant::SourceSize>.
  const std::string variant = "v2::async_copy::variant::CpAsync<" + std::to_string(parts.cp_size) +
                              ", v2::async_copy::variant::" + fill + ">";
  std::string operands = "(" + abi::address("v2::Shared", abi::cloned(destination.value().code), std::nullopt) +
                         ", " + abi::address("v2::Global", abi::cloned(source.value().code), std::nullopt);
  // The tuple's length must match the fill mode: two operands for NoFill, three for SourceSize and
  // ZeroFill. Both are set in the same branches above, so they stay in step.
  if (size_register) operands += ", " + *size_register;
  operands += ")";
  e.emit_line(abi::warp_call("async_copy::cp_async", abi::site(site), {operands}, variant, std::nullopt, false, true) +
              ";");
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

}  // namespace frontend::emit::memory_ops
