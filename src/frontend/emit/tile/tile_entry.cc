// The entry of every tile call in the emitter: the call's parsed form and
// descriptor, the participation of its execution scope, then the writer of
// its family. Synchronous copies are routed here: transported through
// snapshots, per owner slot, per element (cast) or as one whole-tile copy.
#include <utility>

#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_gemm_async.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/emit/tile/tile_tcgen05.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "frontend/quote.h"
#include "frontend/analyze/base/text.h"

namespace frontend::emit {
namespace tile {
namespace {

using analyze::tile_forms::TileOpKind;

// The match is on the exact dtype string, so "float64" or "int32" gives false and the copy is left
// to the later routes of emit_copy.
bool is_swizzle_copy_dtype(std::string_view dtype) {
  return dtype == "float8_e4m3fn" || dtype == "bfloat16" || dtype == "float16" || dtype == "float32";
}

// Writes one collective call that the lanes of the scope await before the operation itself. Thread
// scope has nobody to wait for and writes nothing; a scope outside the four known names fails
// before any text is written.
Done emit_participation(Emitter& e, std::string_view scope, uint64_t op_id) {
  if (scope == "thread") return done();
  if (scope != "warp" && scope != "cta" && scope != "warpgroup") {
    return Failure::unsupported("Tile participation is not implemented for " + frontend::quoted(scope));
  }
  // The scope's type argument is its name with the first letter raised, so "warp" becomes
  // v2::collective::scope::Warp.
  e.emit_suspend_line(abi::warp_call("collective::participate", abi::site(op_id), {},
                                     "v2::collective::scope::" + analyze::upper_first(scope), std::nullopt, true,
                                     true) +
                      ";");
  return done();
}

// The register-to-swizzled-shared copy: a warpgroup copy of register
// rows into a swizzled shared tile of another storage, run per owner slot.
Result<bool> takes_register_to_swizzled_shared(Emitter& e, const ParsedTileCall& call,
                                               const TileOpDescriptor& descriptor, const TileRegion& source) {
  const TileRegion& destination = call.destination;
  // The plain field comparisons come first, so most copies are turned down before the layout and
  // memory plan are queried. False means "try the next route", while a failure ends the emission
  // of the call.
  if (!descriptor.plain_copy || call.exec_scope != "warpgroup") return false;
  if (source.scope != "local" || destination.scope != "shared") return false;
  if (source.dtype != destination.dtype || !is_swizzle_copy_dtype(source.dtype)) return false;
  if (call.attr_bool("zero_fill_invalid_source")) return false;
  Result<std::optional<tvm::vura::TileLayout>> owner = tile_canonical_tid_owner_layout(e, source);
  if (!owner.ok()) return std::move(owner).failure();
  if (!owner.value() || source.logical_shape() != destination.logical_shape()) return false;
  // Every destination minimum has to be admitted. Returning `admitted` as it stands passes on
  // either the failure or the false.
  for (const tvm::ir::PrimExpr& min : destination.mins) {
    Result<bool> admitted = is_owner_register_copy_min_expression(e.ctx.schema, min);
    if (!admitted.ok() || !admitted.value()) return admitted;
  }
  Result<analyze::LayoutInfo> inspected = e.ctx.inspect_layout(destination.buffer, e.layout_bindings);
  if (!inspected.ok()) return std::move(inspected).failure();
  const tvm_ffi::ObjectRef& declared = destination.buffer.ty_in_place().layout;
  // A destination with no declared layout ends in an error here, not in false, so emit_copy does
  // not go on to its other routes.
  if (!declared) return Failure::host("ValueError", "'NoneType' object has no attribute 'is_swizzle'");
  if (inspected.value().axes != std::vector<std::string>{"m"}) return false;
  if (!analyze::is_object_of(declared, tvm::ir::Kind::ComposeLayout)) return false;
  // The unchecked conversion relies on the ComposeLayout test just above; keep the two in this
  // order.
  Result<bool> swizzle = layout_is_swizzle(tvm::vura::Layout::unchecked(declared));
  if (!swizzle.ok() || !swizzle.value()) return swizzle;
  Result<const analyze::BufferPlan*> from = e.memory_plan->resolve(source.buffer);
  if (!from.ok()) return std::move(from).failure();
  Result<const analyze::BufferPlan*> to = e.memory_plan->resolve(destination.buffer);
  if (!to.ok()) return std::move(to).failure();
  // Both buffers need a planned backing, and the two must differ. A copy within one backing gives
  // false and is left to the later routes.
  return from.value()->backing && to.value()->backing && *from.value()->backing != *to.value()->backing;
}

// Writes one loop iteration per destination element, so destination extents of 16 and 8 give 128
// iterations. Each one loads the source element, converts it and stores it; the completion step
// follows once the loop is closed.
Done emit_cast_elements(Emitter& e, const ParsedTileCall& call, const TileRegion& source, bool zero_fill,
                        uint64_t op_id) {
  const TileRegion& destination = call.destination;
  const TileRegion* regions[] = {&destination, &source};
  Done loop = tile_linear_loop(
      e, "tile_element", element_count(destination.extents), [&](Emitter& inner, const tvm::ir::Var& linear) -> Done {
        // One mask guards both the load and the store of an element, so the lane that stores a
        // value is the lane that loaded it. It is built from both regions, not from the
        // destination alone.
        Result<std::string> mask = tile_element_mask(inner, call.exec_scope, destination.extents, regions, linear);
        if (!mask.ok()) return std::move(mask).failure();
        // The source may have fewer or smaller axes than the destination, so its indices go
        // through the broadcast helper, while tile_store_region derives the destination's from the
        // same linear index.
        Result<Indices> indices = tile_broadcast_region_indices(inner, destination.extents, source, linear);
        if (!indices.ok()) return std::move(indices).failure();
        Result<RustValue> loaded = tile_region_load(inner, source.buffer, indices.value(), mask.value(), zero_fill, op_id);
        if (!loaded.ok()) return std::move(loaded).failure();
        Result<RustValue> value = inner.coerce_dtype(std::move(loaded).value(), destination.dtype, "tile_cast");
        if (!value.ok()) return std::move(value).failure();
        return tile_store_region(inner, destination, linear, std::move(value).value(), mask.value(), op_id);
      });
  if (!loop.ok()) return loop;
  return tile_emit_elementwise_completion(e, call);
}

// Works in two phases: every source value is first gathered into a snapshot vector, then the
// destination's owners store from it. The synchronisation between the phases keeps the stores
// behind the reads, which matters when the two regions overlap; the last one puts later code
// behind the stores.
Done emit_transported_copy(Emitter& e, const ParsedTileCall& call, bool cast, uint64_t op_id) {
  if (Done sync = tile_emit_scope_sync(e, call.exec_scope, true); !sync.ok()) return sync;
  Result<std::vector<OperandSnapshot>> snapshots = tile_snapshot_transported_operands(e, call);
  if (!snapshots.ok()) return std::move(snapshots).failure();
  if (Done sync = tile_emit_scope_sync(e, call.exec_scope, true); !sync.ok()) return sync;
  const OperandSnapshot& source = snapshots.value().front();
  Done restored = tile_transport_restore_loop(
      e, call.destination,
      [&](Emitter& inner, const tvm::ir::Var& linear, const Indices& indices, const std::string& mask) -> Done {
        Result<std::string> index = tile_common::var_name(linear);
        if (!index.ok()) return std::move(index).failure();
        // The snapshot is indexed by the destination's linear index, so element 5 reads slot 5 and
        // no source coordinates are needed. The clone is there because Rust cannot move a non-Copy
        // value out of an indexed vector.
        Result<RustValue> value =
            RustValue::new_(source.name + "[" + index.value() + " as usize].clone()", source.rust_type, true);
        if (cast) value = inner.coerce_dtype(std::move(value).value(), call.destination.dtype, "tile_owner_cast");
        if (!value.ok()) return std::move(value).failure();
        return tile_store_region_at_indices(inner, call.destination, indices, std::move(value).value(), mask, false, op_id);
      });
  if (!restored.ok()) return restored;
  return tile_emit_scope_sync(e, call.exec_scope, true);
}

// The first route that accepts the copy wins, so the order of the tests matters. Transport comes
// first and takes the cast flag with it: a cast whose regions need transport is converted there
// and never reaches emit_cast_elements.
Done emit_copy(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor, uint64_t op_id) {
  const TileRegion* source = call.operands.empty() ? nullptr : std::get_if<TileRegion>(&call.operands.front());
  if (source == nullptr) return Failure::host("ValueError", "tile copy source is not a region");
  const bool zero_fill = call.attr_bool("zero_fill_invalid_source");
  const TileRegion* pair[] = {&call.destination, source};
  Result<bool> transported = tile_needs_distributed_owner_transport(e, pair);
  if (!transported.ok()) return std::move(transported).failure();
  if (transported.value()) return emit_transported_copy(e, call, descriptor.cast, op_id);
  Result<bool> swizzled = takes_register_to_swizzled_shared(e, call, descriptor, *source);
  if (!swizzled.ok()) return std::move(swizzled).failure();
  // The slot count is the source's second extent, as the row comes from the thread's index in its
  // warpgroup. A source of extents 128 and 4 gives 4 iterations.
  if (swizzled.value()) return tile_owner_slot_loop(e, source->extents[1], *source, op_id, call);
  Result<std::optional<int64_t>> slots = tile_owner_driven_extent(e, call, true);
  if (!slots.ok()) return std::move(slots).failure();
  // The test is for presence, not for a non-zero value: an extent of 0 would still take this
  // route.
  if (slots.value()) return tile_owner_slot_loop(e, *slots.value(), *source, op_id, call);
  if (descriptor.cast) return emit_cast_elements(e, call, *source, zero_fill, op_id);
  return tile_emit_whole_tile_copy(e, call, *source, zero_fill, op_id);
}

// Participation is written ahead of the writer for every group, and its failure stops the call
// before the writer runs.
Done dispatch(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor, uint64_t op_id) {
  if (Done participation = emit_participation(e, call.exec_scope, op_id); !participation.ok()) return participation;
  switch (dispatch_group(descriptor)) {
    case TileDispatchGroup::kCopyAsync:
      if (is_tcgen_transfer(call)) return TcgenTransferEmitter{e, op_id}.emit(call);
      return AsyncCopyEmitter{{}, e, op_id}.emit(call);
    case TileDispatchGroup::kGemmAsync: return GemmAsyncEmitter{e, op_id}.emit(call);
    case TileDispatchGroup::kReduction: return tile_emit_reduction(e, call, descriptor, op_id);
    case TileDispatchGroup::kElementwise:
      return tile_emit_elementwise(e, call, descriptor, descriptor.owner_driven, op_id);
    case TileDispatchGroup::kGemm: return tile_emit_warp_gemm(e, call, op_id);
    case TileDispatchGroup::kCopy: return emit_copy(e, call, descriptor, op_id);
  }
  // Reached only by a group with no case above, which would report success without an operation
  // written; a new group needs its own case.
  return done();
}

}  // namespace
}  // namespace tile

// Nothing is parsed here: the statement is looked up among the calls the analysis resolved, and
// the checks up to that point fail before anything is emitted. The op_id serves as the site of
// both the operation and the loads nested in it.
Done emit_tile_call(Emitter& e, const tvm::vura::Stmt& stmt, uint64_t op_id) {
  if (!analyze::is_object_of(stmt, tvm::ir::Kind::TilePrimitiveCall)) {
    return Failure::host("ValueError", "emit_tile_call expects a TilePrimitiveCall");
  }
  Result<std::string> name = analyze::tile_forms::tile_op_name(tvm::vura::TilePrimitiveCall::unchecked(stmt));
  if (!name.ok()) return std::move(name).failure();
  const analyze::tile_forms::TileOpKind kind = analyze::tile_forms::tile_op_from_name(name.value());
  std::optional<tile::TileOpDescriptor> descriptor = tile::tile_op_descriptor(kind);
  if (!descriptor) return Failure::unsupported("Tile lowering is not registered for " + name.value());
  const int64_t* entry = e.source_entries.get(stmt);
  // The cast also rejects negative entries: -1 becomes the largest size_t and fails the bound, so
  // the lookup below is reached only with an index inside the plan.
  const bool recorded = entry && static_cast<size_t>(*entry) < e.plan.tile_calls.size();
  const analyze::tile_forms::ParsedTileCall* parsed =
      recorded ? e.plan.tile_calls.find(static_cast<size_t>(*entry)) : nullptr;
  if (parsed == nullptr) {
    // With a diagnostic already held, an entry in range that has no parsed call returns the
    // recorded failure, so the earlier diagnostic is not replaced by the generic error below.
    if (e.diagnostic && recorded) return Failure::recorded();
    return Failure::host("ValueError", "emit_tile_call expects a tile call the analysis resolved");
  }
  const analyze::tile_forms::ParsedTileCall& call = *parsed;
  // The destination's write is recorded before dispatch, so it covers every family and the
  // individual writers need not do it.
  if (Done written = memory_support::record_global_write(e, call.destination.buffer); !written.ok()) return written;
  const NestedLoadSite site{NestedLoadSite::Kind::kTileCall, static_cast<int64_t>(op_id), ""};
  // The callback uses `call` by reference into the plan, so the plan's tile calls must stay in
  // place while the writer runs.
  return with_load_site(e, site, [&](Emitter& inner) { return tile::dispatch(inner, call, *descriptor, op_id); });
}

}  // namespace frontend::emit
