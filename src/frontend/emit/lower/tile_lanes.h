// Values of IR expressions as one lane of the warp sees them, for the tile
// emitters: an expression, a buffer load, a physical element index, an
// ownership predicate and tensor-memory coordinates at a lane given as a
// piece of generated code (pasted, never evaluated); and the installer of
// the nested load site that routes the loads met inside an expression.
// Every operation leaves the emitter's site and selected lane as it found
// them, on failure too, so sites nest.
#ifndef TALVEX_FRONTEND_EMIT_LOWER_TILE_LANES_H_
#define TALVEX_FRONTEND_EMIT_LOWER_TILE_LANES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// Runs `body` with `site` as the emitter's nested load site and puts the
// previous one back, whatever the body left there.
template <class F>
auto with_load_site(Emitter& e, NestedLoadSite site, F&& body) -> decltype(body(e)) {
  std::optional<NestedLoadSite> saved = std::exchange(e.nested_load_site, std::move(site));
  auto result = body(e);
  e.nested_load_site = std::move(saved);
  return result;
}

// A site of each kind.
NestedLoadSite own_site();
NestedLoadSite source_site(std::optional<uint64_t> op_id);
NestedLoadSite lane_site(std::string_view lane);
NestedLoadSite lane_source_site(std::string_view lane, std::optional<uint64_t> op_id);
NestedLoadSite rejected_site(std::string_view message);

// Whether `expr` can be lowered for one selected lane: scalar, lane-wise
// operations only, calls from a fixed list that exchange no values between
// lanes. NotCovered "TensorLoad source is not a typed buffer" for a load
// of something that is not a buffer.
Result<bool> can_select_lane(Emitter& e, const tvm::ir::Expr& expr);
// The call names `can_select_lane` admits, sorted.
extern const std::array<std::string_view, 66> kLaneSelectableCalls;

// The value of `expr` at `lane`, lane-uniform. A selectable expression is
// lowered for the lane alone under `site` (a lane site when none is
// given); any other is lowered for the whole warp under `site` (an
// expression site when none is given) and indexed at the lane.
Result<RustValue> expression_at_lane(Emitter& e, const tvm::ir::Expr& expr, std::string_view lane,
                                     std::optional<NestedLoadSite> site);
// The load of `buffer` at `indices` performed by `lane` alone, under the
// active lanes narrowed to it (and to `extra_mask`); the value at the lane.
// The indices are lowered for the whole warp. The site is the node's op id
// (a fresh one with bit 63 inverted when it has none) or `source_op_id`.
Result<RustValue> emit_buffer_load_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                           std::span<const tvm::ir::Expr> indices, std::string_view lane,
                                           std::optional<std::string_view> extra_mask,
                                           std::optional<std::string> active_mask,
                                           std::optional<tvm_ffi::ObjectRef> source_node,
                                           std::optional<uint64_t> source_op_id);
// The physical element index of the access at `lane`, an "i64"; with
// `non_negative` floor division and modulo are written as plain ones.
Result<RustValue> physical_index_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices, std::string_view lane,
                                         std::optional<NestedLoadSite> site, bool non_negative);
// A generated boolean: whether `lane` owns the accessed element ("true"
// for a layout without owner axes).
Result<std::string> physical_access_predicate_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                                      std::span<const tvm::ir::Expr> indices,
                                                      std::string_view lane, std::optional<NestedLoadSite> site);

// Tensor-memory lane, column and allocation base of one access, each "i64".
struct TmemCoordinates {
  RustValue lane;
  RustValue column;
  RustValue base;
};
// The coordinates at `lane`; loads inside them go through `site`, by
// default a lane site attributed to `source_op_id`.
Result<TmemCoordinates> tmem_coordinates_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                                 std::span<const tvm::ir::Expr> indices, std::string_view lane,
                                                 std::optional<uint64_t> source_op_id,
                                                 std::optional<NestedLoadSite> site);
// A tile-call operand as a lane-uniform "i64" text: "<n>_i64" for an
// integer, a checked-uniform variable for an expression.
Result<std::string> uniform_i64_operand(Emitter& e, tvm_ffi::AnyView value, std::string_view label);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_LOWER_TILE_LANES_H_
