// Vector-shaped expressions: a packed vector is one scalar carrier per
// lane, so its lanes are reached with shifts and bit conversions; and a
// buffer load used as a value, routed by the site a tile emitter set
// around the expressions it lowers.
#include <array>
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/kernel/vector.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

using analyze::MemorySpace;

// The text of lane i of a packed vector at one lane `a`: head + a +
// ") >> " + shift·i + "_u32" + tail, or "(" + a + ")[i]" for the vectors
// the engine keeps as arrays (shift 0).
struct ExtractForm {
  std::string_view dtype;
  std::string_view head;
  // Bits per lane, multiplied by the lane number to give the shift distance. Zero doubles as the
  // marker for array-backed vectors, so a row that shifts needs a nonzero value here.
  int64_t shift;
  std::string_view tail;
};
// Parentheses opened in head are closed by the fixed ") >> " piece and by tail, so the two columns
// must be edited together. Lane 1 of a float32x2 atom x becomes "f32::from_bits((((x) >> 32_u32) &
// 0xffff_ffff_u64) as u32)". The 16-bit rows carry no mask because "as u16" already drops the
// upper bits.
constexpr std::array<ExtractForm, 6> kExtractForms = {{
    {"bfloat16x2", "bf16_bits_to_f32(((", 16, ") as u16)"},
    {"float16x2", "fp16_bits_to_f32(((", 16, ") as u16)"},
    {"float32x2", "f32::from_bits((((", 32, ") & 0xffff_ffff_u64) as u32)"},
    {"uint32x2", "(((", 32, ") & 0xffff_ffff_u64) as u32"},
    {"float32x4", "", 0, ""},
    {"uint64x2", "", 0, ""},
}};

// Lowers the source, checks its carrier against the schema, then wraps the lane's atom in the text
// of the row that matches the source dtype.
Result<RustValue> extract_lane(Emitter& e, const analyze::VectorExtract& form) {
  Result<RustValue> source = e.emit_expr(form.source);
  if (!source.ok()) return source;
  Result<std::string_view> vector_type = tables::expr_rust_type(e.ctx.schema, form.source_dtype);
  if (!vector_type.ok()) return std::move(vector_type).failure();
  // The table's texts assume the schema's carrier type, so a source lowered to another type, or to
  // a mask, is refused before any text is built.
  if (source.value().rust_type != vector_type.value() || source.value().mask) {
    return Failure::unsupported("Shuffle source " + form.source_dtype + " lowered to " + source.value().rust_type);
  }
  const ExtractForm* row = nullptr;
  for (const ExtractForm& candidate : kExtractForms) {
    if (candidate.dtype == form.source_dtype) row = &candidate;
  }
  if (row == nullptr) return Failure::unsupported("Shuffle lowering missed vector dtype " + form.source_dtype);
  const std::string a = e.at_lane(source.value(), "lane");
  // A float16x2 source at lane 1 shifts by 16 * 1 = 16, and at lane 0 by 0. A uint64x2 source at
  // lane 1 is indexed with "[1]" instead, since its row has shift 0.
  const std::string text = row->shift == 0 ? "(" + a + ")[" + std::to_string(form.lane) + "]"
                                           : std::string(row->head) + a + ") >> " +
                                                 std::to_string(row->shift * form.lane) + "_u32" +
                                                 std::string(row->tail);
  Result<std::string_view> element_type = tables::expr_rust_type(e.ctx.schema, form.element_dtype);
  if (!element_type.ok()) return std::move(element_type).failure();
  // A varying source makes the result varying too, so it is emitted as a per-lane value; a uniform
  // source stays a plain expression.
  if (source.value().varying) return e.emit_varying_value("vector_extract", text, element_type.value());
  return e.value_of(text, std::string(element_type.value()), false);
}

// Packs scalars into one carrier word with source 0 in the low bits. The sources are lowered in
// order and checked together afterwards, so a mismatch message can list the types of the whole
// set.
Result<RustValue> construct_vector(Emitter& e, const analyze::VectorConstruct& form) {
  std::vector<RustValue> sources;
  for (const tvm::ir::PrimExpr& source : form.sources) {
    Result<RustValue> value = e.emit_expr(source);
    if (!value.ok()) return value;
    sources.push_back(std::move(value).value());
  }
  Result<std::string_view> element_type = tables::expr_rust_type(e.ctx.schema, form.element_dtype);
  if (!element_type.ok()) return std::move(element_type).failure();
  std::vector<std::string> types;
  // One varying source makes the vector varying; one wrong type or mask spoils the match.
  bool matches = true, varying = false;
  for (const RustValue& source : sources) {
    types.push_back(source.rust_type);
    matches = matches && source.rust_type == element_type.value() && !source.mask;
    varying = varying || source.varying;
  }
  if (!matches) {
    return Failure::unsupported("Shuffle construction sources lowered to " + frontend::quoted_list(types) +
                                ", expected " + std::string(element_type.value()));
  }
  std::vector<std::string> atoms;
  for (const RustValue& source : sources) atoms.push_back(e.at_lane(source, "lane"));
  std::string text;
  // The size test guards atoms[1]. Sources 1 and 2 give 1 | (2 << 32) = 0x2_0000_0001; the cast to
  // u64 precedes the shift because a u32 has no room for a shift by 32.
  if (form.dtype == "uint32x2" && atoms.size() >= 2) {
    text = "(" + atoms[0] + " as u64) | ((" + atoms[1] + " as u64) << 32_u32)";
  } else if (form.dtype == "bfloat16x2" && atoms.size() >= 2) {
    // 1.0 and 2.0 have the bfloat16 bits 0x3F80 and 0x4000, which pack to 0x4000_3F80.
    text = "(f32_to_bf16_bits(" + atoms[0] + ") as u32) | ((f32_to_bf16_bits(" + atoms[1] + ") as u32) << 16_u32)";
  } else {
    // Extraction knows more dtypes than construction: float32x2, for one, can be taken apart above
    // but ends here when it is to be built.
    return Failure::not_covered("Shuffle construction lowering missed " + form.dtype);
  }
  Result<std::string_view> vector_type = tables::expr_rust_type(e.ctx.schema, form.dtype);
  if (!vector_type.ok()) return std::move(vector_type).failure();
  if (varying) return e.emit_varying_value("vector_construct", text, vector_type.value());
  return e.value_of(std::move(text), std::string(vector_type.value()), false);
}

}  // namespace

// std::get throws on an alternative it does not name, so a further kind of VectorForm would need
// its own branch ahead of the last line.
Result<RustValue> emit_vector_extract(Emitter& e, const tvm::prim::Shuffle& shuffle) {
  Result<analyze::VectorForm> form = analyze::classify_vector_extract(e.ctx, shuffle);
  if (!form.ok()) return std::move(form).failure();
  if (const auto* lane = std::get_if<analyze::VectorExtract>(&form.value())) return extract_lane(e, *lane);
  return construct_vector(e, std::get<analyze::VectorConstruct>(form.value()));
}

Result<RustValue> emit_buffer_load_expr(Emitter& e, const tvm::ir::TensorLoad& load) {
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return Failure::not_covered("TensorLoad source is not a typed buffer");
  Result<std::optional<std::string>> result_dtype = analyze::classify_vector_buffer_load(e.ctx, load, *buffer);
  if (!result_dtype.ok()) return std::move(result_dtype).failure();
  std::vector<tvm::ir::Expr> indices;
  for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
  BufferLoadOptions options;
  // The active-lane override limits only loads of per-lane buffers.
  if (e.bits_context && !e.bits_context->empty()) options.register_mask = e.bits_context;
  options.result_dtype = std::move(result_dtype).value();
  // The load node is the default source; the site cases below may replace it with an operation id
  // or drop it. With no site set, the load is treated like kExpression.
  options.source_node = load;
  if (e.nested_load_site) {
    const NestedLoadSite& site = *e.nested_load_site;
    switch (site.kind) {
      case NestedLoadSite::Kind::kExpression:
        break;
      case NestedLoadSite::Kind::kOperation:
        options.source_node.reset();
        if (site.op_id) options.source_op_id = static_cast<uint64_t>(*site.op_id);
        break;
      // The op id depends on where the plan puts the buffer: loads from the two local spaces carry
      // neither node nor id, while other spaces take the site's id if it has one.
      case NestedLoadSite::Kind::kTileCall: {
        Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(*buffer);
        if (!plan.ok()) return std::move(plan).failure();
        const MemorySpace space = plan.value()->space;
        options.source_node.reset();
        if (site.op_id && space != MemorySpace::kLocalScalar && space != MemorySpace::kLocal) {
          options.source_op_id = static_cast<uint64_t>(*site.op_id);
        }
        break;
      }
      // The lane index is the site's text. This path returns at once, so the options built above
      // and the instrumentation below do not apply to it.
      case NestedLoadSite::Kind::kSelectedLane:
        return emit_buffer_load_at_lane(e, *buffer, indices, site.text, std::nullopt, e.bits_context, load,
                                        std::nullopt);
      // Same read at a chosen lane, but tied to the operation id in place of the load node.
      case NestedLoadSite::Kind::kSelectedLaneOperation: {
        std::optional<uint64_t> op_id;
        if (site.op_id) op_id = static_cast<uint64_t>(*site.op_id);
        return emit_buffer_load_at_lane(e, *buffer, indices, site.text, std::nullopt, e.bits_context, std::nullopt,
                                        op_id);
      }
      // For this kind the site's text is the failure message, not a lane index.
      case NestedLoadSite::Kind::kRefused:
        return Failure::unsupported(site.text);
    }
  }
  Result<RustValue> value = emit_buffer_load(e, *buffer, indices, options);
  if (!value.ok()) return value;
  return e.instrument(load, "TensorLoad", {}, std::move(value).value());
}

}  // namespace frontend::emit
