// tcgen05 tile transfers: which copy_async calls are tcgen05 transfers,
// the region indices of their elements (with the M64 low-slab row remap),
// the proofs of the two layouts the instructions move natively, and the
// allocation-only views and element references the emission composes.
#include <array>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/shapes.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/lower/tmem.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_tcgen05.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::emit {
namespace tile_tcgen_transfer_detail {

using analyze::tile_forms::TileRegion;
using tvm::ir::PrimExpr;

// Accepted source signatures for is_canonical_f32_m64_ld, matched as whole text. They differ only
// in the extent of the last shard entry, 128 against 64, and either one is accepted for both
// repeat counts.
constexpr std::array<std::string_view, 2> kM64Sources = {
    "TileLayout(shard=[4:32@TLane,16:1@TLane,128:1@TCol],replica=[])",
    "TileLayout(shard=[4:32@TLane,16:1@TLane,64:1@TCol],replica=[])",
};
// Register-side signature required when repeat is 1. The comparison is textual, so a change in how
// layout signatures are printed would make the match fail and the transfer would no longer count
// as canonical.
constexpr std::string_view kM64DestinationOne = "TileLayout(shard=[4:1@wid_in_wg,2:2@m,32:1@laneid,2:1@m],replica=[])";
// Register-side signature required when repeat is 8.
constexpr std::string_view kM64DestinationEight =
    "TileLayout(shard=[4:1@wid_in_wg,2:2@m,8:4@laneid,8:4@m,4:1@laneid,2:1@m],replica=[])";

Result<PrimExpr> int64_of(int64_t value) {
  return analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", value)); });
}

// Takes the operator by its table name, such as "_OpFloorDiv", and wraps both operands so that
// index arithmetic goes through the same entry point and reports errors as a Result.
Result<PrimExpr> binary(std::string_view op, const PrimExpr& lhs, const PrimExpr& rhs) {
  return analyze::op_binary(op, tvm_ffi::Any(lhs), tvm_ffi::Any(rhs));
}

// Reads the dtype from target and applies it to value; target itself does not appear in the
// result. With an int32 target and an int64 value, the result is value cast to int32.
Result<PrimExpr> cast_like(const PrimExpr& target, const PrimExpr& value) {
  const std::string dtype = analyze::prim_dtype_text(target);
  return analyze::catch_host([&] {
    return PrimExpr::unchecked(tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dtype), value, {}));
  });
}

// Pairs each region minimum with the coordinate of the same dimension. The shorter list sets the
// length of the result, so extra entries on either side are dropped without an error; callers
// needing a fixed rank check it beforehand.
Result<std::vector<PrimExpr>> offsets_at(const TileRegion& region, const std::vector<PrimExpr>& at) {
  std::vector<PrimExpr> out;
  const size_t count = std::min(region.mins.size(), at.size());
  for (size_t i = 0; i < count; ++i) {
    Result<PrimExpr> index = tile_common::offset_index(region.mins[i], at[i]);
    if (!index.ok()) return std::move(index).failure();
    out.push_back(std::move(index).value());
  }
  return out;
}

// Whether `analyzer` proves `lhs` equal to `variable` cast to lhs's dtype.
Result<bool> proves_equal(const tvm::analysis::Analyzer& analyzer, const PrimExpr& lhs, const tvm::ir::Var& variable) {
  // Index expressions may have a different dtype from the int64 proof variables, so the variable
  // is cast first and both sides of the comparison share one type.
  Result<PrimExpr> rhs = cast_like(lhs, PrimExpr::unchecked(variable));
  if (!rhs.ok()) return std::move(rhs).failure();
  // False means that no proof was found, which is not the same as the two sides being different.
  return analyze::catch_host([&] { return analyzer.can_prove_equal(lhs, rhs.value()); });
}

// Both sides of a 32x32b transfer: thread = row, register = column on the
// register side, and lane = row, column = column from the region start in
// tensor memory.
Result<bool> prove_32x32b(TcgenTransferEmitter& t, const TileRegion& registers, const TileRegion& tmem) {
  // Row and column are free symbols, so one successful proof covers every element of the region at
  // once. The analyzer created below is separate from the context's own and is given no bounds for
  // them here.
  Result<tvm::ir::Var> row = tile_common::tir_var("talvex_canonical_st_row", "int64");
  if (!row.ok()) return std::move(row).failure();
  Result<tvm::ir::Var> column = tile_common::tir_var("talvex_canonical_st_column", "int64");
  if (!column.ok()) return std::move(column).failure();
  Result<tvm::analysis::Analyzer> analyzer = analyze::catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  // The order matters: entry 0 is the row and entry 1 the column, matching dimensions 0 and 1 of
  // both regions.
  const std::vector<PrimExpr> at{PrimExpr::unchecked(row.value()), PrimExpr::unchecked(column.value())};
  Result<std::vector<PrimExpr>> register_indices = offsets_at(registers, at);
  if (!register_indices.ok()) return std::move(register_indices).failure();
  const std::vector<tvm::ir::Expr> register_exprs = tile::as_exprs(register_indices.value());
  Result<analyze::AxisCoordinates> owners = physical_owner_coordinates(t.e, registers.buffer, register_exprs);
  if (!owners.ok()) return std::move(owners).failure();
  // The thread must be the sole owner axis. A layout split over some other axis, or over several,
  // is answered with false and not with a failure, since it is a valid layout that merely lacks
  // this mapping.
  if (owners.value().size() != 1 || owners.value()[0].first != "tid_in_wg") return false;
  Result<PrimExpr> offset = physical_element_offset(t.e, registers.buffer, register_exprs);
  if (!offset.ok()) return std::move(offset).failure();
  Result<bool> proven = proves_equal(analyzer.value(), owners.value()[0].second, row.value());
  // Passes on both outcomes that end the proof early: a failure, or a plain false.
  if (!proven.ok() || !proven.value()) return proven;
  // The thread matched the row; now the element offset inside that thread's storage has to equal
  // the column, so consecutive columns sit in consecutive elements.
  proven = proves_equal(analyzer.value(), offset.value(), column.value());
  if (!proven.ok() || !proven.value()) return proven;

  // Physical position of the region's first element. It is subtracted from the symbolic element
  // below, which lets the region begin at any column and still satisfy the mapping.
  Result<std::pair<PrimExpr, PrimExpr>> base = physical_tmem_coordinates(t.e, tmem.buffer, tile::as_exprs(tmem.mins));
  if (!base.ok()) return std::move(base).failure();
  Result<std::vector<PrimExpr>> tmem_indices = offsets_at(tmem, at);
  if (!tmem_indices.ok()) return std::move(tmem_indices).failure();
  Result<std::pair<PrimExpr, PrimExpr>> element =
      physical_tmem_coordinates(t.e, tmem.buffer, tile::as_exprs(tmem_indices.value()));
  if (!element.ok()) return std::move(element).failure();
  // Lane distance from the region start. For row 5 the mapping holds only if this difference is 5.
  Result<PrimExpr> lanes = binary("_OpSub", element.value().first, base.value().first);
  if (!lanes.ok()) return std::move(lanes).failure();
  proven = proves_equal(analyzer.value(), lanes.value(), row.value());
  if (!proven.ok() || !proven.value()) return proven;
  Result<PrimExpr> columns = binary("_OpSub", element.value().second, base.value().second);
  if (!columns.ok()) return std::move(columns).failure();
  // Last of the four equalities; its result decides the proof.
  return proves_equal(analyzer.value(), columns.value(), column.value());
}

Result<bool> same_extent(const analyze::Extent& a, const analyze::Extent& b) {
  // Static and symbolic extents never compare equal, even if the expression would evaluate to the
  // same number. This test also makes the std::get calls below valid, because both variants then
  // hold the same alternative.
  if (a.index() != b.index()) return false;
  if (const int64_t* value = std::get_if<int64_t>(&a)) return *value == std::get<int64_t>(b);
  return tile_tcgen05::same_expr(std::get<PrimExpr>(a), std::get<PrimExpr>(b));
}

// Every field of two inspected layouts, expressions structurally.
Result<bool> same_layout(const analyze::LayoutInfo& a, const analyze::LayoutInfo& b) {
  // Plain fields are compared before any expression is visited. The rank test at the end of this
  // condition is what allows the loop below to index both shapes with one counter.
  if (a.physical_span != b.physical_span || a.tmem_allocated_addr != b.tmem_allocated_addr ||
      a.tmem_lane_span != b.tmem_lane_span || a.tmem_column_span != b.tmem_column_span ||
      a.tmem_column_base != b.tmem_column_base || a.dtype != b.dtype || a.signature != b.signature ||
      a.axes != b.axes || a.explicit_strides != b.explicit_strides || a.element_bytes != b.element_bytes ||
      a.static_elem_offset != b.static_elem_offset || a.float4_odd_start != b.float4_odd_start ||
      a.shape.size() != b.shape.size()) {
    return false;
  }
  for (size_t i = 0; i < a.shape.size(); ++i) {
    Result<bool> equal = same_extent(a.shape[i], b.shape[i]);
    if (!equal.ok() || !equal.value()) return equal;
  }
  // The pairs hold pointers, so the optional expressions are not copied into the list.
  for (const auto& [x, y] : {std::pair{&a.runtime_elem_offset, &b.runtime_elem_offset},
                             std::pair{&a.runtime_m_base, &b.runtime_m_base},
                             std::pair{&a.tmem_allocated_addr_expr, &b.tmem_allocated_addr_expr}}) {
    Result<bool> equal = tile_tcgen05::same_optional_expr(*x, *y);
    if (!equal.ok() || !equal.value()) return equal;
  }
  return true;
}

// The one declared tensor-memory buffer laid out like `region`'s.
Result<tvm::vura::BufferVar> declared_tmem_carrier(Emitter& e, const TileRegion& region) {
  // The region's layout is inspected under the current bindings and then compared with the layouts
  // stored in the memory plan.
  Result<analyze::LayoutInfo> wanted = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!wanted.ok()) return std::move(wanted).failure();
  std::optional<tvm::vura::BufferVar> found;
  size_t candidates = 0;
  for (const auto& [buffer, code] : e.buffer_codes) {
    // Buffers without an entry in the plan are passed over. With no plan at all every buffer is
    // skipped, and the search ends in the failure below with zero candidates.
    if (e.memory_plan == nullptr || code.plan_index >= e.memory_plan->buffers.size()) continue;
    const analyze::BufferPlan& plan = e.memory_plan->buffers[code.plan_index];
    if (plan.space != analyze::MemorySpace::kTmem) continue;
    Result<bool> equal = same_layout(plan.layout, wanted.value());
    if (!equal.ok()) return std::move(equal).failure();
    if (!equal.value()) continue;
    // The search continues after a match in order to detect ambiguity. Two declared buffers with
    // the same layout give a count of 2 and are refused, since choosing one could name the wrong
    // allocation.
    ++candidates;
    found = buffer;
  }
  if (candidates != 1) {
    return Failure::unsupported("allocation-only TCGEN operand has no unique declared physical TMEM carrier");
  }
  // Exactly one candidate was counted, so the optional is known to be set.
  return *found;
}

}  // namespace tile_tcgen_transfer_detail

using tvm::ir::PrimExpr;

// Only the first operand's scope and the destination's scope decide. Tensor memory must be on
// exactly one side, and shared memory is accepted only as a source: shared to tmem qualifies, tmem
// to shared does not.
bool is_tcgen_transfer(const analyze::tile_forms::ParsedTileCall& call) {
  if (call.kind != analyze::tile_forms::TileOpKind::kCopyAsync || call.operands.empty()) return false;
  const analyze::tile_forms::TileRegion* source = std::get_if<analyze::tile_forms::TileRegion>(&call.operands.front());
  // The first operand may be something other than a region, in which case there is no scope to
  // examine.
  if (source == nullptr) return false;
  const std::string& from = source->scope;
  const std::string& to = call.destination.scope;
  return (from == "local" && to == "tmem") || (from == "shared" && to == "tmem") || (from == "tmem" && to == "local");
}

namespace tile_tcgen05 {

Result<bool> same_expr(const PrimExpr& a, const PrimExpr& b) { return analyze::structural_equal(a, b); }

// Two absent expressions count as equal, while one present and one absent count as different.
Result<bool> same_optional_expr(const std::optional<PrimExpr>& a, const std::optional<PrimExpr>& b) {
  if (a && b) return same_expr(*a, *b);
  return !a && !b;
}

std::string coordinate_operands(std::string_view lane, std::string_view column, std::string_view base) {
  return "(" + abi::register_value(lane) + ", " + abi::register_value(column) + ", " + abi::register_value(base) + ")";
}

std::string single_lane_mask(std::string_view lane) {
  return abi::call("LaneMask::single", {std::string(lane)}, {}, true, false);
}

// The first entry with the requested axis name wins. A missing axis is a failure, so a caller
// cannot go on with an empty coordinate.
Result<std::string> owner_value(const std::vector<std::pair<std::string, std::string>>& owners, std::string_view axis) {
  for (const auto& [name, value] : owners) {
    if (name == axis) return value;
  }
  return Failure::not_covered("TCGEN owner coordinate " + std::string(axis) + " is missing");
}

// Builds the Cartesian product of the axes as (lane, column) pairs, with the last axis varying
// fastest. A lane axis of extent 2 and stride 16 followed by a column axis of extent 2 and stride
// 4 gives (0,0), (0,4), (16,0), (16,4). No axes gives the single pair (0,0), an extent of zero
// gives an empty list, and overflow gives nullopt.
std::optional<std::vector<std::pair<int64_t, int64_t>>> replica_offsets(const std::vector<ReplicaAxis>& axes) {
  std::vector<std::pair<int64_t, int64_t>> offsets{{0, 0}};
  for (const ReplicaAxis& axis : axes) {
    std::vector<std::pair<int64_t, int64_t>> next;
    for (const auto& [lane, column] : offsets) {
      for (int64_t k = 0; k < axis.extent; ++k) {
        int64_t step = 0;
        // Each replica starts again from the unshifted pair, so k times the stride is added once
        // and does not accumulate over iterations.
        std::pair<int64_t, int64_t> sum{lane, column};
        // Refers into sum, so the checked addition below updates one coordinate in place and
        // leaves the other as it was.
        int64_t& target = axis.lane ? sum.first : sum.second;
        if (__builtin_mul_overflow(k, axis.stride, &step) || __builtin_add_overflow(target, step, &target)) {
          return std::nullopt;
        }
        next.push_back(sum);
      }
    }
    offsets = std::move(next);
  }
  return offsets;
}

}  // namespace tile_tcgen05

Result<int64_t> TcgenTransferEmitter::static_int(const PrimExpr& expr, std::string_view label) {
  return analyze::static_int(e.ctx.analyzer, expr, "TCGEN transfer " + std::string(label), "must be static");
}

// A minimum that cannot be resolved to a constant counts as nonzero. The failure is dropped on
// purpose of the test: the canonical checks then answer false and do not report an error.
bool TcgenTransferEmitter::is_static_zero(const PrimExpr& expr) {
  Result<int64_t> value = static_int(expr, "canonical region minimum");
  return value.ok() && value.value() == 0;
}

Result<TcgenTransferEmitter::Indices> TcgenTransferEmitter::indices(const TileRegion& region, const PrimExpr& linear,
                                                                    std::string_view row_mode) {
  namespace detail = tile_tcgen_transfer_detail;
  // Splits the linear element number into one coordinate per dimension of the region, still
  // relative to the region's start.
  Result<std::vector<PrimExpr>> coordinates = tile_common::linear_coordinates(linear, region.extents);
  if (!coordinates.ok()) return std::move(coordinates).failure();
  // Spreads 64 consecutive rows over the lower 16 lanes of each group of 32: lane = (row / 16) *
  // 32 + row % 16. Row 37 is in group 2, so its base is 64, its remainder 5 and its lane 69. Rows
  // 0 to 15 stay in place, 16 to 31 become 32 to 47, and 48 to 63 become 96 to 111.
  if (row_mode == "m64_d_low_slab") {
    if (coordinates.value().size() != 2 || region.extents[0] != 64) {
      return Failure::unsupported("TCGEN M64 D-layout row remap requires a rank-2, 64-row TMEM region");
    }
    const PrimExpr row = coordinates.value()[0];
    Result<PrimExpr> sixteen = detail::int64_of(16);
    if (!sixteen.ok()) return std::move(sixteen).failure();
    Result<PrimExpr> thirty_two = detail::int64_of(32);
    if (!thirty_two.ok()) return std::move(thirty_two).failure();
    Result<PrimExpr> group = detail::binary("_OpFloorDiv", row, sixteen.value());
    if (!group.ok()) return std::move(group).failure();
    Result<PrimExpr> base = detail::binary("_OpMul", group.value(), thirty_two.value());
    if (!base.ok()) return std::move(base).failure();
    Result<PrimExpr> within = detail::binary("_OpFloorMod", row, sixteen.value());
    if (!within.ok()) return std::move(within).failure();
    Result<PrimExpr> lane = detail::binary("_OpAdd", base.value(), within.value());
    if (!lane.ok()) return std::move(lane).failure();
    // Only the row is replaced; the column coordinate keeps its value.
    coordinates.value()[0] = std::move(lane).value();
  } else if (row_mode != "direct") {
    // An unrecognised mode is refused and not treated as direct, because a wrong row mapping would
    // address other lanes.
    return Failure::unsupported("unknown normalized TCGEN TMEM row mode " + frontend::quoted(row_mode));
  }
  // The region minimums are applied after the remap, so the remapped lane is counted from the
  // region's start. Applying them earlier would change which group of 16 a row falls into.
  return detail::offsets_at(region, coordinates.value());
}

// The marker is static exactly when the inspected layout carries a tmem_allocated_addr.
// is_canonical_f32_m64_ld tests the end of this text, so renaming a variant here affects that
// check too.
Result<std::string> TcgenTransferEmitter::access_marker(const TileRegion& region) {
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  return std::string(layout.value().tmem_allocated_addr ? "v2::tcgen05::variant::StaticTmem"
                                                        : "v2::tcgen05::variant::DynamicTmem");
}

// Recognises one exact load from tensor memory to registers. Mismatches return false, while
// failures to inspect a layout are passed on as failures. The inexpensive tests on the region and
// mode come before the layout inspections.
Result<bool> TcgenTransferEmitter::is_canonical_f32_m64_ld(const TileRegion& source, const TileRegion& destination,
                                                           std::string_view row_mode, std::string_view shape,
                                                           int64_t repeat) {
  namespace detail = tile_tcgen_transfer_detail;
  if (repeat != 1 && repeat != 8) return false;
  // Eight float columns belong to each repeat: repeat 1 needs a 64 by 8 region and repeat 8 needs
  // 64 by 64. Comparing whole extent vectors also fixes the rank at two.
  const std::vector<int64_t> expected{64, repeat == 1 ? 8 : 64};
  if (source.scope != "tmem" || destination.scope != "local") return false;
  if (source.dtype != "float32" || destination.dtype != "float32") return false;
  if (source.extents != expected || destination.extents != expected) return false;
  if (row_mode != "direct" || shape != "16x256b") return false;
  if (source.mins.size() != 2 || destination.mins.size() != 2) return false;
  // Only the source row has to start at zero; its column minimum is left unconstrained. The
  // destination must start at zero in both dimensions.
  if (!is_static_zero(source.mins[0])) return false;
  for (const PrimExpr& min : destination.mins) {
    if (!is_static_zero(min)) return false;
  }
  Result<analyze::LayoutInfo> from = e.ctx.inspect_layout(source.buffer, e.layout_bindings);
  if (!from.ok()) return std::move(from).failure();
  if (from.value().signature != detail::kM64Sources[0] && from.value().signature != detail::kM64Sources[1]) {
    return false;
  }
  Result<analyze::LayoutInfo> to = e.ctx.inspect_layout(destination.buffer, e.layout_bindings);
  if (!to.ok()) return std::move(to).failure();
  // The destination signature depends on the repeat count, so a layout meant for repeat 8 is
  // rejected when repeat is 1.
  if (to.value().signature != (repeat == 1 ? detail::kM64DestinationOne : detail::kM64DestinationEight)) return false;
  Result<std::string> marker = access_marker(source);
  if (!marker.ok()) return std::move(marker).failure();
  // A source without a static tensor-memory address is not canonical, even when everything else
  // matches.
  return marker.value().ends_with("::StaticTmem");
}

// Filters on scope, shape and width first and leaves the symbolic proof for last. The parameters
// are named by side and not by direction: registers must be the local region and tmem the
// tensor-memory region, whichever way the data moves.
Result<bool> TcgenTransferEmitter::is_canonical_32x32b_mapping(const TileRegion& registers, const TileRegion& tmem,
                                                               std::string_view row_mode, std::string_view shape,
                                                               int64_t repeat) {
  if (registers.scope != "local" || tmem.scope != "tmem") return false;
  // Equal extents together with a register rank of two mean that both regions are two-dimensional,
  // as the row and column proof needs.
  if (registers.dtype != tmem.dtype || registers.extents != tmem.extents || registers.extents.size() != 2) return false;
  if (row_mode != "direct" || registers.extents[0] != 128 || shape != "32x32b") return false;
  if (repeat < 1) return false;
  for (const PrimExpr& min : registers.mins) {
    if (!is_static_zero(min)) return false;
  }
  // The first row must be lane zero, because the proof checks only differences from the region
  // start and would not notice a shifted lane. The column start stays free. The emptiness test has
  // to precede the index.
  if (tmem.mins.empty() || !is_static_zero(tmem.mins[0])) return false;
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(registers.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  // Both values end up as bytes per row. Repeat 8 gives 8 * 4 = 32, which matches 8 columns of
  // 4-byte elements or 16 columns of 2-byte elements. An overflow in either product counts as a
  // mismatch.
  int64_t words = 0, bytes = 0;
  if (__builtin_mul_overflow(repeat, int64_t{4}, &words) ||
      __builtin_mul_overflow(registers.extents[1], layout.value().element_bytes, &bytes) || words != bytes) {
    return false;
  }
  Result<bool> proven = tile_tcgen_transfer_detail::prove_32x32b(*this, registers, tmem);
  if (proven.ok()) return proven;
  // An unprovable mapping (the proof refused, or the host failed on it) is
  // simply not the canonical one.
  if (proven.failure().get_if<Failure::Unsupported>() || proven.failure().get_if<Failure::Host>()) return false;
  // Failures of any other kind still reach the caller.
  return proven;
}

// Emits a let binding for a view of the whole allocation and returns the name of that binding. The
// region's minimums and extents are not applied, so element positions have to be supplied
// separately.
Result<std::string> TcgenTransferEmitter::allocation_only_view(const TileRegion& region, std::string_view prefix) {
  std::string_view space;
  if (region.scope == "tmem") {
    space = "v2::Tmem";
  } else if (region.scope == "local") {
    space = "v2::Register";
  } else {
    // Only tensor memory and registers have such a view here; a shared region ends in this error.
    return Failure::host("ValueError", "TCGEN allocation-only operand in " + region.scope + " space");
  }
  const std::string view = e.control_name(prefix);
  if (e.memory_plan == nullptr) return Failure::not_covered("memory plan is not built");
  tvm::vura::BufferVar carrier = region.buffer;
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(region.buffer);
  if (plan.ok()) {
    // The plan may resolve a buffer to a different one that holds the storage, so the name and
    // reference below are taken from the plan's buffer.
    carrier = plan.value()->buffer;
  } else if (plan.failure().get_if<Failure::Unsupported>() && region.scope == "tmem") {
    // A tensor-memory buffer that the plan cannot resolve may still stand for a declared
    // allocation, which is looked up by layout. Registers have no such fallback and return the
    // original failure.
    Result<tvm::vura::BufferVar> declared = tile_tcgen_transfer_detail::declared_tmem_carrier(e, region);
    if (!declared.ok()) return std::move(declared).failure();
    carrier = std::move(declared).value();
  } else {
    return std::move(plan).failure();
  }
  // Storage reference and label both come from the carrier, so they describe the same allocation
  // even when the region named another buffer.
  Result<std::string> storage = buffer_ref(e, carrier);
  if (!storage.ok()) return std::move(storage).failure();
  Result<std::string> label = logical_buffer_name(e, carrier);
  if (!label.ok()) return std::move(label).failure();
  e.emit_line("let " + view + " = " +
              abi::call("MappedView::<" + std::string(space) + ">::allocation_only",
                        {abi::named_buffer(space, storage.value(), label.value())}, {}, false, false) +
              ";");
  return view;
}

// Builds a bounds-checked reference to a shared or register element. It first emits a statement
// that computes the byte offset, so the returned text is usable only after that line and within
// its scope.
Result<std::string> TcgenTransferEmitter::regular_ref(const TileRegion& region, const Indices& indices,
                                                      std::string_view lane, std::string_view cta,
                                                      std::optional<NestedLoadSite> site) {
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  Result<RustValue> index = physical_index_at_lane(e, region.buffer, tile::as_exprs(indices), lane, site, false);
  if (!index.ok()) return std::move(index).failure();
  const std::string offset = e.control_name("tcgen_regular_byte_offset");
  // Converts the element index to bytes in i128 with a checked multiply: index 5 with 4-byte
  // elements gives 20. The emitted code uses the ? operator, so it must stand in a function whose
  // error type accepts EngineError.
  e.emit_line("let " + offset + " = i128::from(" + index.value().code + ").checked_mul(" +
              std::to_string(layout.value().element_bytes) +
              "_i128).ok_or_else(|| EngineError::message(\"TCGEN byte offset overflow\"))?;");
  // Every scope other than shared is emitted as a register, so tensor-memory regions belong in
  // tmem_ref instead.
  return abi::element_ref(region.scope == "shared" ? "v2::Shared" : "v2::Register", "in_bounds",
                          {offset, std::string(cta)});
}

// The two offsets shift the resolved coordinates by constants, which lets one set of indices serve
// several replicas, for instance with pairs from replica_offsets.
Result<std::string> TcgenTransferEmitter::tmem_ref(const TileRegion& region, const Indices& indices,
                                                   std::string_view lane, std::string_view cta, int64_t lane_offset,
                                                   int64_t column_offset, std::optional<NestedLoadSite> site) {
  Result<TmemCoordinates> at =
      tmem_coordinates_at_lane(e, region.buffer, tile::as_exprs(indices), lane, std::nullopt, std::move(site));
  if (!at.ok()) return std::move(at).failure();
  // Lane and column each receive their own offset, while the base is passed through unchanged. A
  // zero offset is still written out as + 0_i64.
  return abi::element_ref("v2::Tmem", "in_bounds_tmem",
                          {at.value().lane.code + " + " + std::to_string(lane_offset) + "_i64",
                           at.value().column.code + " + " + std::to_string(column_offset) + "_i64",
                           at.value().base.code, std::string(cta)});
}

}  // namespace frontend::emit
