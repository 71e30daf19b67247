// The warp MMA tile gemm: D = A·B (+ C) over register tiles of a warp,
// written as one engine tile operation over a mapped register view of
// each operand. Views of operands laid out exactly as the m16n8 fragments
// are canonical; any other lane-distributed layout gets a table of the
// lane and byte offset of every logical element.
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "frontend/quote.h"

namespace frontend::emit::tile {
namespace {

// Emits the engine text for one matrix multiply over a warp's register tiles. tile_emit_warp_gemm
// reads the sizes and flags, then runs the fragment check over the four operands to choose one
// view form for all of them: a single miss sends every operand to tables. The view lines must be
// emitted before the engine call, because the call refers to the views by name. All text goes to
// the shared emitter, whose indent and scope are changed while a table is filled and put back
// afterwards. Any failed Result ends the emission at once.
constexpr std::string_view kRegister = "v2::Register";
constexpr std::string_view kRegisterMap = "TalVexRegisterMap";

struct ElementMarkerRow {
  std::string_view dtype;
  std::string_view marker;
};
// A dtype without a row here ends the gemm with a key error, so supporting another element type
// starts with a new row.
constexpr ElementMarkerRow kElementMarkers[] = {
    {"bfloat16", "v2::reg::variant::Bf16"},
    {"float16", "v2::reg::variant::F16"},
};

// Elements per lane of one m16n8 fragment.
struct FragmentRow {
  std::string_view letter;
  int64_t rows;
  int64_t depth;
  // Compared with the layout's physical_span. A 16 by 16 fragment has 256 elements, and 256 / 32
  // lanes gives 8; an 8 by 8 one gives 64 / 32 = 2.
  int64_t span;
  int64_t value;  // what the check answers beside a match
};
constexpr FragmentRow kFragments[] = {
    {"a", 16, 16, 8, 16}, {"a", 16, 8, 4, 8}, {"b", 8, 16, 4, 16}, {"b", 8, 8, 2, 8},
    {"c", 16, 8, 4, 16},  {"d", 16, 8, 4, 16},
};

// Whether the region is exactly a fragment of `rows` by `depth` for
// operand `letter`, and the value that goes with a match.
Result<std::pair<bool, int64_t>> tile_fixed_warp_mma_fragment_k(Emitter& e, const TileRegion& region, int64_t rows,
                                                                int64_t depth, std::string_view letter) {
  const std::pair<bool, int64_t> none{false, 0};
  // A tile that starts anywhere but at literal zero is no match. This is tested before the layout
  // is inspected, so such a tile returns without reaching a layout failure.
  for (const tvm::ir::PrimExpr& min : region.mins) {
    if (int_literal(min) != 0) return none;
  }
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  // The row is found by letter and shape, and only then is the span compared. Operand a at 16 by 8
  // needs a span of 4; with a span of 8 the answer is false beside the value 8. A shape without a
  // row, such as depth 32, falls through to no match.
  for (const FragmentRow& row : kFragments) {
    if (row.letter == letter && row.rows == rows && row.depth == depth) {
      return std::make_pair(layout.value().physical_span == row.span, row.value);
    }
  }
  return none;
}

// Emits a single view line with an empty table state, so no element loop runs in the generated
// code. That suits only operands that passed the fragment check, because nothing here looks at the
// layout again.
Result<std::string> canonical_view(Emitter& e, const TileRegion& region, std::string_view letter) {
  const std::vector<int64_t> shape = region.logical_shape();
  if (shape.size() != 2) {
    return Failure::unsupported("gemm " + std::string(letter) + " canonical operand must be rank 2");
  }
  const std::string view = e.control_name("warp_gemm_" + std::string(letter) + "_view");
  Result<std::string> buffer = buffer_ref(e, region.buffer);
  if (!buffer.ok()) return std::move(buffer).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  e.emit_line(abi::mapped_view(view, kRegister, buffer.value(), label.value(), kRegisterMap,
                               abi::empty_table_state(shape, kRegister)));
  return view;
}

// Emits a loop that fills a map with one entry per element and lane, then a view that reads
// through it. Ownership and offsets come from the buffer's own layout, so the operand need not
// match a fragment.
Result<std::string> table_view(Emitter& e, const TileRegion& region, std::string_view letter) {
  const std::string prefix = "warp_gemm_" + std::string(letter);
  const std::vector<int64_t> shape = region.logical_shape();
  if (shape.size() != 2) {
    return Failure::unsupported("gemm " + std::string(letter) + " mapped operand must be rank 2");
  }
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  // The axes must be exactly these two names once sorted and stripped of duplicates. A layout that
  // lacks one of them, or has a further axis, is refused before any line is emitted.
  if (analyze::sorted_unique(layout.value().axes) != std::vector<std::string>{"laneid", "m"}) {
    return Failure::unsupported("gemm " + std::string(letter) +
                                " requires a lane-distributed register TileLayout, got " +
                                frontend::quoted_list(layout.value().axes));
  }
  const std::string map = e.control_name(prefix + "_map");
  const std::string unowned = abi::element_ref(kRegister, "unowned", {"None"});
  const int64_t count = element_count(region.extents);
  // Every slot starts as unowned, so lanes the loop below never visits stay that way. A 16 by 16
  // operand takes 256 * 32 = 8192 slots.
  e.emit_line("let mut " + map + " = vec![" + unowned + "; " + std::to_string(count) + "_usize * 32_usize];");
  const std::string element = e.control_name(prefix + "_element");
  Result<tvm::ir::Var> var = tile_common::tir_var(element, "int64");
  if (!var.ok()) return std::move(var).failure();
  e.emit_line("for " + element + " in 0_i64.." + std::to_string(count) + "_i64 {");
  ++e.indent;
  ScopeSnapshot scope = e.scope_snapshot();
  // Ties the IR variable to the Rust loop counter, so index expressions built from it print as
  // that counter. The binding holds only until the scope is restored.
  e.bind(var.value(), RustValue::named(element, "i64", false));
  // The body runs in a lambda so that an early failure return still passes through the scope
  // restore, the indent decrease and the closing brace below.
  Done body = [&]() -> Done {
    Result<std::vector<tvm::ir::Var>> coordinates = tile_coordinates(e, var.value(), region.extents);
    if (!coordinates.ok()) return std::move(coordinates).failure();
    std::vector<tvm::ir::PrimExpr> logical;
    for (size_t k = 0; k < region.extents.size(); ++k) {
      // Axes of extent 1 give no logical coordinate: extents 1, 16, 16 pass on two coordinates, in
      // line with the rank 2 shape required above.
      if (region.extents[k] != 1) logical.push_back(prim_of(coordinates.value()[k]));
    }
    Result<Indices> indices = tile_common::tile_logical_region_indices(region, logical);
    if (!indices.ok()) return std::move(indices).failure();
    const std::vector<tvm::ir::Expr> exprs = as_exprs(indices.value());
    const std::string linear = e.control_name(prefix + "_linear");
    e.emit_line("let " + linear + " = usize::try_from(" + element +
                ").map_err(|_| EngineError::message(\"negative warp GEMM logical index\"))?;");
    const std::string lane = e.control_name(prefix + "_lane");
    e.emit_line("for " + lane + " in ctx.active_mask() {");
    ++e.indent;
    Done lanes = [&]() -> Done {
      // The predicate and the index are both evaluated for the named lane of the loop, not for the
      // lane set as a whole, since each lane may hold a different part of the tile.
      Result<std::string> owned = physical_access_predicate_at_lane(e, region.buffer, exprs, lane, std::nullopt);
      if (!owned.ok()) return std::move(owned).failure();
      Result<RustValue> index = physical_index_at_lane(e, region.buffer, exprs, lane, std::nullopt, false);
      if (!index.ok()) return std::move(index).failure();
      const std::string offset = e.control_name(prefix + "_byte_offset");
      // Turns the element index into bytes, in 128 bits and with a checked multiply, so an
      // overflow becomes an engine error. Index 3 with 2-byte elements gives offset 6.
      e.emit_line("let " + offset + ": i128 = i128::from(" + index.value().code + ").checked_mul(" +
                  std::to_string(layout.value().element_bytes) +
                  "_i128).ok_or_else(|| EngineError::message(\"warp GEMM byte offset overflow\"))?;");
      const std::string in_bounds = abi::element_ref(kRegister, "in_bounds", {offset, "None"});
      // Lanes vary fastest: element 5 on lane 3 lands in slot 5 * 32 + 3 = 163. The factor must
      // agree with the 32 used to size the map.
      e.emit_line(map + "[" + linear + " * 32_usize + " + lane + "] = if " + owned.value() + " { " + in_bounds +
                  " } else { " + unowned + " };");
      return done();
    }();
    --e.indent;
    e.emit_line("}");
    return lanes;
  }();
  // Runs whether or not the body failed, and the failure is returned only after the emitter is
  // back in its earlier state.
  e.restore_scope(std::move(scope));
  --e.indent;
  e.emit_line("}");
  if (!body.ok()) return std::move(body).failure();
  const std::string view = e.control_name(prefix + "_view");
  Result<std::string> buffer = buffer_ref(e, region.buffer);
  if (!buffer.ok()) return std::move(buffer).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  e.emit_line(abi::mapped_view(view, kRegister, buffer.value(), label.value(), kRegisterMap,
                               abi::table_state(shape, map)));
  return view;
}

}  // namespace

Done tile_emit_warp_gemm(Emitter& e, const ParsedTileCall& call, uint64_t op_id) {
  std::vector<const TileRegion*> operands;
  for (const TileOperand& operand : call.operands) {
    if (const TileRegion* region = std::get_if<TileRegion>(&operand)) operands.push_back(region);
  }
  // C is required whatever beta is, and its view is built below in every case. Operands that are
  // not regions are skipped before this count.
  if (operands.size() < 3) return Failure::host("ValueError", "tile gemm operands are not regions");
  const TileRegion& a = *operands[0];
  const TileRegion& b = *operands[1];
  const TileRegion& c = *operands[2];
  const TileRegion& d = call.destination;
  int64_t numbers[5] = {};
  // The order must match the structured binding below, which unpacks the numbers by position. A
  // missing attribute is an error, with no default.
  const std::string_view keys[5] = {"m", "n", "k", "mma_k", "beta"};
  for (size_t i = 0; i < 5; ++i) {
    std::optional<int64_t> value = call.attr_int(keys[i]);
    if (!value) return key_error(keys[i]);
    numbers[i] = *value;
  }
  const auto [m, n, k, mma_k, beta] = numbers;
  const bool trans_a = call.attr_bool("trans_a");
  const bool trans_b = call.attr_bool("trans_b");
  std::string_view element;
  for (const ElementMarkerRow& row : kElementMarkers) {
    if (row.dtype == a.dtype) element = row.marker;
  }
  if (element.empty()) return key_error(a.dtype);
  // The fragment form also needs a single instruction's worth of work. With m = 32, or k = 16 and
  // mma_k = 8, the checks below are skipped and tables are used.
  bool canonical = m == 16 && n == 8 && k == mma_k;
  struct Check {
    const TileRegion* region;
    int64_t rows;
    int64_t depth;
    std::string_view letter;
  };
  const Check checks[] = {{&a, 16, k, "a"}, {&b, 8, k, "b"}, {&d, 16, 8, "d"}, {&c, 16, 8, "c"}};
  for (const Check& check : checks) {
    if (!canonical) break;
    Result<std::pair<bool, int64_t>> fragment =
        tile_fixed_warp_mma_fragment_k(e, *check.region, check.rows, check.depth, check.letter);
    if (!fragment.ok()) return std::move(fragment).failure();
    // The value has to equal k for A and B only. The rows for C and D hold 16 whatever k is, so
    // with k = 8 they would otherwise reject a valid match.
    const bool depth_matches = check.letter == "c" || check.letter == "d" || fragment.value().second == k;
    canonical = fragment.value().first && depth_matches;
  }
  std::vector<std::string> views;
  // The order D, A, B, C is the order in which the views are handed to the engine call, and
  // differs from the order of the checks above.
  for (auto [region, letter] : {std::pair{&d, "d"}, {&a, "a"}, {&b, "b"}, {&c, "c"}}) {
    Result<std::string> view = canonical ? canonical_view(e, *region, letter) : table_view(e, *region, letter);
    if (!view.ok()) return std::move(view).failure();
    views.push_back("&" + view.value());
  }
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // The marker's parameters are positional. Only beta equal to 1 sets the last flag, and the
  // canonical tag is appended only when all four views have empty tables, so marker and views
  // agree.
  const std::string marker = "v2::tile::variant::MmaSync<" + std::string(element) + ", " + std::to_string(m) + ", " +
                             std::to_string(n) + ", " + std::to_string(k) + ", " + std::to_string(mma_k) + ", " +
                             flag(trans_a) + ", " + flag(trans_b) + ", " + flag(beta == 1) +
                             (canonical ? ", v2::tile::variant::CanonicalMmaM16N8" : "") + ">";
  e.emit_line(tile_stateful(e, "tile::gemm", op_id, views, marker, std::nullopt, false) + ";");
  return done();
}

}  // namespace frontend::emit::tile
