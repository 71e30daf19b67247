// What the synchronous tile writers share: tile coordinates turned into
// region indices, the synchronisation of an execution scope, engine calls
// at synthetic sites, and the owner-slot loop, in which every thread of a
// warpgroup walks the element columns of its own row.
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/sync/sync.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::tile {

using analyze::MemorySpace;
using tvm::ir::PrimExpr;

// The destination sits at index 0 and the region operands follow in operand order, while scalar
// operands are left out. tile_elementwise_operation_mask relies on this layout, because it indexes
// entry 0 as the destination and broadcasts the later ones. The pointers refer into the call
// itself, so the vector must not outlive it.
std::vector<const TileRegion*> operation_regions(const ParsedTileCall& call) {
  std::vector<const TileRegion*> regions = {&call.destination};
  for (const TileOperand& operand : call.operands) {
    if (const TileRegion* region = std::get_if<TileRegion>(&operand)) regions.push_back(region);
  }
  return regions;
}

std::vector<tvm::ir::Expr> as_exprs(std::span<const PrimExpr> indices) {
  std::vector<tvm::ir::Expr> out;
  out.reserve(indices.size());
  for (const PrimExpr& index : indices) out.push_back(tvm::ir::Expr::unchecked(index));
  return out;
}

std::vector<PrimExpr> prims_of(const std::vector<tvm::ir::Var>& vars) {
  std::vector<PrimExpr> out;
  out.reserve(vars.size());
  for (const tvm::ir::Var& var : vars) out.push_back(prim_of(var));
  return out;
}

std::string op_name(const ParsedTileCall& call) { return std::string(analyze::tile_forms::tile_op_value(call.kind)); }

// An empty list gives 1, so a tile of rank zero still has one element to loop over; a zero extent
// gives 0. Extents {4, 8} give 32.
int64_t element_count(std::span<const int64_t> extents) {
  int64_t count = 1;
  for (int64_t extent : extents) count *= extent;
  return count;
}

// The linear element number is split over the region's own extents, so this form fits the
// destination. Operands that may be smaller than the destination go through
// tile_broadcast_region_indices instead.
Result<Indices> tile_region_indices(Emitter& e, const TileRegion& region, const tvm::ir::Var& linear) {
  Result<std::vector<tvm::ir::Var>> coordinates = tile_coordinates(e, linear, region.extents);
  if (!coordinates.ok()) return std::move(coordinates).failure();
  return tile_region_indices_from_coordinates(region, prims_of(coordinates.value()));
}

// Coordinates count from the region's corner, and the result counts from the start of the buffer:
// minima {16, 0} with coordinates {2, 5} give indices {18, 5}. One coordinate is required for each
// extent, including axes of extent 1.
Result<Indices> tile_region_indices_from_coordinates(const TileRegion& region,
                                                     std::span<const PrimExpr> coordinates) {
  if (coordinates.size() != region.extents.size()) {
    return Failure::unsupported("Internal tile coordinate rank mismatch");
  }
  Indices indices;
  // The shorter length bounds the loop, so it never reads past the end of the minima. The number
  // of indices returned follows from this bound and not from the extents.
  const size_t count = std::min(coordinates.size(), region.mins.size());
  for (size_t k = 0; k < count; ++k) {
    Result<PrimExpr> index = tile_common::offset_index(region.mins[k], coordinates[k]);
    if (!index.ok()) return std::move(index).failure();
    indices.push_back(std::move(index).value());
  }
  return indices;
}

// The linear number counts destination elements, and the region is lined up with the trailing
// destination axes. Only the rank is tested here, so the extents must already be broadcast
// compatible when this is called.
Result<Indices> tile_broadcast_region_indices(Emitter& e, std::span<const int64_t> destination_extents,
                                              const TileRegion& region, const tvm::ir::Var& linear) {
  if (region.extents.size() > destination_extents.size()) {
    return Failure::unsupported("Internal tile broadcast rank mismatch");
  }
  Result<std::vector<tvm::ir::Var>> destination = tile_coordinates(e, linear, destination_extents);
  if (!destination.ok()) return std::move(destination).failure();
  // Leading destination axes that the region lacks are skipped. With destination extents {4, 8}
  // and region extents {8} the shift is 1, so region axis 0 takes the destination coordinate of
  // axis 1.
  const size_t shift = destination_extents.size() - region.extents.size();
  std::vector<PrimExpr> coordinates;
  for (size_t j = 0; j < region.extents.size(); ++j) {
    // An axis of extent 1 holds a single element that serves the whole destination axis, so its
    // coordinate is pinned to 0. Passing the destination coordinate on would step outside the
    // region.
    if (region.extents[j] != 1) {
      coordinates.push_back(prim_of(destination.value()[shift + j]));
      continue;
    }
    Result<PrimExpr> zero =
        analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", 0)); });
    if (!zero.ok()) return std::move(zero).failure();
    coordinates.push_back(std::move(zero).value());
  }
  return tile_region_indices_from_coordinates(region, coordinates);
}


// The site number is drawn before the scope is looked at, so thread scope requests one too
// although it emits nothing. The warp and warpgroup forms written here are suspend lines, because
// the calls are awaited.
Done tile_emit_scope_sync(Emitter& e, std::string_view scope, bool barrier) {
  const uint64_t site = e.synthetic_site();
  if (scope == "thread") return done();
  if (scope == "warp") {
    // The mask operand names all 32 lanes and is not derived from the lanes that are active at
    // this point.
    e.emit_suspend_line(
        abi::warp_call("warp::bar_warp_sync", abi::site(site), {abi::splat("u32::MAX")}, std::nullopt, std::nullopt,
                       true, true) +
        ";");
    return done();
  }
  // A cta always gets a full barrier. A warpgroup gets one only when the caller asks for it, and
  // otherwise falls through to the collective participation call below.
  if (scope == "cta" || (scope == "warpgroup" && barrier)) return sync::emit_scope_barrier(e, scope, site);
  if (scope == "warpgroup") {
    e.emit_suspend_line(abi::warp_call("collective::participate", abi::site(site), {},
                                       "v2::collective::scope::Warpgroup", std::nullopt, true, true) +
                        ";");
    return done();
  }
  return Failure::unsupported("tile semantic completion is not implemented for " + frontend::quoted(scope));
}

// This only builds the text of the call and emits nothing, so the caller has to place it in a
// statement or a binding. Without a site it requests a synthetic one, which is how the loads and
// stores of local memory in these writers get their number.
std::string tile_stateful(Emitter& e, std::string_view operation, std::optional<uint64_t> site,
                          const std::vector<std::string>& operands, std::string_view type_argument,
                          std::optional<std::string_view> context, bool awaited) {
  const uint64_t number = site ? *site : e.synthetic_site();
  return abi::warp_call(operation, abi::site(number), operands, type_argument, context, awaited, true);
}

Result<std::string> tile_buffer_field(Emitter& e, const tvm::vura::BufferVar& buffer) {
  return buffer_storage_field(e, buffer);
}

Result<std::string> tile_scalar_space(Emitter& e, const tvm::vura::BufferVar& buffer, std::string_view what,
                                      bool* local) {
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  const MemorySpace space = plan.value()->space;
  // The flag is written before the switch, so it is also set to false when the tmem case goes on
  // to fail. If the buffer cannot be resolved it keeps its old value, so callers must check the
  // result first.
  if (local) *local = space == MemorySpace::kLocal || space == MemorySpace::kLocalScalar;
  switch (space) {
    case MemorySpace::kGlobal: return std::string("v2::Global");
    case MemorySpace::kShared: return std::string("v2::Shared");
    case MemorySpace::kLocal:
    case MemorySpace::kLocalScalar: return std::string("v2::Local");
    // Tensor memory is addressed by coordinates and not by a scalar address, so it has no marker
    // here. tile_store_region_at_indices takes its tmem path before it would ask for one.
    case MemorySpace::kTmem: break;
  }
  return Failure::unsupported(std::string(what) + " has no scalar memory form for tmem");
}

// The indices are logical buffer indices with the region minima already added. The mask and the
// zero fill are handed to the general buffer load unchanged.
Result<RustValue> tile_region_load(Emitter& e, const tvm::vura::BufferVar& buffer, std::span<const PrimExpr> indices,
                                   std::optional<std::string> mask, bool zero_fill, uint64_t op_id) {
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  const MemorySpace space = plan.value()->space;
  BufferLoadOptions options;
  options.mask = std::move(mask);
  options.zero_fill = zero_fill;
  // Only loads outside local memory are tied to the operation's id. tile_load_owner_aligned_region
  // and tile_store_region_at_indices make the same distinction.
  if (space != MemorySpace::kLocal && space != MemorySpace::kLocalScalar) options.source_op_id = op_id;
  return emit_buffer_load(e, buffer, as_exprs(indices), options);
}

// This leaves the generated loop open and the indentation raised, so a successful call must be
// paired with close_owner_slots. Everything emitted between the two becomes the loop body.
Result<OwnerSlots> open_owner_slots(Emitter& e, int64_t count) {
  const std::string base = e.control_name("tile_owner");
  const std::string rows = "tile_owner_rows_" + base;
  const std::string slot = "tile_owner_slot_" + base;
  // Each lane gets its thread number within the warpgroup, which serves as its row. With 4 warps
  // to a warpgroup and 32 lanes, warp 5 is the second of its group, so its lane 3 gets (5 % 4) *
  // 32 + 3 = 35. The line precedes the loop because the rows do not depend on the slot.
  e.emit_line("let " + rows + " = WarpValue::from_fn(|lane| (((ctx.warp_id_in_cta() % " +
              std::to_string(e.warps_per_warpgroup) + ") * WARP_SIZE + lane) as i64));");
  e.emit_line("for " + slot + " in 0_i64.." + std::to_string(count) + "_i64 {");
  ++e.indent;
  Result<tvm::ir::Var> row_var = tile_common::tir_var(rows, "int64");
  if (!row_var.ok()) return std::move(row_var).failure();
  Result<tvm::ir::Var> slot_var = tile_common::tir_var(slot, "int64");
  if (!slot_var.ok()) return std::move(slot_var).failure();
  // The scope is captured before the two variables are bound, so restoring it later also drops
  // those bindings.
  OwnerSlots slots{std::move(row_var).value(), std::move(slot_var).value(), e.scope_snapshot()};
  // The row differs from lane to lane and is marked varying, while the slot is one loop counter
  // shared by the whole warp. Index expressions built from them take over this distinction.
  e.bind(slots.rows, RustValue::named(rows, "i64", true));
  e.bind(slots.slot, RustValue::named(slot, "i64", false));
  return slots;
}

// The slots are taken by value because the saved scope inside is moved out and can be restored
// only once. The indentation drops before the brace is written, so that the brace lines up with
// its loop header.
void close_owner_slots(Emitter& e, OwnerSlots slots) {
  e.restore_scope(std::move(slots.outer));
  --e.indent;
  e.emit_line("}");
}

// Each thread loads the source element at (own row, slot) and stores it at the same logical
// position of the destination. With a count of 2 a thread moves two elements, one in each
// iteration, and the threads of a warpgroup cover different rows.
Done tile_owner_slot_loop(Emitter& e, int64_t count, const TileRegion& source, uint64_t op_id,
                          const ParsedTileCall& call) {
  Result<OwnerSlots> slots = open_owner_slots(e, count);
  if (!slots.ok()) return std::move(slots).failure();
  const tvm::ir::Var rows = slots.value().rows;
  const tvm::ir::Var slot = slots.value().slot;
  // The body runs as a lambda so that an early return on failure still passes through
  // close_owner_slots below. Returning directly from the function would leave the emitter's scope
  // and indentation changed.
  Done body = [&]() -> Done {
    Result<RustValue> value = tile_load_owner_aligned_region(e, source, rows, slot, op_id);
    if (!value.ok()) return std::move(value).failure();
    const PrimExpr coordinates[] = {prim_of(rows), prim_of(slot)};
    Result<Indices> indices = tile_common::tile_logical_region_indices(call.destination, coordinates);
    if (!indices.ok()) return std::move(indices).failure();
    // The mask is passed as final, which skips the narrowing by physical owner. Every active lane
    // works on its own row here, so each of them has an element to store.
    return tile_store_region_at_indices(e, call.destination, indices.value(), std::move(value).value(),
                                        std::string("ctx.active_mask()"), true, op_id);
  }();
  close_owner_slots(e, std::move(slots).value());
  return body;
}

// The row varies by lane, so a single emitted load fetches a different element for each thread.
// The load is not restricted by a mask of its own, and tensor memory is refused through
// tile_scalar_space.
Result<RustValue> tile_load_owner_aligned_region(Emitter& e, const TileRegion& region, const tvm::ir::Var& row,
                                                 const tvm::ir::Var& slot, uint64_t op_id) {
  const PrimExpr coordinates[] = {prim_of(row), prim_of(slot)};
  Result<Indices> indices = tile_common::tile_logical_region_indices(region, coordinates);
  if (!indices.ok()) return std::move(indices).failure();
  Result<RustValue> index = physical_index(e, region.buffer, as_exprs(indices.value()));
  if (!index.ok()) return std::move(index).failure();
  Result<std::string> field = tile_buffer_field(e, region.buffer);
  if (!field.ok()) return std::move(field).failure();
  // This format is loaded as raw bytes and turned into f32 lane by lane at the end, so the caller
  // receives numbers and not bit patterns.
  const bool float8 = region.dtype == "float8_e4m3fn";
  Result<std::string_view> carrier = tables::v2_memory_type_rust(e.ctx.schema, float8 ? "uint8" : region.dtype);
  if (!carrier.ok()) {
    // Only an unsupported type is reworded to name the tile load and the dtype. Other failures are
    // passed on as they came.
    if (carrier.failure().get_if<Failure::Unsupported>()) {
      return Failure::unsupported("Owner-driven tile load is not implemented for " + region.dtype);
    }
    return std::move(carrier).failure();
  }
  bool local = false;
  Result<std::string> space = tile_scalar_space(e, region.buffer, "Owner-driven tile load", &local);
  if (!space.ok()) return std::move(space).failure();
  const std::string raw = e.control_name("tile_owner_load_raw");
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  const std::string address = abi::buffer_address(space.value(), field.value(), "(" + index.value().code + ")",
                                                   layout.value().element_bytes, label.value());
  // For local memory no site is given, so tile_stateful supplies a synthetic one. The call is not
  // awaited, and its result is bound through v2_register_out before use.
  const std::string call =
      tile_stateful(e, "mem::ld", local ? std::nullopt : std::optional<uint64_t>(op_id), {address},
                    "v2::mem::variant::Ld<" + std::string(carrier.value()) + ", " + space.value() + ">", std::nullopt,
                    false);
  e.emit_line("let " + raw + " = v2_register_out(" + call + ");");
  if (!float8) return RustValue::named(raw, "f32", true);
  const std::string converted = e.control_name("tile_owner_load");
  e.emit_line("let " + converted + " = WarpValue::from_fn(|lane| float8_e4m3fn_bits_to_f32(" + raw + "[lane]));");
  return RustValue::named(converted, "f32", true);
}

}  // namespace frontend::emit::tile
