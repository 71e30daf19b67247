// Tile region stores and element owner masks: every element loop of a tile
// writer narrows its lanes to the ones that must carry the element out
// (one thread of the scope for addressable regions, the physical owners
// for distributed ones) and stores the element's value into the
// destination, in tensor memory or through a plain memory store.
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "frontend/emit/lower/tmem.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "frontend/emit/tile/tile_common.h"

namespace frontend::emit::tile {
namespace {

// The memory dtype of a stored value, with its bits conversion for the
// float8 formats stored as bytes.
struct StoredCarrier {
  // This dtype selects the memory type of the store instruction. It can differ from the region's
  // dtype, which still determines the Rust type the value must have before conversion.
  std::string_view memory_dtype;
  std::string_view converter;  // empty: stored as it is
};
// For a dtype without conversion the result refers to the caller's own characters, so the string
// behind the argument has to outlive the returned carrier.
StoredCarrier stored_carrier(std::string_view dtype) {
  if (dtype == "float8_e4m3fn") return {"uint8", "f32_to_float8_e4m3fn_bits"};
  if (dtype == "float8_e8m0fnu") return {"uint8", "f32_to_float8_e8m0fnu_bits"};
  return {dtype, ""};
}

// The value's text after the carrier conversion, and the memory type.
Result<std::pair<std::string, std::string>> stored_value(Emitter& e, std::string_view dtype, const RustValue& value) {
  // For the float8 formats this emits a line that computes the bits, so it must be called before
  // the store that uses the returned text is emitted. The conversion indexes the value by lane,
  // which requires a warp value; for other dtypes the text is passed through.
  const StoredCarrier carrier = stored_carrier(dtype);
  std::string text = value.code;
  if (!carrier.converter.empty()) {
    text = e.control_name("tile_float8_store_bits");
    e.emit_line("let " + text + " = WarpValue::from_fn(|lane| " + std::string(carrier.converter) + "(" + value.code +
                "[lane]));");
  }
  Result<std::string_view> memory_type = tables::v2_memory_type_rust(e.ctx.schema, carrier.memory_dtype);
  if (!memory_type.ok()) return std::move(memory_type).failure();
  return std::make_pair(std::move(text), std::string(memory_type.value()));
}

// Whether the buffer's layout has an axis other than the memory axis "m".
Result<bool> is_distributed(Emitter& e, const TileRegion& region) {
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  // One axis that is not memory is enough: axes "m" and "laneid" make the buffer distributed,
  // while "m" alone, or no axes at all, does not.
  for (const std::string& axis : layout.value().axes) {
    if (axis != "m") return true;
  }
  return false;
}

}  // namespace

// Stores one element for each selected lane, at logical indices that already include the region
// minima. With final_mask set, the given mask is used as it stands; otherwise it is narrowed to
// the lanes that physically hold the element. A caller that sets it must have chosen the lanes
// completely.
Done tile_store_region_at_indices(Emitter& e, const TileRegion& region, std::span<const tvm::ir::PrimExpr> indices,
                                  RustValue value, std::optional<std::string> mask, bool final_mask, uint64_t site) {
  std::optional<std::string_view> scalar = rust_scalar_by_dtype(region.dtype);
  if (!scalar) return Failure::unsupported("Tile store lowering is not implemented for " + region.dtype);
  // The value is widened before its type is compared, because the carrier conversion and the store
  // work on one entry per lane.
  value = e.as_warp_value(std::move(value));
  if (value.rust_type != *scalar) {
    return Failure::unsupported("Tile store for " + region.dtype + " produced Rust value " + value.rust_type);
  }
  const std::vector<tvm::ir::Expr> exprs = as_exprs(indices);
  // Without a mask the store starts from all active lanes.
  std::string lanes = mask.value_or("ctx.active_mask()");
  if (!final_mask) {
    Result<std::string> owned = physical_access_mask(e, region.buffer, exprs, lanes);
    if (!owned.ok()) return std::move(owned).failure();
    lanes = std::move(owned).value();
  }
  Result<std::string> field = tile_buffer_field(e, region.buffer);
  if (!field.ok()) return std::move(field).failure();
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(region.buffer);
  if (!plan.ok()) return std::move(plan).failure();
  const analyze::MemorySpace space = plan.value()->space;
  const bool local = space == analyze::MemorySpace::kLocal || space == analyze::MemorySpace::kLocalScalar;
  // A local store has no site of its own and leaves tile_stateful to draw a synthetic one. Other
  // stores carry the number of the operation.
  const std::optional<uint64_t> store_site = local ? std::nullopt : std::optional<uint64_t>(site);
  // The lane selection takes effect here: the engine call runs in a context whose active mask is
  // the chosen set, so the remaining lanes write nothing.
  const std::string context = abi::context("ctx.with_active_mask(" + lanes + ")");
  // This branch has to come before the scalar path, because tile_scalar_space refuses tensor
  // memory. It turns the indices into tensor coordinates and not into a flat address.
  if (region.scope == "tmem") {
    Result<TmemCoordinates> coordinates = tmem_coordinates(e, region.buffer, exprs, site);
    if (!coordinates.ok()) return std::move(coordinates).failure();
    Result<std::string> marker = tmem_access_marker(e, region.buffer);
    if (!marker.ok()) return std::move(marker).failure();
    Result<std::pair<std::string, std::string>> stored = stored_value(e, region.dtype, value);
    if (!stored.ok()) return std::move(stored).failure();
    Result<std::string> label = logical_buffer_name(e, region.buffer);
    if (!label.ok()) return std::move(label).failure();
    const std::string operands = tmem_reference(abi::named_buffer("v2::Tmem", field.value(), label.value()),
                                                coordinates.value(), stored.value().first);
    e.emit_line(tile_stateful(e, "tmem::write", store_site, {operands},
                              access_variant(stored.value().second, marker.value()), context, false) +
                ";");
    return done();
  }
  Result<std::string> space_marker = tile_scalar_space(e, region.buffer, "Tile store");
  if (!space_marker.ok()) return std::move(space_marker).failure();
  Result<RustValue> index = physical_index(e, region.buffer, exprs);
  if (!index.ok()) return std::move(index).failure();
  // This may emit the conversion line, so it comes before the operand text, which refers to the
  // converted name.
  Result<std::pair<std::string, std::string>> stored = stored_value(e, region.dtype, value);
  if (!stored.ok()) return std::move(stored).failure();
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  const std::string address = abi::buffer_address(space_marker.value(), field.value(), "(" + index.value().code + ")",
                                                   layout.value().element_bytes, label.value());
  const std::string operands = "(" + address + ", " + abi::register_value(stored.value().first) + ")";
  e.emit_line(tile_stateful(e, "mem::st", store_site, {operands},
                            "v2::mem::variant::St<" + stored.value().second + ", " + space_marker.value() + ">",
                            context, false) +
              ";");
  return done();
}

// Passes final_mask as false, so even a mask supplied by the caller is narrowed further to the
// physical owners of the element.
Done tile_store_region(Emitter& e, const TileRegion& region, const tvm::ir::Var& linear, RustValue value,
                       std::optional<std::string> mask, uint64_t site) {
  Result<Indices> indices = tile_region_indices(e, region, linear);
  if (!indices.ok()) return std::move(indices).failure();
  return tile_store_region_at_indices(e, region, indices.value(), std::move(value), std::move(mask), false, site);
}

// Keeps the lanes of the base mask that own the element in every distributed region. The first
// region must be the destination, as operation_regions arranges it, since it is indexed by its own
// extents and the others are broadcast to them. Regions that live purely in memory place no limit
// on the lanes.
Result<std::string> tile_elementwise_operation_mask(Emitter& e, std::span<const int64_t> destination_extents,
                                                    std::span<const TileRegion* const> regions,
                                                    const tvm::ir::Var& linear, std::string_view base) {
  std::vector<std::string> masks;
  for (size_t i = 0; i < regions.size(); ++i) {
    Result<bool> distributed = is_distributed(e, *regions[i]);
    if (!distributed.ok()) return std::move(distributed).failure();
    if (!distributed.value()) continue;
    Result<Indices> indices = i == 0 ? tile_region_indices(e, *regions[i], linear)
                                     : tile_broadcast_region_indices(e, destination_extents, *regions[i], linear);
    if (!indices.ok()) return std::move(indices).failure();
    const std::vector<tvm::ir::Expr> exprs = as_exprs(indices.value());
    Result<std::string> mask = physical_access_mask(e, regions[i]->buffer, exprs, base);
    if (!mask.ok()) return std::move(mask).failure();
    masks.push_back(std::move(mask).value());
  }
  // Without a distributed region the base is returned and nothing is emitted. A single mask is
  // returned as it is, so a new variable appears only when masks have to be combined.
  if (masks.empty()) return std::string(base);
  if (masks.size() == 1) return masks.front();
  const std::string name = e.control_name("tile_owner_mask");
  std::string joined;
  // The masks are intersected, since a lane can do the work only if it holds its part of each
  // region. If the destination element is on lanes 0 and 1 and the operand element on lanes 1 and
  // 2, lane 1 remains.
  for (size_t i = 0; i < masks.size(); ++i) joined += (i ? " & " : "") + masks[i];
  e.emit_line("let " + name + " = " + joined + ";");
  return name;
}

// For regions that any thread can address, this picks one thread of the scope for each element, so
// that the element is not written once by every thread. Local and distributed regions keep the
// active mask instead, and so does a scope other than warp, warpgroup and cta.
Result<std::string> tile_semantic_element_owner_mask(Emitter& e, std::string_view scope,
                                                     std::span<const TileRegion* const> regions,
                                                     const tvm::ir::Var& linear) {
  const std::string active = "ctx.active_mask()";
  // Local memory is private to a thread, so each active thread has to do its own share. One local
  // region among the operands is enough to decide this.
  for (const TileRegion* region : regions) {
    if (region->scope == "local") return active;
  }
  // A minimum that differed between lanes would make them address different elements, and choosing
  // a single lane would lose the others. Minima marked as varying therefore get a run time check
  // for uniformity. The loop stands before the distributed test below, so the checks are emitted
  // for distributed regions too.
  for (const TileRegion* region : regions) {
    for (const tvm::ir::PrimExpr& min : region->mins) {
      Result<RustValue> lowered = e.emit_expr(min);
      if (!lowered.ok()) return std::move(lowered).failure();
      Result<RustValue> value = e.as_i64(std::move(lowered).value());
      if (!value.ok()) return std::move(value).failure();
      if (!value.value().varying) continue;
      const std::string message =
          frontend::rust_string_literal("warp tile region minimum for " + analyze::buffer_name(region->buffer));
      e.emit_line("let _ = require_uniform_i64(&" + value.value().code + ", ctx.active_mask(), " + message + ")?;");
    }
  }
  // Here the owners follow from the layout, and tile_elementwise_operation_mask narrows to them
  // later. Choosing a thread by number as well could exclude the very lane that holds the element.
  for (const TileRegion* region : regions) {
    Result<bool> distributed = is_distributed(e, *region);
    if (!distributed.ok()) return std::move(distributed).failure();
    if (distributed.value()) return active;
  }
  int64_t threads = 0;
  std::string warp;
  if (scope == "warp") {
    threads = 32;
    warp = "0_usize";
  } else if (scope == "warpgroup") {
    threads = 32 * static_cast<int64_t>(e.warps_per_warpgroup);
    // The warp number is taken relative to the unit that shares the work, so it can be compared
    // with thread / WARP_SIZE below. In warp scope that quotient is 0 for all 32 threads, which is
    // why the constant fits every warp.
    warp = "ctx.warp_id_in_cta() % " + std::to_string(e.warps_per_warpgroup) + "_usize";
  } else if (scope == "cta") {
    threads = 32 * static_cast<int64_t>(e.warps_per_cta);
    warp = "ctx.warp_id_in_cta()";
  } else {
    return active;
  }
  const std::string thread = e.control_name("tile_semantic_owner_thread");
  const std::string mask = e.control_name("tile_semantic_owner_mask");
  Result<std::string> index = tile_common::var_name(linear);
  if (!index.ok()) return std::move(index).failure();
  // Elements are dealt out to the threads in turn and wrap around when there are more elements
  // than threads. In a warpgroup of 4 warps, element 200 goes to thread 200 % 128 = 72.
  e.emit_line("let " + thread + " = usize::try_from(" + index.value() + " % " + std::to_string(threads) +
              "_i64).map_err(|_| EngineError::message(\"negative tile semantic owner\"))?;");
  // Thread 72 is in warp 72 / 32 = 2 at lane 72 % 32 = 8, so warp 2 gets a mask with only bit 8
  // set and the other warps get an empty one.
  e.emit_line("let " + mask + " = if " + thread + " / WARP_SIZE == " + warp +
              " { WarpMask::from_bits(1_u32 << (" + thread + " % WARP_SIZE)) } else { WarpMask::EMPTY };");
  return mask;
}

// The first step supplies the base mask for the second, and at most one of them narrows it. If a
// region is distributed, the first returns the active mask and the second selects the owners; if
// none is, the second returns its base unchanged.
Result<std::string> tile_element_mask(Emitter& e, std::string_view scope, std::span<const int64_t> destination_extents,
                                      std::span<const TileRegion* const> regions, const tvm::ir::Var& linear) {
  Result<std::string> owner = tile_semantic_element_owner_mask(e, scope, regions, linear);
  if (!owner.ok()) return owner;
  return tile_elementwise_operation_mask(e, destination_extents, regions, linear, owner.value());
}

}  // namespace frontend::emit::tile
