// tcgen05 tile transfer emission: the direction, CTA group, row mode,
// replica offsets and raw shape of one transfer; its views in the cheapest
// form that applies (allocation-only for the native layouts, lazy element
// and ownership closures, or tables filled per element, lane and replica);
// and the one engine call, skipped when no lane is active.
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/lower/tmem.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/emit/tile/tile_tcgen05.h"
#include "frontend/quote.h"
#include "tvm/vura/layout.h"

namespace frontend::emit {
namespace tile_tcgen_emit_detail {

using analyze::tile_forms::ParsedTileCall;
using analyze::tile_forms::TileRegion;
using tvm::ir::PrimExpr;

// The direction settles which region decides lane ownership, which one is the tensor-memory side,
// and which engine call is written. kCopy also skips the raw shape and repeat lookup and is the
// one direction that may have replicas or a CTA group of two.
enum class Direction { kLoad, kStore, kCopy };

// Pairs the spelling used by the call's tcgen_shape attribute with the type name written into the
// generated variant.
struct ShapeRow {
  std::string_view shape;
  std::string_view marker;
};
// The complete list of raw shapes a load or store may name. emit() scans it for an exact match and
// refuses the transfer when nothing matches, so a new shape needs a row here before it can reach
// the generated code.
constexpr std::array<ShapeRow, 5> kRawShapes = {{
    {"32x32b", "Shape32x32b"},
    {"16x64b", "Shape16x64b"},
    {"16x128b", "Shape16x128b"},
    {"16x256b", "Shape16x256b"},
    {"16x32bx2", "Shape16x32bx2"},
}};

// These texts travel through capture_pure_closure to the map bodies, which build a rejected_site
// from them. Index expressions inside a lazy map are lowered under that site, because the closures
// may not read simulated memory.
constexpr std::string_view kElementRefusal = "lazy TCGEN element maps cannot read simulated memory";
constexpr std::string_view kOwnerRefusal = "lazy TCGEN ownership maps cannot read simulated memory";

// Scopes other than shared and local fall through to tensor memory, so this relies on
// is_tcgen_transfer having limited the regions to those three.
std::string_view space_of(const TileRegion& region) {
  if (region.scope == "shared") return "v2::Shared";
  if (region.scope == "local") return "v2::Register";
  return "v2::Tmem";
}

// The map type must agree with space_of for the same region, since both end up in one mapped_view
// call. These types serve the table form; lazy views use TalVexFnMap instead.
std::string_view table_map_of(const TileRegion& region) {
  if (region.scope == "shared") return "TalVexSharedMap";
  if (region.scope == "local") return "TalVexRegisterMap";
  return "TalVexTmemMap";
}

// The message is pasted between the quotes without escaping, so it must hold no quote or backslash
// that would end or change the generated string literal.
std::string error_of(std::string_view message) { return "EngineError::message(\"" + std::string(message) + "\")"; }

// The row mode describes how rows spread over tensor-memory lanes. Register and shared regions are
// indexed directly whatever the call's attribute says, so callers can pass the same row_mode for
// either side.
std::string_view mode_for(const TileRegion& region, std::string_view row_mode) {
  return region.scope == "tmem" ? row_mode : std::string_view("direct");
}

// The replica offsets of a copy's tensor-memory destination.
Result<std::vector<std::pair<int64_t, int64_t>>> copy_replicas(TcgenTransferEmitter& t, const TileRegion& destination) {
  const tvm_ffi::ObjectRef& declared = destination.buffer.ty_in_place().layout;
  if (!declared) return Failure::not_covered("buffer without a layout");
  // Canonicalizing runs in the host library and can fail there; catch_host turns such a failure
  // into a Result instead of letting it leave the emitter.
  Result<tvm::vura::Layout> canonical =
      analyze::catch_host([&] { return tvm::vura::Layout::unchecked(declared).canonicalize(); });
  if (!canonical.ok()) return std::move(canonical).failure();
  // The kind must be tested before the unchecked cast below, which does no test of its own.
  if (!analyze::is_object_of(canonical.value(), tvm::ir::Kind::TileLayout)) {
    return Failure::host("TypeError", "Cannot convert from type `" + tvm_ffi::AnyView(canonical.value()).type_name() +
                                          "` to `vura.TileLayout`");
  }
  const tvm::vura::TileLayout tile = tvm::vura::TileLayout::unchecked(canonical.value());
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> replica = analyze::catch_host([&] { return tile.replica(); });
  if (!replica.ok()) return std::move(replica).failure();
  std::vector<tile_tcgen05::ReplicaAxis> axes;
  for (int64_t i = 0; i < replica.value().size(); ++i) {
    const tvm::vura::Iter iter = replica.value()[i];
    const std::string at = "replica[" + std::to_string(i) + "]";
    // Extents and strides must be compile-time values, because each replica becomes its own pair
    // of generated table writes. The label names the replica index, so a refusal points at the
    // axis at fault.
    Result<int64_t> extent = t.static_int(iter->extent, at + ".extent");
    if (!extent.ok()) return std::move(extent).failure();
    Result<int64_t> stride = t.static_int(iter->stride, at + ".stride");
    if (!stride.ok()) return std::move(stride).failure();
    Result<std::string> name = analyze::axis_name(iter->axis);
    if (!name.ok()) return std::move(name).failure();
    // ReplicaAxis keeps a single bool for the axis, so any name other than these two has to be
    // refused here; otherwise it would be taken for a column axis.
    if (name.value() != "TLane" && name.value() != "TCol") {
      return Failure::unsupported("TCGEN TMEM replica axis " + frontend::quoted(name.value()) + " is not TLane/TCol");
    }
    axes.push_back({name.value() == "TLane", extent.value(), stride.value()});
  }
  // Each replica is an entry written per element and lane.
  std::vector<int64_t> extents;
  // Negative extents count as zero, so that two of them cannot multiply into a positive replica
  // count: -2 and -3 would give 6, but clamped they give 0.
  for (const tile_tcgen05::ReplicaAxis& axis : axes) extents.push_back(std::max<int64_t>(axis.extent, 0));
  // The product is tested before replica_offsets builds the list, so a huge layout is refused
  // without allocating its offsets. Extents of 4 and 2, for example, count as 8 replicas.
  if (auto refused = analyze::limits::over_limit("typed tcgen05.cp destination replicas",
                                                 analyze::limits::checked_product(extents),
                                                 analyze::limits::kTensorMemoryCells)) {
    return Failure::unsupported(*std::move(refused));
  }
  std::optional<std::vector<std::pair<int64_t, int64_t>>> offsets = tile_tcgen05::replica_offsets(axes);
  if (!offsets) return Failure::unsupported("typed TCGEN transfer replica offsets overflow");
  return std::move(*offsets);
}

// The checked linear index of a rank-1 logical coordinate below `count`,
// bound to a fresh "<name>"; returns the name.
std::string linear_logical_index(Emitter& e, std::string_view rank_error, std::string_view name,
                                 std::optional<int64_t> count) {
  // The generated code expects a variable called logical in scope, which the surrounding closure
  // has to supply. The rank test comes first because the next line reads dimensions[0].
  e.emit_line("let dimensions = logical.dimensions();");
  e.emit_line("if dimensions.len() != 1 { return Err(" + error_of(rank_error) + "); }");
  const std::string linear = e.control_name(std::string(name));
  e.emit_line("let " + linear + " = i64::try_from(dimensions[0]).map_err(|_| " + error_of("TCGEN logical index overflow") +
              ")?;");
  // A missing count becomes a bound of zero, so every index is rejected at run time. emit()
  // refuses overflowing counts before it captures any map, so the lazy path arrives with a real
  // bound.
  e.emit_line("if " + linear + " < 0_i64 || " + linear + " >= " + std::to_string(count.value_or(0)) +
              "_i64 { return Err(" + error_of("TCGEN logical index is out of bounds") + "); }");
  return linear;
}

// "if !(<owned>) { return Ok(<unowned>); }" and "Ok(<reference>)" of one
// mapped region at the lane, under the capture's refusing site.
Done element_map_body(TcgenTransferEmitter& t, const TileRegion& mapped, const TileRegion& owner,
                      std::string_view row_mode, std::string_view reason) {
  // Builds the closure body that maps one logical element and lane to a reference. The mapped
  // region and the owner region are indexed with the same linear position, which pairs element i
  // of the source with element i of the destination; this is why the lazy path requires equal
  // element counts.
  Emitter& e = t.e;
  std::optional<int64_t> count = tile_async_copy::checked_element_count(mapped.extents);
  const std::string linear = linear_logical_index(e, "TCGEN map rank mismatch", "tcgen_lazy_linear", count);
  const std::string lane = e.control_name("tcgen_lazy_lane");
  // The closure header must provide map_lane. Its index is bound to a fresh name because both the
  // ownership predicate and the reference below are written in terms of it.
  e.emit_line("let " + lane + " = map_lane.index();");
  Result<tvm::ir::Var> var = tile_common::tir_var(linear, "int64");
  if (!var.ok()) return std::move(var).failure();
  // Binding the TIR variable to the generated name lets the index expressions be built
  // symbolically and still lower to the checked linear index. It has to happen before anything
  // that mentions position is emitted.
  e.bind(var.value(), RustValue::new_(linear, "i64", false));
  const PrimExpr position = PrimExpr::unchecked(var.value());
  Result<std::vector<PrimExpr>> indices = t.indices(mapped, position, mode_for(mapped, row_mode));
  if (!indices.ok()) return std::move(indices).failure();
  Result<std::vector<PrimExpr>> owner_indices = t.indices(owner, position, mode_for(owner, row_mode));
  if (!owner_indices.ok()) return std::move(owner_indices).failure();
  const NestedLoadSite site = rejected_site(reason);
  std::string owned = "true";
  // Only a register owner restricts lanes. The owner of a copy is its tensor-memory destination,
  // so there the predicate stays true and each lane gets a reference.
  if (owner.scope == "local") {
    Result<std::string> predicate =
        physical_access_predicate_at_lane(e, owner.buffer, tile::as_exprs(owner_indices.value()), lane, site);
    if (!predicate.ok()) return std::move(predicate).failure();
    owned = std::move(predicate).value();
  }
  // The ownership test is emitted before the reference, so a lane that does not hold the element
  // returns early with an unowned reference.
  e.emit_line("if !(" + owned + ") {");
  e.emit_line("    return Ok(" + abi::element_ref(space_of(mapped), "unowned", {"None"}) + ");");
  e.emit_line("}");
  // The lazy form is chosen only for a CTA group of one and a single replica at offset zero, so no
  // CTA and no lane or column shift need to be passed here.
  Result<std::string> reference = mapped.scope == "tmem" ? t.tmem_ref(mapped, indices.value(), lane, "None", 0, 0, site)
                                                         : t.regular_ref(mapped, indices.value(), lane, "None", site);
  if (!reference.ok()) return std::move(reference).failure();
  e.emit_line("Ok(" + reference.value() + ")");
  return done();
}

// The lanes of this warp that hold the owner region's element.
Done ownership_map_body(TcgenTransferEmitter& t, const TileRegion& owner, std::string_view row_mode,
                        std::string_view reason) {
  // Builds the closure body that returns, for one logical element, the mask of lanes in the
  // current warp that own it. The owner layout is reduced to values on its owner axes, and the set
  // of axes present selects one of four generated forms.
  Emitter& e = t.e;
  std::optional<int64_t> count = tile_async_copy::checked_element_count(owner.extents);
  const std::string linear =
      linear_logical_index(e, "TCGEN owner map rank mismatch", "tcgen_lazy_owner_linear", count);
  Result<tvm::ir::Var> var = tile_common::tir_var(linear, "int64");
  if (!var.ok()) return std::move(var).failure();
  e.bind(var.value(), RustValue::new_(linear, "i64", false));
  Result<std::vector<PrimExpr>> indices = t.indices(owner, PrimExpr::unchecked(var.value()), mode_for(owner, row_mode));
  if (!indices.ok()) return std::move(indices).failure();
  Result<analyze::AxisCoordinates> coordinates =
      physical_owner_coordinates(e, owner.buffer, tile::as_exprs(indices.value()));
  if (!coordinates.ok()) return std::move(coordinates).failure();
  std::vector<std::pair<std::string, std::string>> owners;
  std::vector<std::string> names;
  // The coordinates are lowered under the rejecting load site, as this body becomes a closure that
  // may not read simulated memory.
  Done lowered = with_load_site(e, rejected_site(reason), [&](Emitter& inner) -> Done {
    for (const auto& [axis, expr] : coordinates.value()) {
      Result<RustValue> value = inner.emit_expr(expr);
      if (!value.ok()) return std::move(value).failure();
      Result<RustValue> wide = inner.as_i64(std::move(value).value());
      if (!wide.ok()) return std::move(wide).failure();
      // The closure produces one mask for the whole warp, so a coordinate that differs between
      // lanes, or is itself a mask, cannot be used to compute it.
      if (wide.value().varying || wide.value().mask) {
        return Failure::unsupported("lazy TCGEN ownership requires lane-uniform logical coordinates");
      }
      owners.emplace_back(axis, wide.value().code);
      names.push_back(axis);
    }
    return done();
  });
  if (!lowered.ok()) return lowered;
  const std::string warps = std::to_string(e.warps_per_warpgroup);
  auto has = [&](std::string_view axis) {
    for (const std::string& name : names) {
      if (name == axis) return true;
    }
    return false;
  };
  // With no owner axis the element is not tied to any thread, so all lanes of each warp own it.
  if (names.empty()) {
    e.emit_line("Ok(v2::LaneMask::FULL)");
    return done();
  }
  // With only a lane axis the same lane owns the element in every warp, so the warp id is not
  // consulted. The conversion to usize rejects negative values.
  if (names.size() == 1 && has("laneid")) {
    Result<std::string> value = tile_tcgen05::owner_value(owners, "laneid");
    if (!value.ok()) return std::move(value).failure();
    const std::string l = e.control_name("tcgen_owner_lane");
    e.emit_line("let " + l + " = usize::try_from(" + value.value() + ").map_err(|_| " +
                error_of("negative TCGEN owner lane") + ")?;");
    e.emit_line("Ok(" + tile_tcgen05::single_lane_mask(l) + ")");
    return done();
  }
  // A thread number within the warpgroup is split into a warp and a lane. With four warps, thread
  // 70 gives warp 70 / 32 = 2 and lane 70 % 32 = 6.
  if (names.size() == 1 && has("tid_in_wg")) {
    Result<std::string> value = tile_tcgen05::owner_value(owners, "tid_in_wg");
    if (!value.ok()) return std::move(value).failure();
    const std::string thread = e.control_name("tcgen_owner_thread");
    e.emit_line("let " + thread + " = usize::try_from(" + value.value() + ").map_err(|_| " +
                error_of("negative TCGEN owner thread") + ")?;");
    // The bound is needed because a thread past the end would match no warp below and quietly
    // yield an empty mask everywhere instead of an error.
    e.emit_line("if " + thread + " >= " + std::to_string(32 * e.warps_per_warpgroup) + "_usize { return Err(" +
                error_of("TCGEN owner thread is outside the warpgroup") + "); }");
    // The warp id in the CTA is reduced to a position within its warpgroup before comparing. With
    // four warps per group, warp 6 has position 2 and so owns thread 70; the other warps of that
    // group return an empty mask.
    e.emit_line("if " + thread + " / WARP_SIZE == ctx.warp_id_in_cta() % " + warps + "_usize {");
    e.emit_line("    Ok(" + tile_tcgen05::single_lane_mask(thread + " % WARP_SIZE") + ")");
    e.emit_line("} else {");
    e.emit_line("    Ok(v2::LaneMask::EMPTY)");
    e.emit_line("}");
    return done();
  }
  // Warp and lane are given separately here, so no division is needed. The names are looked up by
  // axis through owner_value, so the order in which the layout lists them does not matter.
  if (names.size() == 2 && has("laneid") && has("wid_in_wg")) {
    Result<std::string> warp_value = tile_tcgen05::owner_value(owners, "wid_in_wg");
    if (!warp_value.ok()) return std::move(warp_value).failure();
    Result<std::string> lane_value = tile_tcgen05::owner_value(owners, "laneid");
    if (!lane_value.ok()) return std::move(lane_value).failure();
    const std::string w = e.control_name("tcgen_owner_warp");
    const std::string l = e.control_name("tcgen_owner_lane");
    e.emit_line("let " + w + " = usize::try_from(" + warp_value.value() + ").map_err(|_| " +
                error_of("negative TCGEN owner warp") + ")?;");
    e.emit_line("let " + l + " = usize::try_from(" + lane_value.value() + ").map_err(|_| " +
                error_of("negative TCGEN owner lane") + ")?;");
    // As in the thread form, a warp number outside the group must raise an error, since it would
    // otherwise compare unequal in every warp and pass for an element nobody owns.
    e.emit_line("if " + w + " >= " + warps + "_usize { return Err(" + error_of("TCGEN owner warp is outside the warpgroup") +
                "); }");
    e.emit_line("if " + w + " == ctx.warp_id_in_cta() % " + warps + "_usize {");
    e.emit_line("    Ok(" + tile_tcgen05::single_lane_mask(l) + ")");
    e.emit_line("} else {");
    e.emit_line("    Ok(v2::LaneMask::EMPTY)");
    e.emit_line("}");
    return done();
  }
  // Any other combination of axes has no mask form here. The refusal lists the axes in the order
  // the layout gave them.
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? ", " : "") + names[i];
  return Failure::unsupported(
      "lazy TCGEN ownership requires no owner axis, laneid, tid_in_wg, or wid_in_wg+laneid; got [" + joined + "]");
}

// Writes the captured closures into the kernel and wraps them in a mapped view, returning the
// view's generated name. Both captures must describe the same transfer, and base keeps the names
// of the source and destination sides apart.
Result<std::string> lazy_view(TcgenTransferEmitter& t, const TileRegion& region, std::string_view base,
                              const CapturedClosure& elements, const CapturedClosure& owners) {
  Emitter& e = t.e;
  const std::string space(space_of(region));
  const std::string mapping = emit_element_map_closure(e, base, space, elements);
  const std::string owner_map = e.control_name(std::string(base) + "_owners");
  emit_captured_closure(e, owner_map, "move |logical: v2::LogicalCoord<'_>| -> Result<v2::LaneMask, EngineError> {",
                        owners.lines, owners.arguments);
  const std::string mapper = e.control_name(std::string(base) + "_mapper");
  // The mapper refers to both closures by name, so it must be written after them and before the
  // view that takes it.
  e.emit_line("let " + mapper + " = TalVexFnMap::<" + space + ">::new(" + mapping + ", " + owner_map + ");");
  const std::string view = e.control_name(std::string(base) + "_view");
  Result<std::string> storage = buffer_ref(e, region.buffer);
  if (!storage.ok()) return std::move(storage).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  // The state argument is the unit value because the closures compute the mapping themselves; the
  // table form passes its vector in this place.
  e.emit_line(abi::mapped_view(view, space, storage.value(), label.value(), mapper, "()"));
  return view;
}

// Holds the generated names of the two views and the length of the tile they describe. For
// allocation-only and lazy views the count is the region's element count; for tables it also
// includes replicas and CTAs, so 64 elements with 4 replicas in 2 CTAs give 512.
struct Views {
  std::string source, destination;
  int64_t count = 0;  // N: the logical elements of the engine tile
};

}  // namespace tile_tcgen_emit_detail

using tvm::ir::PrimExpr;

// Settles direction, attributes and shape first, then tries the view forms from cheapest to most
// general, and finally writes the engine call from whichever form was placed. A refusal can still
// come after view lines have been written, for instance when an element type has no marker.
Done TcgenTransferEmitter::emit(const analyze::tile_forms::ParsedTileCall& call) {
  namespace detail = tile_tcgen_emit_detail;
  using detail::Direction;
  // This guard must stay first: the code below takes the first operand as a TileRegion without
  // testing it, and the direction choice treats whatever is neither copy nor load as a store.
  if (!is_tcgen_transfer(call)) return Failure::unsupported("TCGEN transfer emitter received another tile op");
  const TileRegion source = std::get<TileRegion>(call.operands.front());
  const TileRegion destination = call.destination;
  const Direction direction = source.scope == "shared" && destination.scope == "tmem" ? Direction::kCopy
                              : source.scope == "tmem" && destination.scope == "local" ? Direction::kLoad
                                                                                      : Direction::kStore;
  const int64_t cta_group = call.attr_int("cta_group").value_or(1);
  if (direction != Direction::kCopy && cta_group != 1) {
    return Failure::unsupported("typed tcgen05.ld/st only supports cta_group=1");
  }
  // A copy's CTA group is one CTA or a pair; any other count is refused
  // before it could reach a marker.
  if (cta_group != 1 && cta_group != 2) {
    return Failure::unsupported("typed tcgen05.cp cta_group must be 1 or 2, got " + std::to_string(cta_group));
  }
  const std::string row_mode(call.attr_str("tmem_row_mode").value_or("direct"));

  // Loads and stores keep this single entry with no shift, so the table path below can treat all
  // three directions alike.
  std::vector<std::pair<int64_t, int64_t>> replicas{{0, 0}};
  if (direction == Direction::kCopy) {
    Result<std::vector<std::pair<int64_t, int64_t>>> offsets = detail::copy_replicas(*this, destination);
    if (!offsets.ok()) return std::move(offsets).failure();
    replicas = std::move(offsets).value();
  }
  std::string shape_text;
  std::string shape_marker;
  int64_t repeat = 0;
  // A copy needs no lookup, because its raw instruction is fixed in the type argument written at
  // the end; shape_marker and repeat stay unused for it.
  if (direction != Direction::kCopy) {
    shape_text = std::string(call.attr_str("tcgen_shape").value_or(""));
    for (const detail::ShapeRow& row : detail::kRawShapes) {
      if (row.shape == shape_text) shape_marker = row.marker;
    }
    if (shape_marker.empty()) {
      return Failure::unsupported("typed TCGEN transfer has no exact raw shape " + frontend::quoted(shape_text));
    }
    // A missing repeat count reads as zero and is refused together with negative ones, so a
    // default is never assumed.
    repeat = call.attr_int("tcgen_num").value_or(0);
    if (repeat < 1) return Failure::unsupported("typed TCGEN transfer has no positive .xN variant");
  }

  // At most these two flags mark layouts the instruction moves natively. They select
  // allocation-only views, add the canonical suffix to the variant, and cause explicit start
  // coordinates to be passed, so all three places must agree.
  bool f32 = false, c32 = false;
  if (direction == Direction::kLoad) {
    Result<bool> m64 = is_canonical_f32_m64_ld(source, destination, row_mode, shape_text, repeat);
    if (!m64.ok()) return std::move(m64).failure();
    f32 = m64.value();
    // The mapping test takes the register side first and the tensor-memory side second, so a load
    // passes destination then source and a store passes them the other way round.
    Result<bool> native = is_canonical_32x32b_mapping(destination, source, row_mode, shape_text, repeat);
    if (!native.ok()) return std::move(native).failure();
    c32 = native.value();
  } else if (direction == Direction::kStore) {
    Result<bool> native = is_canonical_32x32b_mapping(source, destination, row_mode, shape_text, repeat);
    if (!native.ok()) return std::move(native).failure();
    c32 = native.value();
  }

  const std::optional<int64_t> source_count = tile_async_copy::checked_element_count(source.extents);
  const std::optional<int64_t> destination_count = tile_async_copy::checked_element_count(destination.extents);
  if (!source_count || !destination_count) return Failure::unsupported("typed TCGEN transfer element count overflows");
  // The register side decides which lanes take part in a load or store. For a copy this is the
  // tensor-memory destination, which places no restriction on lanes.
  const TileRegion& owner = direction == Direction::kStore ? source : destination;
  detail::Views views;
  bool placed = false;
  if (f32 || c32) {
    Result<std::string> from = allocation_only_view(source, "tcgen_source_view");
    if (!from.ok()) return std::move(from).failure();
    Result<std::string> to = allocation_only_view(destination, "tcgen_destination_view");
    if (!to.ok()) return std::move(to).failure();
    views = {std::move(from).value(), std::move(to).value(), *source_count};
    placed = true;
  } else if (replicas.size() == 1 && replicas[0] == std::pair<int64_t, int64_t>{0, 0} && cta_group == 1 &&
             *source_count == *destination_count) {
    // Slots 0 and 1 hold the element maps of source and destination, slots 2 and 3 their ownership
    // maps. Both ownership captures are made from the same owner region, one for each view.
    std::array<std::optional<CapturedClosure>, 4> captures;
    bool pure = true;
    const std::array<const TileRegion*, 2> mapped = {&source, &destination};
    // The loop stops at the first body that cannot be captured, because all four are needed;
    // nothing from the captures is written to the kernel until lazy_view runs.
    for (size_t i = 0; i < 4 && pure; ++i) {
      const bool element = i < 2;
      Result<std::optional<CapturedClosure>> captured = capture_pure_closure(
          e, element ? detail::kElementRefusal : detail::kOwnerRefusal, [&](Emitter& inner, std::string_view reason) {
            // The body must emit through the capture's own emitter, so a fresh transfer emitter is
            // built around it with the same op id.
            TcgenTransferEmitter fresh{inner, op_id};
            return element ? detail::element_map_body(fresh, *mapped[i], owner, row_mode, reason)
                           : detail::ownership_map_body(fresh, owner, row_mode, reason);
          });
      if (!captured.ok()) return std::move(captured).failure();
      // An empty capture is not an error: it leaves placed false, and the tables below take over.
      if (!captured.value()) pure = false;
      captures[i] = std::move(captured).value();
    }
    if (pure) {
      Result<std::string> from = detail::lazy_view(*this, source, "tcgen_source", *captures[0], *captures[2]);
      if (!from.ok()) return std::move(from).failure();
      Result<std::string> to = detail::lazy_view(*this, destination, "tcgen_destination", *captures[1], *captures[3]);
      if (!to.ok()) return std::move(to).failure();
      views = {std::move(from).value(), std::move(to).value(), *source_count};
      placed = true;
    }
  }
  if (!placed) {
    // The tables pair source and destination by linear index, so unequal counts would leave
    // elements without a partner. The lazy path only tests this to decide whether it applies.
    if (*source_count != *destination_count) return Failure::unsupported("typed TCGEN transfer element counts differ");
    const int64_t n = *destination_count;
    std::vector<std::string> ctas{"None"};
    if (cta_group == 2) {
      // Clearing the lowest bit gives the first rank of the pair, so CTAs 4 and 5 both compute
      // base 4 and list Some(4) and Some(5) in the same order.
      const std::string pair = e.control_name("tcgen_pair_base");
      e.emit_line("let " + pair +
                  ": u32 = u32::try_from(ctx.cta_id_in_cluster() & !1_usize).map_err(|_| "
                  "EngineError::message(\"TCGEN CTA rank exceeds u32\"))?;");
      ctas = {"Some(" + pair + ")", "Some(" + pair + " + 1_u32)"};
    }
    struct Entry {
      std::string cta;
      int64_t lane, column;
    };
    // CTAs vary slowest and replicas fastest, and the position in this list becomes part of the
    // table slot. With 2 CTAs and 4 replicas, entry 5 is the second CTA with the second replica.
    std::vector<Entry> entries;
    for (const std::string& cta : ctas) {
      for (const auto& [lane, column] : replicas) entries.push_back({cta, lane, column});
    }
    const int64_t per_element = static_cast<int64_t>(entries.size());
    // A copy writes every entry's references once, beside the element loop.
    if (direction == Direction::kCopy) {
      if (auto refused = e.ctx.budget.spend("typed tcgen05.cp to " + std::to_string(replicas.size()) + " replicas in " +
                                                std::to_string(ctas.size()) + " CTAs",
                                            analyze::limits::Work::kCopyEntry, per_element)) {
        return Failure::unsupported(*std::move(refused));
      }
    }
    int64_t total = 0;
    // The second test leaves room for the factor of 32 lanes, so the generated table length still
    // fits in a signed 64-bit value.
    if (__builtin_mul_overflow(per_element, n, &total) || total > std::numeric_limits<int64_t>::max() / 32) {
      return Failure::unsupported("typed TCGEN transfer element count overflows");
    }
    const std::string source_table = e.control_name("tcgen_source_map");
    const std::string destination_table = e.control_name("tcgen_destination_map");
    // Every slot starts as unowned, because the fill loop writes only active lanes that own the
    // element. The remaining slots keep this value and still hold a valid reference.
    for (const auto& [table, region] : {std::pair{&source_table, &source}, std::pair{&destination_table, &destination}}) {
      e.emit_line("let mut " + *table + " = vec![" + abi::element_ref(detail::space_of(*region), "unowned", {"None"}) +
                  "; " + std::to_string(total) + "_usize * 32_usize];");
    }
    Done filled = tile_linear_loop(e, "tcgen_transfer_element", n, [&](Emitter& inner, const tvm::ir::Var& linear) -> Done {
      TcgenTransferEmitter fresh{inner, op_id};
      const PrimExpr position = PrimExpr::unchecked(linear);
      Result<std::vector<PrimExpr>> from = fresh.indices(source, position, detail::mode_for(source, row_mode));
      if (!from.ok()) return std::move(from).failure();
      Result<std::vector<PrimExpr>> to = fresh.indices(destination, position, detail::mode_for(destination, row_mode));
      if (!to.ok()) return std::move(to).failure();
      // The ownership predicate must use the indices of the same region that owner refers to,
      // hence the same choice by direction.
      const std::vector<PrimExpr>& owner_indices = direction == Direction::kStore ? from.value() : to.value();
      Result<std::string> loop_name = tile_common::var_name(linear);
      if (!loop_name.ok()) return std::move(loop_name).failure();
      const std::string logical = inner.control_name("tcgen_logical_linear");
      inner.emit_line("let " + logical + " = usize::try_from(" + loop_name.value() + ").map_err(|_| " +
                      detail::error_of("negative TCGEN logical index") + ")?;");
      const std::string lane = inner.control_name("tcgen_map_lane");
      inner.emit_line("for " + lane + " in ctx.active_mask() {");
      ++inner.indent;
      // Running the lane body in a lambda means a failure inside it still passes through the lines
      // that restore the indent and close the generated block.
      Done lanes = [&]() -> Done {
        std::string owned = "true";
        if (owner.scope == "local") {
          Result<std::string> predicate = physical_access_predicate_at_lane(inner, owner.buffer, tile::as_exprs(owner_indices),
                                                                            lane, std::nullopt);
          if (!predicate.ok()) return std::move(predicate).failure();
          owned = std::move(predicate).value();
        }
        inner.emit_line("if " + owned + " {");
        ++inner.indent;
        Done written = [&]() -> Done {
          for (size_t k = 0; k < entries.size(); ++k) {
            const Entry& entry = entries[k];
            // Slots are ordered by element, then entry, then lane. With 8 entries per element,
            // element 3, entry 5 and lane 7 land in slot (3 * 8 + 5) * 32 + 7 = 935. Both tables
            // use the same slot, which keeps each source reference matched to its destination.
            const std::string slot = "(" + logical + " * " + std::to_string(per_element) + "_usize + " + std::to_string(k) +
                                     "_usize) * 32_usize + " + lane;
            const std::string source_cta = cta_group == 2 ? entry.cta : "None";
            // The source gets no replica shift: each replica of an element reads the same source
            // position, and only the destination moves by the entry's lane and column offsets.
            Result<std::string> source_ref =
                source.scope == "tmem" ? fresh.tmem_ref(source, from.value(), lane, source_cta, 0, 0, std::nullopt)
                                       : fresh.regular_ref(source, from.value(), lane, source_cta, std::nullopt);
            if (!source_ref.ok()) return std::move(source_ref).failure();
            Result<std::string> destination_ref =
                destination.scope == "tmem"
                    ? fresh.tmem_ref(destination, to.value(), lane, entry.cta, entry.lane, entry.column, std::nullopt)
                    : fresh.regular_ref(destination, to.value(), lane, "None", std::nullopt);
            if (!destination_ref.ok()) return std::move(destination_ref).failure();
            inner.emit_line(source_table + "[" + slot + "] = " + source_ref.value() + ";");
            inner.emit_line(destination_table + "[" + slot + "] = " + destination_ref.value() + ";");
          }
          return done();
        }();
        --inner.indent;
        inner.emit_line("}");
        return written;
      }();
      --inner.indent;
      inner.emit_line("}");
      return lanes;
    });
    if (!filled.ok()) return filled;
    const std::string source_view = e.control_name("tcgen_source_view");
    const std::string destination_view = e.control_name("tcgen_destination_view");
    Result<std::string> source_storage = buffer_ref(e, source.buffer);
    if (!source_storage.ok()) return std::move(source_storage).failure();
    Result<std::string> destination_storage = buffer_ref(e, destination.buffer);
    if (!destination_storage.ok()) return std::move(destination_storage).failure();
    // The views are written after the fill loop, so each is built from a finished table. Their
    // length is total rather than n, matching the flattened element and entry order of the slots.
    for (const auto& [view, region, storage, table] :
         {std::tuple{&source_view, &source, &source_storage.value(), &source_table},
          std::tuple{&destination_view, &destination, &destination_storage.value(), &destination_table}}) {
      Result<std::string> label = logical_buffer_name(e, region->buffer);
      if (!label.ok()) return std::move(label).failure();
      e.emit_line(abi::mapped_view(*view, detail::space_of(*region), *storage, label.value(), detail::table_map_of(*region),
                                   abi::table_state({total}, *table)));
    }
    views = {source_view, destination_view, total};
  }

  std::optional<std::string_view> source_element = tile_common::v2_tile_element(source.dtype);
  std::optional<std::string_view> destination_element = tile_common::v2_tile_element(destination.dtype);
  if (!source_element || !destination_element) {
    return Failure::unsupported("typed TCGEN transfer has no element marker for " + source.dtype + " -> " +
                                destination.dtype);
  }
  const TileRegion& tmem_side = direction == Direction::kLoad ? source : destination;
  Result<std::string> access = access_marker(tmem_side);
  if (!access.ok()) return std::move(access).failure();
  const std::string shape = "v2::tile::variant::Shape1<" + std::to_string(views.count) + ">";
  // The element types are listed source first, while the call operands below are destination
  // first; swapping either would mismatch types and views.
  const std::string elements = shape + ", " + std::string(*source_element) + ", " + std::string(*destination_element);
  std::string type_argument;
  std::string operation;
  std::vector<std::string> operands{"&" + views.destination, "&" + views.source};
  if (direction == Direction::kCopy) {
    // The CTA group is part of the copy's type, and this is why it was limited to 1 or 2 earlier.
    type_argument = "v2::tile::variant::Tcgen05Cp<" + elements +
                    ", v2::tcgen05::variant::Cp<v2::tcgen05::variant::Cp32x128bWarpx4, "
                    "v2::tcgen05::variant::NoDecompress, " +
                    std::to_string(cta_group) + ", " + access.value() + ">>";
    operation = "tcgen05_cp";
  } else {
    const bool load = direction == Direction::kLoad;
    const std::string variant = std::string("v2::tcgen05::variant::") + (load ? "Ld" : "St") +
                                "<v2::tcgen05::variant::" + shape_marker + ", v2::tcgen05::variant::Num<" +
                                std::to_string(repeat) + ">, false, " + access.value() + ">";
    // When both layout tests hold for a load, the f32 marker wins.
    const std::string suffix = f32   ? ", v2::tile::variant::CanonicalF32M64"
                               : c32 ? ", v2::tile::variant::Canonical32x32b"
                                     : "";
    type_argument = std::string("v2::tile::variant::") + (load ? "Tcgen05Ld" : "Tcgen05St") + "<" + elements + ", " +
                    variant + suffix + ">";
    operation = load ? "tcgen05_ld" : "tcgen05_st";
    // Mapped views already carry the position of each element, so they pass the unit value.
    // Allocation-only views carry none, so the lane, column and base of the tensor-memory region's
    // first element are passed instead.
    std::string coordinates = "()";
    if (f32 || c32) {
      Result<TmemCoordinates> at = with_load_site(e, source_site(std::nullopt), [&](Emitter& inner) {
        return tmem_coordinates(inner, tmem_side.buffer, tile::as_exprs(tmem_side.mins), std::nullopt);
      });
      if (!at.ok()) return std::move(at).failure();
      coordinates = tile_tcgen05::coordinate_operands(at.value().lane.code, at.value().column.code, at.value().base.code);
    }
    operands.push_back(coordinates);
  }
  // Only the engine call sits inside the generated test; the views and coordinates above are
  // written outside it and are evaluated even when no lane is active.
  e.emit_line("if !ctx.active_mask().is_empty() {");
  ++e.indent;
  e.emit_line(abi::warp_call("tile::" + operation, abi::site(op_id), operands, type_argument, abi::context("ctx"), false,
                             true) +
              ";");
  --e.indent;
  e.emit_line("}");
  return done();
}

}  // namespace frontend::emit
