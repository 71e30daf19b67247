// gemm_async issue: the issuing-lane check, the accumulate, descriptor
// and predicate registers, the operand views, the gemm marker of 18
// parameters and the one engine call "tile::gemm_async" (or its
// weight-stationary form).
#include <array>
#include <cstdio>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/shapes.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/lower/tmem.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_gemm_async.h"
#include "frontend/quote.h"

namespace frontend::emit {
namespace tile_gemm_async_issue_detail {

using analyze::tile_forms::GemmAsyncFacts;
using analyze::tile_forms::TileRegion;

// Turns one parsed gemm_async call into generated lines that end in a single engine call. Control
// values become registers first, then the operand views are emitted, and last the type-level
// marker and the operand tuple are assembled from the same facts. A narrow bfloat16 case takes
// another path, where layout parameters go into the marker and the destination's origin joins the
// tuple; these must appear together. The small helpers supply marker text and decide whether both
// inputs are the same tile. Everything is written to the shared emitter in order, so each name is
// defined before the call uses it.
std::string hex32(int64_t value) {
  char text[16];
  // Keeps the low 32 bits and pads to eight digits: 26 gives 0x0000001a_u32 and -1 gives
  // 0xffffffff_u32. Eight digits and the terminator fit the buffer.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(static_cast<uint32_t>(value)));
  return "0x" + std::string(text) + "_u32";
}

// Suffixes are added in a fixed order, descriptor before predicate. Scaled with a descriptor and
// no predicate gives BlockScaledDescriptor followed by the scale marker in angle brackets. An
// unscaled call ignores the scale marker, so the caller may leave it empty.
std::string kind_of(bool scaled, bool descriptor, bool predicated, std::string_view scale_marker) {
  std::string kind = scaled ? "BlockScaled" : "Dense";
  if (descriptor) kind += "Descriptor";
  if (predicated) kind += "Predicated";
  if (scaled) kind += "<" + std::string(scale_marker) + ">";
  return "v2::tile::variant::" + kind;
}

// Whether A and B are one operand: same M and N, same buffer, extents,
// transposition and minima.
Result<bool> same_operands(const GemmAsyncFacts& facts) {
  const TileRegion& a = facts.a_region;
  const TileRegion& b = facts.b_region;
  // The cheap comparisons come first and settle most differences; the minima need a structural
  // comparison of expressions, which can itself fail.
  if (facts.m != facts.n || !analyze::same(a.buffer, b.buffer) || a.extents != b.extents ||
      facts.trans_a != facts.trans_b) {
    return false;
  }
  const size_t pairs = std::min(a.mins.size(), b.mins.size());
  for (size_t i = 0; i < pairs; ++i) {
    Result<bool> equal = analyze::structural_equal(a.mins[i], b.mins[i]);
    // Returns the comparison's own result, which covers two cases: a failure goes up to the
    // caller, and an unequal pair answers false. Tiles of one buffer starting at 0 and at 64 are
    // therefore different operands.
    if (!equal.ok() || !equal.value()) return equal;
  }
  return true;
}

}  // namespace tile_gemm_async_issue_detail

namespace tile_gemm_async {

// Returning none leaves the error to the caller, which can then name the dtype in its message.
std::optional<std::string_view> scale_marker_of(std::string_view dtype) {
  if (dtype == "float8_e4m3fn") return "v2::tile::variant::E4m3";
  if (dtype == "float8_e8m0fnu") return "v2::tile::variant::E8m0";
  return std::nullopt;
}

}  // namespace tile_gemm_async

Result<std::string> GemmAsyncEmitter::input_marker(std::string_view dtype, bool tf32) {
  // Tested before the dtype, so the tf32 flag alone decides the marker and the dtype is not looked
  // at. A float32 input without the flag reaches the failure at the end.
  if (tf32) return std::string("v2::tile::variant::Tf32");
  if (dtype == "float8_e4m3fn") return std::string("v2::tile::variant::E4m3");
  if (dtype == "float4_e2m1fn") return std::string("v2::tile::variant::E2m1");
  if (dtype == "bfloat16") return std::string("v2::reg::variant::Bf16");
  if (dtype == "float16") return std::string("v2::reg::variant::F16");
  return Failure::unsupported("gemm_async has no v2 input marker for " + frontend::quoted(dtype));
}

// Gives text that can stand as an operand of the engine call. A constant costs no generated line;
// an expression is lowered, widened to a warp value and bound to a fresh name. Used for both
// accumulate and the predicate, with the label telling them apart in names and messages.
Result<std::string> GemmAsyncEmitter::bool_register(const TileScalar& operand, std::string_view label) {
  Result<analyze::tile_forms::parse::AnyValue> value = analyze::tile_forms::parse::any_value(operand.value.view());
  if (!value.ok()) return std::move(value).failure();
  if (const bool* flag = std::get_if<bool>(&value.value().value)) {
    return std::string(*flag ? "v2::R::splat(true)" : "v2::R::splat(false)");
  }
  const tvm_ffi::ObjectRef* node = value.value().object();
  // Reached by a plain value that is neither a bool nor an IR node; there is no expression to
  // lower, so it is reported by type name.
  if (node == nullptr) {
    return Failure::host("ValueError", "gemm_async " + std::string(label) + " is a " + value.value().type_name() +
                                           ", not a TIR expression");
  }
  Result<RustValue> lowered = tile_explicit_expression(e, tvm::ir::Expr::unchecked(*node));
  if (!lowered.ok()) return std::move(lowered).failure();
  const RustValue warp = e.as_warp_value(std::move(lowered).value());
  const std::string& type = warp.rust_type;
  const std::string name = e.control_name("gemm_" + std::string(label));
  // Integers become booleans lane by lane, with any nonzero value counting as true, so 2 and -1
  // both give true. A bool register is taken over unchanged, and other types, such as floats, are
  // refused.
  if (type == "i8" || type == "u8" || type == "i16" || type == "i32" || type == "i64" || type == "u16" ||
      type == "u32" || type == "u64") {
    e.emit_line("let " + name + " = v2_register((" + warp.code + ").clone()).map(|_, value| value != 0);");
  } else if (type == "bool") {
    e.emit_line("let " + name + " = v2_register((" + warp.code + ").clone());");
  } else {
    return Failure::unsupported("gemm_async " + std::string(label) + " lowered to unsupported type " + type);
  }
  return name;
}

// The order of steps here is the order of the generated lines: lane check, registers, views, call.
// The facts are taken as already resolved, and a call without them is rejected before anything is
// emitted.
Done GemmAsyncEmitter::emit(const analyze::tile_forms::ParsedTileCall& call) {
  namespace detail = tile_gemm_async_issue_detail;
  if (call.kind != analyze::tile_forms::TileOpKind::kGemmAsync) {
    return Failure::unsupported("GEMM emitter received another tile operation");
  }
  if (!call.gemm_async) return Failure::host("ValueError", "gemm_async call resolved without its facts");
  const analyze::tile_forms::GemmAsyncFacts& facts = *call.gemm_async;
  const TileRegion& destination = call.destination;
  // Written ahead of all other lines, so a wrong number of active lanes stops the generated code
  // before it evaluates any operand.
  if (call.exec_scope == "thread") {
    e.emit_line("if ctx.active_mask().len() != 1_usize {");
    e.emit_line("    return Err(EngineError::message(\"thread-scope gemm_async requires exactly one active issuing "
                "lane\"));");
    e.emit_line("}");
  }
  Result<std::string> accumulate = bool_register(facts.accumulate, "accumulate");
  if (!accumulate.ok()) return std::move(accumulate).failure();
  std::optional<std::string> descriptor;
  if (facts.desc_i) {
    Result<analyze::tile_forms::parse::AnyValue> value = analyze::tile_forms::parse::any_value(facts.desc_i->value.view());
    if (!value.ok()) return std::move(value).failure();
    const tvm_ffi::ObjectRef* node = value.value().object();
    if (node == nullptr) {
      return Failure::host("ValueError",
                           "gemm_async descI is a " + value.value().type_name() + ", not a TIR expression");
    }
    Result<RustValue> lowered = tile_explicit_expression(e, tvm::ir::Expr::unchecked(*node));
    if (!lowered.ok()) return std::move(lowered).failure();
    const RustValue warp = e.as_warp_value(std::move(lowered).value());
    // No conversion is made: an expression that lowers to i32 is refused, unlike the boolean
    // registers, which accept several integer types.
    if (warp.rust_type != "u32") return Failure::unsupported("gemm_async descI did not lower to uint32");
    descriptor = e.control_name("gemm_descriptor");
    e.emit_line("let " + *descriptor + " = v2_register((" + warp.code + ").clone());");
  }
  std::optional<std::string> predicate;
  if (facts.pred) {
    Result<std::string> reg = bool_register(*facts.pred, "predicate");
    if (!reg.ok()) return std::move(reg).failure();
    predicate = std::move(reg).value();
  }

  // The canonical bfloat16 form: both operands' shared layouts travel in
  // the marker and the views only name the storage.
  std::optional<std::string> snapshot;
  // Set exactly when snapshot is set, which lets the operand tuple below test it on its own.
  std::optional<TmemCoordinates> origin;
  // True only for a constant false. An accumulate computed at run time keeps the general path even
  // if it turns out false on each lane.
  const bool accumulate_false = [&] {
    Result<analyze::tile_forms::parse::AnyValue> value = analyze::tile_forms::parse::any_value(facts.accumulate.value.view());
    if (!value.ok()) return false;
    const bool* constant = std::get_if<bool>(&value.value().value);
    return constant != nullptr && !*constant;
  }();
  // Each condition excludes something this form does not express, such as scale factors, a
  // run-time descriptor, a predicate or a grouped call. An M of 64 or 128 with N and K of at least
  // 64 qualifies; M = 256 goes to the general views.
  if (!facts.weight_stationary && !facts.scale_factors && !facts.desc_i && !facts.pred && facts.cta_group == 1 &&
      accumulate_false && facts.n == facts.n_total && facts.a_region.dtype == "bfloat16" &&
      facts.b_region.dtype == "bfloat16" && destination.dtype == "float32" && !facts.is_ab_tf32 &&
      (facts.m == 64 || facts.m == 128) && facts.n >= 64 && facts.k >= 64) {
    Result<std::optional<std::array<int64_t, 4>>> a =
        bf16_snapshot_parameters(facts.a_region, facts.m, facts.k, facts.trans_a);
    if (!a.ok()) return std::move(a).failure();
    std::optional<std::array<int64_t, 4>> b;
    // B is examined only once A has parameters, and the form is used only if both have them. One
    // operand without parameters sends the whole call to the general path.
    if (a.value()) {
      Result<std::optional<std::array<int64_t, 4>>> parameters =
          bf16_snapshot_parameters(facts.b_region, facts.n, facts.k, facts.trans_b);
      if (!parameters.ok()) return std::move(parameters).failure();
      b = parameters.value();
    }
    if (a.value() && b) {
      Result<bool> same = detail::same_operands(facts);
      if (!same.ok()) return std::move(same).failure();
      std::string text = "v2::tile::variant::CanonicalBf16SsCta1<";
      // Writes A's four numbers and then B's, with alternating usize and u32 suffixes. The values
      // 1, 2, 3, 4 give "1_usize, 2_u32, 3_usize, 4_u32, ", and the trailing comma leads into the
      // next group or the final flag.
      for (const std::array<int64_t, 4>& p : {*a.value(), *b}) {
        text += std::to_string(p[0]) + "_usize, " + std::to_string(p[1]) + "_u32, " + std::to_string(p[2]) +
                "_usize, " + std::to_string(p[3]) + "_u32, ";
      }
      snapshot = text + (same.value() ? "true" : "false") + ">";
      // Finds the tensor memory position of the tile's first element. It is computed inside a load
      // site because the index expressions may themselves need values loaded.
      Result<TmemCoordinates> at = with_load_site(e, source_site(std::nullopt), [&](Emitter& inner) {
        return tmem_coordinates(inner, destination.buffer, tile::as_exprs(destination.mins), std::nullopt);
      });
      if (!at.ok()) return std::move(at).failure();
      origin = std::move(at).value();
    }
  }

  // Empty strings are only starting values; both branches below assign all three views and return
  // on the first failure.
  Result<std::string> d_view = std::string();
  Result<std::string> a_view = std::string();
  Result<std::string> b_view = std::string();
  if (snapshot) {
    d_view = allocation_only_view(destination, "v2::Tmem", "TalVexTmemMap", facts.m, facts.n, "destination");
    if (!d_view.ok()) return std::move(d_view).failure();
    a_view = allocation_only_view(facts.a_region, "v2::Shared", "TalVexSharedMap", facts.m, facts.k, "a");
    if (!a_view.ok()) return std::move(a_view).failure();
    // Uses n_total, which equals n here because the snapshot condition demands it.
    b_view = allocation_only_view(facts.b_region, "v2::Shared", "TalVexSharedMap", facts.n_total, facts.k, "b");
    if (!b_view.ok()) return std::move(b_view).failure();
  } else {
    d_view = destination_view(destination, facts.m, facts.n, facts.cta_group, facts.weight_stationary);
    if (!d_view.ok()) return std::move(d_view).failure();
    // Either mapping flag selects the batched view of A, which takes M and K explicitly. B uses
    // the plain matrix view in both cases.
    const bool batched = facts.a_mapping->ws_batched || facts.a_mapping->cta2_banked_a;
    a_view = batched ? ws_batched_a_view(facts.a_region, facts.m, facts.k) : matrix_view(facts.a_region, "a");
    if (!a_view.ok()) return std::move(a_view).failure();
    b_view = matrix_view(facts.b_region, "b");
    if (!b_view.ok()) return std::move(b_view).failure();
  }

  std::vector<std::string> operands;
  std::string_view scale_marker;
  int64_t vector_size = 1;
  if (facts.scale_factors) {
    const analyze::tile_forms::GemmAsyncScaleFactors& scales = *facts.scale_factors;
    const analyze::tile_forms::GemmAsyncScaleNumbers& numbers = scales.numbers;
    // The two scale views differ in their rows, M for A and N for B, and in their stride. Whether
    // a descriptor was given is passed on, because it affects how the scale elements are mapped.
    Result<std::string> sfa = scale_view(scales.sfa, "scale_a", facts.m, facts.k, facts.mma_k, numbers.scale_block,
                                         numbers.scale_width, numbers.sfa_stride, facts.desc_i.has_value());
    if (!sfa.ok()) return std::move(sfa).failure();
    Result<std::string> sfb = scale_view(scales.sfb, "scale_b", facts.n, facts.k, facts.mma_k, numbers.scale_block,
                                         numbers.scale_width, numbers.sfb_stride, facts.desc_i.has_value());
    if (!sfb.ok()) return std::move(sfb).failure();
    // The marker is taken from the A side's dtype, and an unknown one fails here, before any
    // marker text is built.
    std::optional<std::string_view> marker = tile_gemm_async::scale_marker_of(scales.sfa.dtype);
    if (!marker) {
      return Failure::unsupported("gemm_async has no v2 scale marker for " + frontend::quoted(scales.sfa.dtype));
    }
    scale_marker = *marker;
    // Without scale factors the vector size in the marker stays at 1.
    vector_size = numbers.scale_block;
    operands.push_back(sfa.value());
    operands.push_back(sfb.value());
  }

  const std::string kind =
      detail::kind_of(facts.scale_factors.has_value(), facts.desc_i.has_value(), facts.pred.has_value(), scale_marker);
  Result<std::string> a_input = input_marker(facts.a_region.dtype, facts.is_ab_tf32);
  if (!a_input.ok()) return std::move(a_input).failure();
  Result<std::string> b_input = input_marker(facts.b_region.dtype, facts.is_ab_tf32);
  if (!b_input.ok()) return std::move(b_input).failure();
  // Any scope other than tmem is marked as shared.
  const std::string placement = facts.a_region.scope == "tmem" ? "v2::tile::variant::ATmem" : "v2::tile::variant::AShared";
  Result<std::string> access = tmem_access_marker(e, destination.buffer);
  if (!access.ok()) return std::move(access).failure();
  // The narrower mask applies only when scale factors and a run-time descriptor are both present;
  // either one alone keeps all ones.
  const bool masked = facts.scale_factors && facts.desc_i;
  // Seventeen positional parameters, from the kind to the mask; an optional eighteenth follows
  // below. A change of order here changes the meaning of the type without changing its length.
  std::string marker = "v2::tile::variant::Gemm<" + kind + ", " + a_input.value() + ", " + b_input.value() + ", " +
                       placement + ", " + access.value() + ", " + std::to_string(facts.m) + ", " +
                       std::to_string(facts.n) + ", " + std::to_string(facts.k) + ", " + std::to_string(facts.mma_m) +
                       ", " + std::to_string(facts.mma_n) + ", " + std::to_string(facts.mma_k) + ", " +
                       std::to_string(facts.cta_group) + ", " + (facts.trans_a ? "true" : "false") + ", " +
                       (facts.trans_b ? "true" : "false") + ", " + std::to_string(vector_size) + ", " +
                       detail::hex32(facts.instr_desc) + ", " + (masked ? "0x9fffffcf_u32" : "0xffffffff_u32");
  // At most one variant is appended, and the snapshot takes precedence over the mapping's own
  // variant.
  if (snapshot) {
    marker += ", " + *snapshot;
  } else if (facts.a_mapping->map_variant) {
    marker += ", " + std::string(*facts.a_mapping->map_variant);
  }
  marker += ">";

  // The tuple order is fixed: scale A, scale B, accumulate, descriptor, predicate, then the
  // origin's column and base. Missing ones are left out rather than filled, and the kind in the
  // marker tells which of the optional controls are there.
  operands.push_back(accumulate.value());
  if (descriptor) operands.push_back(*descriptor);
  if (predicate) operands.push_back(*predicate);
  if (origin) {
    operands.push_back(abi::register_value(origin->column.code));
    operands.push_back(abi::register_value(origin->base.code));
  }
  // Accumulate is always pushed, so the list is never empty. A dense call with nothing else passes
  // it bare; adding a predicate gives "(accumulate, predicate)".
  std::string operand_text = operands.front();
  if (operands.size() > 1) {
    operand_text = "(";
    for (size_t i = 0; i < operands.size(); ++i) operand_text += (i > 0 ? ", " : "") + operands[i];
    operand_text += ")";
  }
  // The views go in the order D, A, B, by reference, followed by the operand text.
  // Weight-stationary calls differ here only in the function name, since their view choices were
  // made above.
  e.emit_line(abi::warp_call(facts.weight_stationary ? "tile::gemm_async_ws" : "tile::gemm_async", abi::site(op_id),
                             {"&" + d_view.value(), "&" + a_view.value(), "&" + b_view.value(), operand_text}, marker,
                             abi::context("ctx"), false, true) +
              ";");
  return done();
}

}  // namespace frontend::emit
