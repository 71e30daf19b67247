/*
 * Lowers the two structured-sparsity conversions, spdecompress and spcompress, to one engine lane
 * call each. The handler first builds a form from the call: its register lanes, checked to be
 * tensor loads with no two structurally the same, and the variant text made from the static shape.
 * The writer then places each register in backing storage and refuses the call unless every pair
 * is proven disjoint; only after that does it open the predicate region. Inside the region the
 * sources are lowered, the call is made and its results are stored. Once it is closed, each
 * destination is finished under the region's mask.
 */
#include "frontend/emit/ptx/ptx_spdecompress.h"

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/shapes.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::ptx_spdecompress {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;
using tvm::ir::PrimExpr;

// The quoted text is what static_shape has left after dropping a leading "sp::", so a modifier
// "sp::2" is reported as "2".
Failure bad_spfactor(std::string_view text) {
  return Failure::host("ValueError", "spdecompress spfactor modifier " + frontend::quoted(text));
}

// Guards the static casts to TensorLoadObj further down, which check nothing themselves.
bool is_tensor_load(const Expr& expr) { return analyze::is_object_of(expr, tvm::ir::Kind::TensorLoad); }

// Brings an index expression to the form the proofs compare. With expression bindings present they
// do the resolving; without them the analyzer only simplifies.
Result<PrimExpr> resolved(const Emitter& e, const Expr& expr) {
  if (e.expression_bindings == nullptr) return e.ctx.analyzer.simplify(expr);
  return e.expression_bindings->resolve_expression(expr);
}

// Whether the analyzer proves `op`(lhs, rhs), the comparison built by the
// host's operator.
Result<bool> proves(const tvm::analysis::Analyzer& analyzer, std::string_view op, const PrimExpr& lhs,
                    const PrimExpr& rhs) {
  // Building the comparison can fail on its own, and that is passed on as an error, kept apart
  // from a comparison that merely could not be proven.
  Result<PrimExpr> comparison = analyze::op_binary(op, tvm_ffi::Any(lhs), tvm_ffi::Any(rhs));
  if (!comparison.ok()) return std::move(comparison).failure();
  // False means only that no proof was found, not that the comparison is false. Callers must read
  // it as unknown.
  return analyzer.can_prove(comparison.value());
}

// Whether either order of `op` is proven between a and b.
Result<bool> proves_either(const tvm::analysis::Analyzer& analyzer, std::string_view op, const PrimExpr& a_lhs,
                           const PrimExpr& a_rhs, const PrimExpr& b_lhs, const PrimExpr& b_rhs) {
  // An error or a proof from the first order ends the search. The second order is tried only when
  // the first is unproven.
  Result<bool> first = proves(analyzer, op, a_lhs, a_rhs);
  if (!first.ok() || first.value()) return first;
  return proves(analyzer, op, b_lhs, b_rhs);
}

// Axis names must match position by position, because register_relation pairs coordinates by
// index. The same axes in another order count as different, which ends in kUnknown instead of a
// wrong pairing.
bool same_axes(const RegisterLocation& a, const RegisterLocation& b) {
  if (a.owner_coordinates.size() != b.owner_coordinates.size()) return false;
  for (size_t k = 0; k < a.owner_coordinates.size(); ++k) {
    if (a.owner_coordinates[k].first != b.owner_coordinates[k].first) return false;
  }
  return true;
}

// Builds the form without emitting text: it collects the lanes, rejects overlaps visible from the
// expressions alone, and spells the engine variant. Overlaps that need the memory plan are left to
// prove_disjoint.
Result<SpDecompressForm> sparse_form(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  SpDecompressForm form;
  // Both instructions carry the same three groups. Which of them are sources and which are
  // destinations depends on the op name and is settled in sparse_body and destinations.
  for (auto [name, lanes] : {std::pair{"data", &form.data}, std::pair{"mdata", &form.mdata}, std::pair{"cdata", &form.cdata}}) {
    Result<std::vector<Expr>> present = present_lanes(ptx, name);
    if (!present.ok()) return std::move(present).failure();
    *lanes = std::move(present).value();
  }
  const std::vector<NamedRegister> named = named_registers(form.data, form.mdata, form.cdata);
  for (const auto& [name, expr] : named) {
    // Has to run before the pair loop: it makes the casts there valid, and register_location
    // throws on any other kind of expression.
    if (!is_tensor_load(expr)) return Failure::unsupported(ptx.op_name + "." + name + " must be a TensorLoad register");
  }
  for (size_t i = 0; i < named.size(); ++i) {
    const auto* a = static_cast<const tvm::ir::TensorLoadObj*>(named[i].second.get());
    for (size_t j = i + 1; j < named.size(); ++j) {
      const auto* b = static_cast<const tvm::ir::TensorLoadObj*>(named[j].second.get());
      // Only reads of the same buffer can be structurally equal. Two different buffers may still
      // share storage, which prove_disjoint decides later.
      if (!analyze::same(a->buffer, b->buffer)) continue;
      Result<bool> equal = analyze::structural_equal(named[i].second, named[j].second);
      if (!equal.ok()) return std::move(equal).failure();
      // Catches the same element named twice, such as one load used in both data and mdata. Equal
      // elements written with different index expressions can pass here and are then met by the
      // range proof.
      if (equal.value()) {
        return Failure::unsupported(ptx.op_name + " has undefined register overlap between " + named[i].first + " and " +
                                    named[j].first);
      }
    }
  }
  Result<StaticShape> shape = static_shape(ptx);
  if (!shape.ok()) return std::move(shape).failure();
  const StaticShape& s = shape.value();
  // The shape fields are spelled in the order elemsize, idxsize, numerator, denominator, num. For
  // example "b8", "b16", "sp::2:4" and "x2" give "SpDecompress<8, 16, 2, 4, 2>".
  if (ptx.op_name == "vura.ptx.spdecompress") {
    form.variant = "v2::reg::variant::SpDecompress<" + std::to_string(s.elemsize) + ", " + std::to_string(s.idxsize) +
                   ", " + std::to_string(s.numerator) + ", " + std::to_string(s.denominator) + ", " +
                   std::to_string(s.num) + ">";
  } else {
    // The compress variant carries no sparsity factor, yet static_shape has already required a
    // well-formed one, so a bad spfactor fails this instruction too.
    form.variant = "v2::reg::variant::SpCompress<" + std::to_string(s.elemsize) + ", " + std::to_string(s.idxsize) +
                   ", " + std::to_string(s.num) + ">";
  }
  return form;
}

// Each register is placed once; every pair is then compared.
Done prove_disjoint(const Emitter& e, const SpDecompressForm& form) {
  // A single register has nothing to overlap with, so it passes without a location and without
  // needing a memory plan.
  const std::vector<NamedRegister> named = named_registers(form.data, form.mdata, form.cdata);
  if (named.size() < 2) return done();
  std::vector<std::optional<RegisterLocation>> locations;
  locations.reserve(named.size());
  for (const auto& [name, expr] : named) {
    Result<std::optional<RegisterLocation>> location = register_location(e, expr);
    if (!location.ok()) return std::move(location).failure();
    locations.push_back(std::move(location).value());
  }
  for (size_t i = 0; i < named.size(); ++i) {
    for (size_t j = i + 1; j < named.size(); ++j) {
      Result<Relation> relation = register_relation(e.ctx.analyzer, locations[i], locations[j]);
      if (!relation.ok()) return std::move(relation).failure();
      // A proven overlap and a missing proof are both refused; they differ only in the message.
      // Only kDisjoint lets the pair through.
      if (relation.value() == Relation::kOverlap) {
        return Failure::unsupported("PTX sparse conversion has undefined register overlap between " + named[i].first +
                                    " and " + named[j].first + " through aliased buffer views");
      }
      if (relation.value() == Relation::kUnknown) {
        return Failure::unsupported("PTX sparse conversion cannot prove disjoint physical register ranges between " +
                                    named[i].first + " and " + named[j].first);
      }
    }
  }
  return done();
}

// Lowers the lanes in order to 32-bit unsigned carriers and joins them as the text of a Rust
// vector. Two lanes with carriers a and b give "vec![" a ", " b "]", and no lanes give an empty
// vector. The lane number in each name keeps the temporaries apart.
Result<std::string> input_vector(Emitter& e, const std::vector<Expr>& lanes, std::string_view context,
                                 std::string_view prefix) {
  std::string text;
  for (size_t k = 0; k < lanes.size(); ++k) {
    Result<RustValue> bits = emit_as_unsigned_bits(e, lanes[k], 32, context, std::string(prefix) + "_" + std::to_string(k));
    if (!bits.ok()) return std::move(bits).failure();
    text += (k > 0 ? ", " : "") + abi::register_value(bits.value().code);
  }
  return "vec![" + text + "]";
}

// The order here is the order in which results are handed out, since sparse_body stores result k
// in output k. Compressing into one mdata and two cdata lanes puts result 0 in mdata[0], result 1
// in cdata[0] and result 2 in cdata[1].
std::vector<Expr> destinations(const DecodedPtx& ptx, const SpDecompressForm& form) {
  if (ptx.op_name == "vura.ptx.spdecompress") return form.data;
  std::vector<Expr> out = form.mdata;
  out.insert(out.end(), form.cdata.begin(), form.cdata.end());
  return out;
}

// Runs with the predicate region open. All sources are lowered before the call line is emitted,
// and all results are collected before the first store.
Done sparse_body(Emitter& e, const DecodedPtx& ptx, const SpDecompressForm& form, uint64_t site,
                 const std::vector<Expr>& outputs) {
  const bool decompress = ptx.op_name == "vura.ptx.spdecompress";
  std::string argument;
  if (decompress) {
    Result<std::string> metadata = input_vector(e, form.mdata, ptx.op_name, "spdecompress_metadata");
    if (!metadata.ok()) return std::move(metadata).failure();
    Result<std::string> compressed = input_vector(e, form.cdata, ptx.op_name, "spdecompress_compressed");
    if (!compressed.ok()) return std::move(compressed).failure();
    // The engine call takes its sources as one tuple: metadata then compressed data when
    // decompressing, data then the descriptor when compressing.
    argument = "(" + metadata.value() + ", " + compressed.value() + ")";
  } else {
    Result<std::string> data = input_vector(e, form.data, ptx.op_name, "spcompress_data");
    if (!data.ok()) return std::move(data).failure();
    // Only compression reads the "spdesc" operand; it is a scalar, so it is lowered as a plain
    // value and not as a vector of lanes.
    Result<Expr> descriptor = ptx.scalar_operand("spdesc");
    if (!descriptor.ok()) return std::move(descriptor).failure();
    Result<RustValue> lowered = e.emit_expr(descriptor.value());
    if (!lowered.ok()) return std::move(lowered).failure();
    argument = "(" + data.value() + ", " + abi::register_value(e.as_warp_value(std::move(lowered).value()).code) + ")";
  }
  const std::string raw = e.control_name("spdecompress_raw");
  const std::string results = e.control_name("spdecompress_results");
  e.emit_line("let " + raw + " = " +
              abi::lane_call(decompress ? "reg::spdecompress" : "reg::spcompress", abi::site(site), {argument},
                             form.variant) +
              ";");
  // Collecting into a Vec lets the stores below pick results by index, whatever iterable the call
  // returned.
  e.emit_line("let " + results + ": Vec<_> = " + raw + ".into_iter().map(v2_register_out).collect();");
  for (size_t k = 0; k < outputs.size(); ++k) {
    Result<std::string> dtype = analyze::dtype_of(outputs[k]);
    if (!dtype.ok()) return std::move(dtype).failure();
    // Each result arrives as a u32 and is turned into the destination's own dtype, so destinations
    // of one instruction may differ in dtype.
    Result<RustValue> value =
        emit_from_unsigned_bits(e, RustValue::new_(results + "[" + std::to_string(k) + "]", "u32", true), dtype.value(),
                                32, ptx.op_name, "spdecompress_result_" + std::to_string(k));
    if (!value.ok()) return std::move(value).failure();
    Done stored = memory_support::emit_explicit_buffer_store(e, outputs[k], std::move(value).value(), site,
                                                             std::nullopt, std::nullopt, std::nullopt);
    if (!stored.ok()) return stored;
  }
  return done();
}

}  // namespace

// Fixes the operand order and the labels that both overlap checks use, so their messages name
// registers alike.
std::vector<NamedRegister> named_registers(const std::vector<Expr>& data, const std::vector<Expr>& mdata,
                                           const std::vector<Expr>& cdata) {
  std::vector<NamedRegister> named;
  named.reserve(data.size() + mdata.size() + cdata.size());
  for (const auto& [group, registers] : {std::pair{"data", &data}, std::pair{"mdata", &mdata}, std::pair{"cdata", &cdata}}) {
    for (size_t i = 0; i < registers->size(); ++i) {
      named.emplace_back(std::string(group) + "[" + std::to_string(i) + "]", (*registers)[i]);
    }
  }
  return named;
}

// With prefix 'b', "b16" and "16" both give 16, while "bb16", "b0" and "b" are refused. The
// message quotes the modifier as it was given, prefix included.
Result<int64_t> shape_field(const DecodedPtx& ptx, std::string_view slot, char prefix) {
  Result<std::string> value = ptx.modifier(slot);
  if (!value.ok()) return std::move(value).failure();
  std::string_view text = value.value();
  if (text.starts_with(prefix)) text.remove_prefix(1);
  // A shape is a count: a value that is no positive decimal would only
  // reach the engine as a malformed variant.
  std::optional<int64_t> parsed = ptx_tables::parse_decimal(text);
  if (!parsed || *parsed <= 0) {
    return Failure::host("ValueError", "spdecompress " + std::string(slot) + " modifier " + frontend::quoted(value.value()));
  }
  return *parsed;
}

Result<StaticShape> static_shape(const DecodedPtx& ptx) {
  Result<int64_t> elemsize = shape_field(ptx, "elemsize", 'b');
  if (!elemsize.ok()) return std::move(elemsize).failure();
  Result<int64_t> idxsize = shape_field(ptx, "idxsize", 'b');
  if (!idxsize.ok()) return std::move(idxsize).failure();
  Result<std::string> spfactor = ptx.modifier("spfactor");
  if (!spfactor.ok()) return std::move(spfactor).failure();
  std::string_view factor = spfactor.value();
  // The prefix has colons of its own, so it must go before the search for the separator. "sp::2:4"
  // becomes "2:4", split at index 1 into 2 and 4; unstripped, the numerator would be read from
  // "sp".
  if (factor.size() > 3 && factor.starts_with("sp::")) factor.remove_prefix(4);
  const size_t colon = factor.find(':');
  if (colon == std::string_view::npos) return bad_spfactor(factor);
  Result<int64_t> num = shape_field(ptx, "num", 'x');
  if (!num.ok()) return std::move(num).failure();
  // The split is at the first colon, so a third part stays in the denominator text: "2:4:8" leaves
  // "4:8", which is no decimal and is refused.
  std::optional<int64_t> numerator = ptx_tables::parse_decimal(factor.substr(0, colon));
  std::optional<int64_t> denominator = ptx_tables::parse_decimal(factor.substr(colon + 1));
  if (!numerator || !denominator || *numerator <= 0 || *denominator <= 0) return bad_spfactor(factor);
  return StaticShape{elemsize.value(), idxsize.value(), *numerator, *denominator, num.value()};
}

Result<std::vector<Expr>> present_lanes(const DecodedPtx& ptx, std::string_view operand) {
  Result<std::span<const decode::Lane>> lanes = ptx.operand(operand);
  if (!lanes.ok()) return std::move(lanes).failure();
  std::vector<Expr> present;
  for (const decode::Lane& lane : lanes.value()) {
    // A lane without an expression has no register to read or place, so it fails here before the
    // dereference below.
    if (!lane) return Failure::host("ValueError", "sunk lane in " + ptx.op_name + "." + std::string(operand));
    present.push_back(*lane);
  }
  return present;
}

Result<std::optional<RegisterLocation>> register_location(const Emitter& e, const Expr& register_load) {
  if (!is_tensor_load(register_load)) {
    // sparse_form has already turned such operands into a failure, so reaching this means a caller
    // broke the precondition; hence a throw and not a Failure.
    throw tvm_ffi::Error("RuntimeError", "spdecompress register is not a TensorLoad");
  }
  const auto* load = static_cast<const tvm::ir::TensorLoadObj*>(register_load.get());
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return Failure::not_covered("spdecompress register source is not a typed buffer");
  if (e.memory_plan == nullptr) return Failure::not_covered("spdecompress registers need the kernel's memory plan");
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(*buffer);
  if (!plan.ok()) return std::move(plan).failure();
  // An empty location is not an error here. register_relation answers kUnknown for it, so any pair
  // that includes this register is refused.
  if (!plan.value()->backing) return std::optional<RegisterLocation>();
  std::vector<Expr> indices;
  for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
  Result<PrimExpr> offset = physical_element_offset(e, *buffer, indices);
  if (!offset.ok()) return std::move(offset).failure();
  const analyze::LayoutInfo& layout = plan.value()->layout;
  // Turns the element offset into a byte range within the backing. With offset 5, static offset 2
  // and 4-byte elements the range starts at (5 + 2) * 4 = 28 and ends at 32, the end being
  // exclusive.
  Result<PrimExpr> element = analyze::op_binary("_OpAdd", tvm_ffi::Any(offset.value()), tvm_ffi::Any(layout.static_elem_offset));
  if (!element.ok()) return std::move(element).failure();
  Result<PrimExpr> bytes = analyze::op_binary("_OpMul", tvm_ffi::Any(element.value()), tvm_ffi::Any(layout.element_bytes));
  if (!bytes.ok()) return std::move(bytes).failure();
  Result<PrimExpr> start = resolved(e, bytes.value());
  if (!start.ok()) return std::move(start).failure();
  // Built from the resolved start, so both bounds share one form and the range spans exactly one
  // element.
  Result<PrimExpr> end = analyze::op_binary("_OpAdd", tvm_ffi::Any(start.value()), tvm_ffi::Any(layout.element_bytes));
  if (!end.ok()) return std::move(end).failure();
  Result<analyze::AxisCoordinates> owners = physical_owner_coordinates(e, *buffer, indices);
  if (!owners.ok()) return std::move(owners).failure();
  RegisterLocation location{{}, std::move(start).value(), std::move(end).value(), *plan.value()->backing};
  for (auto& [axis, coordinate] : owners.value()) {
    // Owner coordinates are resolved in the same way as the start, so that coordinates of two
    // registers can be compared with each other.
    Result<PrimExpr> value = resolved(e, coordinate);
    if (!value.ok()) return std::move(value).failure();
    location.owner_coordinates.emplace_back(axis, std::move(value).value());
  }
  return std::optional<RegisterLocation>(std::move(location));
}

// Tries the cheapest grounds for disjointness first: different backings, then separate byte
// ranges, then different owning threads. Overlap is reported only when the owners are proven equal
// and the ranges proven to cross; everything between is kUnknown.
Result<Relation> register_relation(const tvm::analysis::Analyzer& analyzer, const std::optional<RegisterLocation>& a,
                                   const std::optional<RegisterLocation>& b) {
  if (!a || !b) return Relation::kUnknown;
  if (a->backing != b->backing) return Relation::kDisjoint;
  // Ranges are half-open, so touching ones are apart: [12, 16) and [16, 20) pass because 16 <= 16.
  // This holds whoever owns them, so it comes before the owner checks.
  Result<bool> apart = proves_either(analyzer, "_OpLE", a->end, b->start, b->end, a->start);
  if (!apart.ok()) return std::move(apart).failure();
  if (apart.value()) return Relation::kDisjoint;
  bool same_owner = same_axes(*a, *b);
  if (same_owner) {
    for (size_t k = 0; k < a->owner_coordinates.size(); ++k) {
      const PrimExpr& x = a->owner_coordinates[k].second;
      const PrimExpr& y = b->owner_coordinates[k].second;
      // One coordinate proven strictly smaller or larger is enough, since the two registers then
      // belong to different threads even at equal byte ranges.
      Result<bool> other_thread = proves_either(analyzer, "_OpLT", x, y, y, x);
      if (!other_thread.ok()) return std::move(other_thread).failure();
      if (other_thread.value()) return Relation::kDisjoint;
    }
    // Here every coordinate has to be proven equal; the loop stops at the first that is not.
    for (size_t k = 0; k < a->owner_coordinates.size() && same_owner; ++k) {
      same_owner = analyzer.can_prove_equal(a->owner_coordinates[k].second, b->owner_coordinates[k].second);
    }
  }
  if (!same_owner) return Relation::kUnknown;
  // Two half-open ranges cross when each starts before the other ends. Both being [12, 16) gives
  // 12 < 16 twice, hence kOverlap.
  Result<bool> first = proves(analyzer, "_OpLT", a->start, b->end);
  if (!first.ok()) return std::move(first).failure();
  if (!first.value()) return Relation::kUnknown;
  Result<bool> second = proves(analyzer, "_OpLT", b->start, a->end);
  if (!second.ok()) return std::move(second).failure();
  return second.value() ? Relation::kOverlap : Relation::kUnknown;
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return sparse_form(call, ptx); },
                            &emit_ptx_spdecompress);
}

// The proof comes first so that a refused call opens no region and emits no conversion. Finishing
// waits until the region is closed, because it needs the mask that in_predicated_region returns.
Done emit_ptx_spdecompress(Emitter& e, const DecodedPtx& ptx, const SpDecompressForm& form, uint64_t site) {
  if (Done proven = prove_disjoint(e, form); !proven.ok()) return proven;
  const std::vector<Expr> outputs = destinations(ptx, form);
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "sparse_register", "sparse conversion predicate must be bool or integer",
                                                              [&] { return sparse_body(e, ptx, form, site, outputs); });
  if (!mask.ok()) return std::move(mask).failure();
  for (const Expr& destination : outputs) {
    Done finished = ptx_tables::finish_destination(e, ptx, destination, mask.value(), site, false);
    if (!finished.ok()) return finished;
  }
  return done();
}

}  // namespace frontend::emit::ptx_spdecompress
