// copy_async mapped views: the shape and element markers of a typed copy,
// and the view of one side of it, written as a lazy closure over
// (logical coordinate, lane) when its element computation reads no
// simulated memory, else as a table of one element reference per element
// and lane filled at emission time.
#include <array>
#include <limits>
#include <utility>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace tile_async_views_detail {

// Row i belongs to kViewScopes[i]: view_space finds the position there and reads the row here, so
// the two arrays must keep the same length and order.
constexpr std::array<tile_async_copy::ViewSpace, 4> kViewSpaces = {{
    {"v2::Global", "TalVexGlobalMap"},
    {"v2::Shared", "TalVexSharedMap"},
    {"v2::Local", "TalVexLocalMap"},
    {"v2::Register", "TalVexRegisterMap"},
}};
constexpr std::array<std::string_view, 4> kViewScopes = {"global", "shared", "local", "register"};

// The reason given for refusing a load while a lazy map is being captured; mapped_view then writes
// a table instead.
constexpr std::string_view kLazyRefusal = "lazy typed-copy element maps cannot read simulated memory";

// Used for error text: {2, 3} becomes "[2, 3]" and an empty span "[]".
std::string int_list(std::span<const int64_t> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// "EngineError::message(\"<m>\")".
std::string engine_error(std::string_view message) {
  // The JSON quoting supplies the quotes and escapes of the Rust string literal.
  return "EngineError::message(" + tables::json_string(message) + ")";
}

std::vector<tvm::ir::Expr> exprs_of(std::span<const tvm::ir::PrimExpr> indices) { return tile::as_exprs(indices); }

// The three possible results for one element at one lane, as Rust expressions. The generated if
// chain evaluates just one of them.
struct ElementRefs {
  std::string unowned, in_bounds, out_of_bounds;
};

// Only the in_bounds form carries a byte offset, since the other two point at no storage; the
// remote rank goes into all three.
ElementRefs element_refs(std::string_view space, std::string_view remote, std::string_view byte_offset) {
  return {abi::element_ref(space, "unowned", {std::string(remote)}),
          abi::element_ref(space, "in_bounds", {std::string(byte_offset), std::string(remote)}),
          abi::element_ref(space, "out_of_bounds", {std::string(remote)})};
}

// The ownership predicate and physical index of the element at `lane`.
struct LaneAccess {
  // Rust text that the map bodies negate in their first if, so it has to be a bool expression.
  std::string owned;
  // Counted in elements; the map bodies multiply it by the element size to get a byte offset.
  std::string index;
};
Result<LaneAccess> lane_access(Emitter& e, const analyze::tile_forms::TileRegion& region,
                               const std::vector<tvm::ir::Expr>& indices, std::string_view lane,
                               const NestedLoadSite& site) {
  // Predicate and index are lowered from the same indices, lane and site, so they describe the
  // same element and follow the same rule about loads.
  Result<std::string> owned = physical_access_predicate_at_lane(e, region.buffer, indices, lane, site);
  if (!owned.ok()) return std::move(owned).failure();
  Result<RustValue> index = physical_index_at_lane(e, region.buffer, indices, lane, site, false);
  if (!index.ok()) return std::move(index).failure();
  return LaneAccess{std::move(owned).value(), std::move(index).value().code};
}

}  // namespace tile_async_views_detail

namespace tile_async_copy {

std::optional<ViewSpace> view_space(std::string_view scope) {
  for (size_t i = 0; i < tile_async_views_detail::kViewScopes.size(); ++i) {
    if (tile_async_views_detail::kViewScopes[i] == scope) return tile_async_views_detail::kViewSpaces[i];
  }
  return std::nullopt;
}

std::optional<int64_t> checked_element_count(std::span<const int64_t> extents) {
  int64_t count = 1;
  for (int64_t extent : extents) {
    // A product that leaves int64 is reported and not kept: extents 2^32 and 2^32 give none. An
    // extent of 0 makes the count 0, which is a valid result.
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

}  // namespace tile_async_copy

using tile_async_views_detail::engine_error;

// A shape of {4, 8} becomes "v2::tile::variant::Shape2<4, 8>". The rank is part of the type name,
// so an empty shape or one of six axes has no marker.
Result<std::string> AsyncCopyEmitter::shape_variant(std::span<const int64_t> shape) {
  if (shape.empty() || shape.size() > 5) {
    return Failure::unsupported("typed tile ABI supports rank 1..5, got rank " + std::to_string(shape.size()));
  }
  std::string marker = "v2::tile::variant::Shape" + std::to_string(shape.size()) + "<";
  for (size_t i = 0; i < shape.size(); ++i) marker += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return marker + ">";
}

Result<std::string> AsyncCopyEmitter::element_variant(std::string_view dtype,
                                                      std::optional<std::string_view> reduction) {
  // Bitwise reductions work on plain bits, so float32 and uint32 both become B32. A dtype in
  // neither list falls through to the ordinary markers below.
  if (reduction && (*reduction == "or" || *reduction == "and" || *reduction == "xor")) {
    if (dtype == "int32" || dtype == "uint32" || dtype == "float32") return std::string("v2::reg::variant::B32");
    if (dtype == "int64" || dtype == "uint64" || dtype == "float64") return std::string("v2::reg::variant::B64");
  }
  // Placed before the general lookup, so these dtypes get the byte marker whatever v2_tile_element
  // has for them.
  if (dtype == "bool" || dtype == "float8_e4m3fn" || dtype == "float8_e8m0fnu") {
    return std::string("v2::reg::variant::U8");
  }
  if (std::optional<std::string_view> marker = tile_common::v2_tile_element(dtype)) return std::string(*marker);
  return Failure::unsupported("typed copy has no v2 physical element marker for " + frontend::quoted(dtype));
}

// Tries the lazy closure first and falls back to a filled table; both end in one line declaring
// the view over the region's buffer. Names used by the map, such as the remote rank or a snapshot,
// must already have been declared in the kernel.
Result<std::string> AsyncCopyEmitter::mapped_view(const TileRegion& region, std::string_view role,
                                                  std::span<const int64_t> shape, std::string_view remote,
                                                  std::span<const tvm::ir::PrimExpr> gather) {
  const std::string role_text(role);
  std::optional<tile_async_copy::ViewSpace> space = tile_async_copy::view_space(region.scope);
  if (!space) {
    return Failure::unsupported("typed copy cannot map " + frontend::quoted(region.scope) + " through the v2 tile ABI");
  }
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  const int64_t element_bytes = layout.value().element_bytes;
  // Both forms check the element counts, so whether a view is accepted
  // never depends on which form its map takes; counts that overflow, or
  // whose table of 32 lanes per element would, are refused.
  std::optional<int64_t> count = tile_async_copy::checked_element_count(shape);
  std::optional<int64_t> own = tile_async_copy::checked_element_count(region.extents);
  // The limit works out at 2^58 - 1 elements: 32 slots for each still fit in int64, while 2^58
  // elements would need 2^63 slots.
  if (!count || !own || *count > std::numeric_limits<int64_t>::max() / 32) {
    return Failure::unsupported("typed copy " + role_text + " map element count overflows: " +
                                tile_async_views_detail::int_list(region.extents) + " and " +
                                tile_async_views_detail::int_list(shape));
  }
  // A view may reshape a region, such as [1, 16] seen as [4, 4], but a different count would leave
  // linear positions without a partner. A gather is exempt because its rows come from the
  // coordinates and not from the region's extents.
  if (gather.empty() && *own != *count) {
    return Failure::unsupported("typed copy " + role_text + " map shape changes element count: " +
                                tile_async_views_detail::int_list(region.extents) +
                                " != " + tile_async_views_detail::int_list(shape));
  }
  const std::string space_text(space->space);
  // A failed Result is a real error and ends the copy. An empty optional only says that the body
  // could not be captured as a pure closure, and selects the table below.
  Result<std::optional<CapturedClosure>> captured =
      capture_pure_closure(e, tile_async_views_detail::kLazyRefusal, [&](Emitter& inner, std::string_view reason) {
        // A new record around `inner`, so that the body's lines go to the closure and not to the
        // kernel. Its own gather stays empty; the coordinates travel as an argument.
        AsyncCopyEmitter fresh{{}, inner, op_id};
        return fresh.lazy_map_body(region, shape, space_text, remote, gather, element_bytes, rejected_site(reason));
      });
  if (!captured.ok()) return std::move(captured).failure();
  std::string view;
  std::string map_argument;
  std::string state;
  if (captured.value()) {
    const std::string mapper = emit_all_lanes_mapper(e, "async_copy_" + role_text, space_text, *captured.value());
    view = e.control_name("async_copy_" + role_text + "_view");
    map_argument = mapper;
    // A lazy map computes each reference when asked, so the view has no table to carry and gets
    // the unit value.
    state = "()";
  } else {
    const std::string table = e.control_name("async_copy_" + role_text + "_map");
    // Every slot starts as unowned without a remote rank. The fill loop visits active lanes only,
    // so the slots of inactive lanes keep this value. A [4, 4] shape allocates 16 * 32 = 512
    // slots.
    e.emit_line("let mut " + table + " = vec![" + abi::element_ref(space_text, "unowned", {"None"}) + "; " +
                std::to_string(*count) + "_usize * 32_usize];");
    // The callback writes the body of one generated loop over all `*count` linear positions, with
    // `element` as the loop variable.
    Done filled = tile_linear_loop(e, "async_copy_element", *count, [&](Emitter& inner, const tvm::ir::Var& element) {
      AsyncCopyEmitter fresh{{}, inner, op_id};
      return fresh.materialized_body(region, role, shape, space_text, remote, gather, table, element_bytes, element);
    });
    if (!filled.ok()) return std::move(filled).failure();
    view = e.control_name("async_copy_" + role_text + "_view");
    map_argument = std::string(space->table_map);
    // The table is laid out by linear position, so the state hands over the logical shape together
    // with the table's name.
    state = abi::table_state(std::vector<int64_t>(shape.begin(), shape.end()), table);
  }
  Result<std::string> storage = buffer_ref(e, region.buffer);
  if (!storage.ok()) return std::move(storage).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  // This comes last because the line names the mapper or the table written above.
  e.emit_line(abi::mapped_view(view, space_text, storage.value(), label.value(), map_argument, state));
  return view;
}

// Rebuilds the linear position from a logical coordinate and then takes the same index, bounds and
// ownership steps as materialized_body. The lines rely on `logical` and `map_lane` being in scope
// inside the closure, and the closing if chain is the closure's value.
Done AsyncCopyEmitter::lazy_map_body(const TileRegion& region, std::span<const int64_t> shape, std::string_view space,
                                     std::string_view remote, std::span<const tvm::ir::PrimExpr> gather,
                                     int64_t element_bytes, const NestedLoadSite& site) {
  e.emit_line("let dimensions = logical.dimensions();");
  e.emit_line("if dimensions.len() != " + std::to_string(shape.size()) + " { return Err(" +
              engine_error("typed-copy map rank mismatch") + "); }");
  const std::string linear = e.control_name("async_copy_lazy_linear");
  // Accumulates in row-major order: for shape [4, 8] and coordinate (2, 3) it goes 0 * 4 + 2 = 2,
  // then 2 * 8 + 3 = 19.
  e.emit_line("let mut " + linear + " = 0_i64;");
  for (size_t i = 0; i < shape.size(); ++i) {
    const std::string extent = std::to_string(shape[i]) + "_i64";
    const std::string coord = e.control_name("async_copy_lazy_coord");
    e.emit_line("let " + coord + " = i64::try_from(dimensions[" + std::to_string(i) + "]).map_err(|_| " +
                engine_error("typed-copy logical index overflow") + ")?;");
    // Each axis is checked by itself because the linear value would not show the mistake: with
    // shape [4, 8], coordinate (0, 9) gives 9, the same as (1, 1).
    e.emit_line("if " + coord + " < 0_i64 || " + coord + " >= " + extent + " { return Err(" +
                engine_error("typed-copy logical index is out of bounds") + "); }");
    e.emit_line(linear + " = " + linear + ".checked_mul(" + extent + ").and_then(|value| value.checked_add(" + coord +
                ")).ok_or_else(|| " + engine_error("typed-copy linear index overflow") + ")?;");
  }
  // region_indices builds TIR expressions, so the Rust accumulator needs a TIR variable bound to
  // its name before they can be lowered.
  Result<tvm::ir::Var> var = tile_common::tir_var(linear, "int64");
  if (!var.ok()) return std::move(var).failure();
  e.bind(var.value(), RustValue::named(linear, "i64", false));
  const std::string lane = e.control_name("async_copy_lazy_lane");
  e.emit_line("let " + lane + " = map_lane.index();");
  Result<Indices> indices = region_indices(region, var.value(), shape, gather);
  if (!indices.ok()) return std::move(indices).failure();
  // The refusing `site` applies here and in lane_access below, so a minimum, shape or index that
  // has to load from simulated memory rules out the closure form.
  Result<std::string> inside = bounds_at_lane(e, op_id, region, indices.value(), lane, site, !gather.empty());
  if (!inside.ok()) return std::move(inside).failure();
  Result<tile_async_views_detail::LaneAccess> access =
      tile_async_views_detail::lane_access(e, region, tile_async_views_detail::exprs_of(indices.value()), lane, site);
  if (!access.ok()) return std::move(access).failure();
  const std::string byte = e.control_name("async_copy_lazy_byte_offset");
  // The index counts elements: index 10 of a 4-byte element is byte 40. The line precedes the
  // ownership and bounds tests, so it is also evaluated for elements that end up unowned or out of
  // bounds, and a product beyond i128 is an error.
  e.emit_line("let " + byte + " = i128::from(" + access.value().index + ").checked_mul(" +
              std::to_string(element_bytes) + "_i128).ok_or_else(|| " +
              engine_error("typed-copy byte offset overflow") + ")?;");
  const tile_async_views_detail::ElementRefs refs = tile_async_views_detail::element_refs(space, remote, byte);
  // Ownership is tested first, so an element that the lane does not own is unowned even when it
  // also lies outside the buffer.
  e.emit_line("if !(" + access.value().owned + ") { Ok(" + refs.unowned + ") } else if " + inside.value() + " { Ok(" +
              refs.in_bounds + ") } else { Ok(" + refs.out_of_bounds + ") }");
  return done();
}

// Called once for the generated loop and not once per element: the indices are expressions in the
// loop variable, and the lane loop is nested inside the element loop.
Done AsyncCopyEmitter::materialized_body(const TileRegion& region, std::string_view role,
                                         std::span<const int64_t> shape, std::string_view space,
                                         std::string_view remote, std::span<const tvm::ir::PrimExpr> gather,
                                         std::string_view table, int64_t element_bytes,
                                         const tvm::ir::Var& element) {
  const std::string role_text(role);
  Result<Indices> indices = region_indices(region, element, shape, gather);
  if (!indices.ok()) return std::move(indices).failure();
  Result<std::string> loop_name = tile_common::var_name(element);
  if (!loop_name.ok()) return std::move(loop_name).failure();
  const std::string position = e.control_name("async_copy_" + role_text + "_linear");
  // The loop variable is signed and a Rust vector index is not, hence the checked conversion.
  e.emit_line("let " + position + " = usize::try_from(" + loop_name.value() + ").map_err(|_| " +
              engine_error("negative typed-copy logical index") + ")?;");
  const std::string lane = e.control_name("async_copy_" + role_text + "_map_lane");
  // The table is filled when the kernel reaches the copy, so each reference reflects the memory
  // and variables of that moment.
  e.emit_line("for " + lane + " in ctx.active_mask() {");
  ++e.indent;
  // The body runs as a lambda so that an early failure still passes through the indent decrement
  // and the closing brace below.
  Done body = [&]() -> Done {
    // With no site given, loads are allowed here; this is what the table form offers over the lazy
    // one.
    Result<std::string> inside = bounds_at_lane(e, op_id, region, indices.value(), lane, std::nullopt, !gather.empty());
    if (!inside.ok()) return std::move(inside).failure();
    const NestedLoadSite site = lane_source_site(lane, tile_async_copy::attributed_op_id(e, op_id));
    Result<tile_async_views_detail::LaneAccess> access = tile_async_views_detail::lane_access(
        e, region, tile_async_views_detail::exprs_of(indices.value()), lane, site);
    if (!access.ok()) return std::move(access).failure();
    const std::string byte = e.control_name("async_copy_" + role_text + "_byte_offset");
    e.emit_line("let " + byte + " = i128::from(" + access.value().index + ").checked_mul(" +
                std::to_string(element_bytes) + "_i128).ok_or_else(|| " +
                engine_error("typed copy byte offset overflow") + ")?;");
    const tile_async_views_detail::ElementRefs refs = tile_async_views_detail::element_refs(space, remote, byte);
    // Slots are ordered by element and then by lane: element 5 at lane 3 lands in 5 * 32 + 3 =
    // 163. The choice among the three references is the same as in the lazy map.
    e.emit_line(std::string(table) + "[" + position + " * 32_usize + " + lane + "] = if !(" + access.value().owned +
                ") { " + refs.unowned + " } else if " + inside.value() + " { " + refs.in_bounds + " } else { " +
                refs.out_of_bounds + " };");
    return done();
  }();
  --e.indent;
  e.emit_line("}");
  return body;
}

}  // namespace frontend::emit
