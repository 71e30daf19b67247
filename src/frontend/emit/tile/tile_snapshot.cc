// Operand snapshots: when the distributed register operands of a tile
// operation disagree, every operand element is fetched from wherever it
// lives (the registers of its one owner thread, memory, or a scalar
// expression), made the same on every lane and kept in a per-operand
// vector, which the operation then reads instead of its operands. Also the
// plain whole-tile copy and the snapshots of its region minima.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::tile {
namespace {

using analyze::tile_forms::TileScalar;

// Describes a format that registers hold as raw bits: the type to read them as, and the function
// that turns the bits into a number. The type of the final value is not kept here, as remote_read
// takes it from rust_scalar_by_dtype.
struct RegisterCarrier {
  std::string_view dtype;
  std::string_view carrier;
  std::string_view converter;
};
// A dtype without a row is read directly as its own Rust scalar, with no conversion. A new format
// that registers hold as bits needs a row here, or remote_read would take its scalar type for the
// register type.
constexpr RegisterCarrier kRegisterCarriers[] = {
    {"bfloat16", "u16", "bf16_bits_to_f32"},
    {"float16", "u16", "fp16_bits_to_f32"},
    {"float8_e4m3fn", "u8", "float8_e4m3fn_bits_to_f32"},
    {"float8_e8m0fnu", "u8", "float8_e8m0fnu_bits_to_f32"},
};

const std::string& operand_dtype(const TileOperand& operand) {
  if (const TileRegion* region = std::get_if<TileRegion>(&operand)) return region->dtype;
  return std::get<TileScalar>(operand).dtype;
}

// The value is widened to one entry per lane even if the expression is uniform, because the
// snapshot vectors hold whole warp values.
Result<RustValue> scalar_operand_value(Emitter& e, const TileScalar& scalar) {
  Result<std::optional<tvm_ffi::ObjectRef>> node = scalar_node(scalar);
  if (!node.ok()) return std::move(node).failure();
  if (!node.value()) return Failure::host("ValueError", "tile scalar operand is not an IR node");
  Result<RustValue> value = e.emit_expr(tvm::ir::Expr::unchecked(*node.value()));
  if (!value.ok()) return value;
  return e.as_warp_value(std::move(value).value());
}

// "let <name> = usize::try_from(<value>).map_err(...)?;" for an owner
// coordinate.
void emit_owner_index(Emitter& e, const std::string& name, const std::string& value, std::string_view negative) {
  // The conversion to usize fails for negative numbers, so a negative coordinate stops the
  // generated program with this message when it runs. The message is pasted between quotes without
  // escaping, so it must not contain quotes or backslashes.
  e.emit_line("let " + name + " = usize::try_from(" + value + ").map_err(|_| EngineError::message(\"" +
              std::string(negative) + "\"))?;");
}

// The condition describes the bad case: the generated code returns the error when it holds. These
// bounds are tested at run time because the coordinates are expressions whose values are not known
// during lowering.
void emit_bound_check(Emitter& e, const std::string& condition, std::string_view message) {
  e.emit_line("if " + condition + " {");
  e.emit_line("    return Err(EngineError::message(\"" + std::string(message) + "\"));");
  e.emit_line("}");
}

// Both members are Rust expressions in text form. The warp is numbered within the cta and the lane
// within its warp, which is how remote_read hands them to the register read.
struct OwnerLocation {
  std::string warp;
  std::string lane;
};

// The warp and lane that hold an element, from its owner coordinates.
Result<OwnerLocation> owner_location(Emitter& e, const std::string& scope, const std::vector<std::string>& axes,
                                     const std::vector<std::pair<std::string, std::string>>& coordinates) {
  // An axis that is not present yields an empty string. The branches below ask only for axes they
  // have matched, or that remote_read has already admitted, so the empty text does not reach the
  // output.
  auto coordinate = [&](std::string_view axis) {
    for (const auto& [name, value] : coordinates) {
      if (name == axis) return value;
    }
    return std::string();
  };
  const std::string k = std::to_string(e.warps_per_warpgroup);
  // This is the first warp of the running warp's own warpgroup. With 4 warps to a group, warp 6
  // gives (6 / 4) * 4 = 4, and the owner's position inside the group is added to it.
  const std::string base = "(ctx.warp_id_in_cta() / " + k + "_usize) * " + k + "_usize";
  // A lane number alone does not say which warp is meant. Inside warp scope the answer is the
  // running warp itself; in a wider scope several warps would match, so the case is refused.
  if (axes == std::vector<std::string>{"laneid"}) {
    if (scope != "warp") {
      return Failure::unsupported(
          "A laneid-only layout is replicated across warps and cannot be remapped as a unique warpgroup owner");
    }
    const std::string lane = e.control_name("tile_owner_lane");
    emit_owner_index(e, lane, coordinate("laneid"), "negative tile owner lane");
    emit_bound_check(e, lane + " >= WARP_SIZE", "tile owner lane is outside the warp");
    return OwnerLocation{"ctx.warp_id_in_cta()", lane};
  }
  if (scope != "warpgroup") {
    return Failure::unsupported("Cross-warp canonical owner transport currently requires warpgroup exec scope");
  }
  // One number covers the whole warpgroup and is split into warp and lane. With 4 warps the bound
  // is 128, and thread 70 becomes warp base + 70 / 32 = base + 2 and lane 70 % 32 = 6.
  if (axes == std::vector<std::string>{"tid_in_wg"}) {
    const std::string thread = e.control_name("tile_owner_thread");
    emit_owner_index(e, thread, coordinate("tid_in_wg"), "negative tile owner thread");
    emit_bound_check(e, thread + " >= " + std::to_string(32 * e.warps_per_warpgroup) + "_usize",
                     "tile owner thread is outside the warpgroup");
    return OwnerLocation{base + " + " + thread + " / WARP_SIZE", thread + " % WARP_SIZE"};
  }
  // What remains is the pair of warp and lane axes, since remote_read lets no other combination
  // through. An axis set added there needs its own branch before this point.
  const std::string warp = e.control_name("tile_owner_warp");
  const std::string lane = e.control_name("tile_owner_lane");
  emit_owner_index(e, warp, coordinate("wid_in_wg"), "negative tile owner warp");
  emit_owner_index(e, lane, coordinate("laneid"), "negative tile owner lane");
  // Warp and lane are tested separately, because a lane of 32 or more would otherwise pass as long
  // as the warp was in range.
  emit_bound_check(e, warp + " >= " + k + "_usize || " + lane + " >= WARP_SIZE",
                   "tile owner coordinate is outside the warpgroup");
  return OwnerLocation{base + " + " + warp, lane};
}

// The element of a distributed operand read from its owner's registers,
// the same on every lane.
Result<RustValue> remote_read(Emitter& e, const ParsedTileCall& call, const TileRegion& region, const Indices& indices,
                              const std::string& mask) {
  // The steps go from the logical indices to the owner axes, from there to a warp and lane, and
  // then to one emitted register read whose value is spread over all lanes. The mask decides
  // whether the read happens at all.
  const std::vector<tvm::ir::Expr> exprs = as_exprs(indices);
  Result<analyze::AxisCoordinates> owners = physical_owner_coordinates(e, region.buffer, exprs);
  if (!owners.ok()) return std::move(owners).failure();
  std::vector<std::string> axes;
  for (const auto& [axis, value] : owners.value()) axes.push_back(axis);
  std::vector<std::string> sorted = analyze::sorted_unique(axes);
  // These three sets each single out one thread in a scope that owner_location accepts. The
  // comparison uses the sorted list, so the order in which the layout reports its axes does not
  // matter; the lists written here must stay in alphabetical order.
  const bool admitted = sorted == std::vector<std::string>{"laneid"} ||
                        sorted == std::vector<std::string>{"tid_in_wg"} ||
                        sorted == std::vector<std::string>{"laneid", "wid_in_wg"};
  if (!admitted) {
    return Failure::unsupported(
        "Canonical owner transport requires exactly one physical owner thread; got owner axes " +
        py_str_sorted_list(axes) + " for " + analyze::buffer_name(region.buffer));
  }
  std::vector<std::pair<std::string, std::string>> coordinates;
  for (const auto& [axis, value] : owners.value()) {
    Result<RustValue> lowered = e.emit_expr(value);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> index = e.as_i64(std::move(lowered).value());
    if (!index.ok()) return std::move(index).failure();
    // The read takes one warp and one lane for the entire warp. If a coordinate differed between
    // lanes, each lane would need another owner, which a single read cannot serve.
    if (index.value().varying) {
      return Failure::unsupported("Canonical owner transport requires lane-uniform logical region coordinates");
    }
    coordinates.emplace_back(axis, index.value().code);
  }
  Result<OwnerLocation> location = owner_location(e, call.exec_scope, sorted, coordinates);
  if (!location.ok()) return std::move(location).failure();
  // The index is lowered for lane 0 because the register read takes one index for the whole warp,
  // not one for each lane.
  Result<RustValue> physical = physical_index_at_lane(e, region.buffer, exprs, "0_usize", std::nullopt, false);
  if (!physical.ok()) return std::move(physical).failure();
  std::optional<std::string_view> scalar = rust_scalar_by_dtype(region.dtype);
  if (!scalar) return Failure::unsupported("Canonical owner transport is not implemented for " + region.dtype);
  // Without a table row the register type equals the value type. For bfloat16 the row replaces the
  // register type with u16 and adds a converter, while the scalar found above stays the type of
  // the result.
  std::string carrier(*scalar);
  std::string_view converter;
  for (const RegisterCarrier& row : kRegisterCarriers) {
    if (row.dtype == region.dtype) {
      carrier = row.carrier;
      converter = row.converter;
    }
  }
  // The zero is written in the result type and not in the register type, because both arms of the
  // generated if expression must have the same type.
  Result<std::string> zero = zero_literal_by_rust_type(*scalar);
  if (!zero.ok()) return std::move(zero).failure();
  const std::string value = e.control_name("tile_owner_value");
  Result<std::string> buffer = buffer_ref(e, region.buffer);
  if (!buffer.ok()) return std::move(buffer).failure();
  // The mask covers the lanes that need the destination element. When it is empty, this warp has
  // nothing to write, so it skips the remote read and uses zero as a filler that keeps the binding
  // defined.
  e.emit_line("let " + value + " = if " + mask + ".is_empty() { " + zero.value() + " } else {");
  ++e.indent;
  const std::string read_name = e.control_name("tile_owner_value");
  std::string read = "read_frontend_register_element_at_thread::<" + carrier + ">(&physical, v2_context(ctx), &" +
                     buffer.value() + ", " + location.value().warp + ", " + physical.value().code + ", " +
                     location.value().lane + ")?";
  // The conversion wraps the finished read, including its question mark, so a failed read returns
  // its error before any bits are converted.
  if (!converter.empty()) read = std::string(converter) + "(" + read + ")";
  e.emit_line("let " + read_name + " = " + read + ";");
  e.emit_line(read_name);
  --e.indent;
  e.emit_line("};");
  // The single value is copied to every lane, which gives it the same shape as the values that
  // come from memory or from scalar expressions.
  const std::string splat = e.control_name("tile_owner_values");
  e.emit_line("let " + splat + " = WarpValue::splat(" + value + ");");
  return RustValue::named(splat, std::string(*scalar), true);
}

// Handles one destination element: it finds the value of each operand for that element and appends
// it to the operand's vector. Each successful pass pushes exactly once to every vector, so
// position n of a vector belongs to linear element n. Skipping a push in some case would shift all
// later elements.
Done snapshot_element(Emitter& e, const ParsedTileCall& call, const std::vector<OperandSnapshot>& snapshots,
                      const tvm::ir::Var& linear, uint64_t op_id) {
  Result<Indices> indices = tile_region_indices(e, call.destination, linear);
  if (!indices.ok()) return std::move(indices).failure();
  const std::vector<tvm::ir::Expr> exprs = as_exprs(indices.value());
  // The mask is derived from the destination, not from the operand being read. It selects the
  // lanes that will carry the result, and these are the ones that need the operand values.
  Result<std::string> mask = physical_access_mask(e, call.destination.buffer, exprs, "ctx.active_mask()");
  if (!mask.ok()) return std::move(mask).failure();
  for (size_t i = 0; i < call.operands.size(); ++i) {
    // The failure is only a starting value, since both branches below replace it before it is
    // tested.
    Result<RustValue> value = Failure::not_covered("unreached");
    if (const auto* scalar = std::get_if<TileScalar>(&call.operands[i])) {
      value = scalar_operand_value(e, *scalar);
    } else {
      const TileRegion& region = std::get<TileRegion>(call.operands[i]);
      // The linear number counts destination elements, so an operand with fewer axes or with axes
      // of extent 1 has to be broadcast. The same operand element may then be fetched for several
      // destination elements.
      Result<Indices> at = tile_broadcast_region_indices(e, call.destination.extents, region, linear);
      if (!at.ok()) return std::move(at).failure();
      Result<std::vector<std::string>> owners = tile_distributed_owner_axes(e, region);
      if (!owners.ok()) return std::move(owners).failure();
      // With no owner axes the element can be loaded by address under the mask. Otherwise it sits
      // in the registers of one particular thread and has to be fetched from there.
      if (owners.value().empty()) {
        value = tile_region_load(e, region.buffer, at.value(), mask.value(), false, op_id);
        if (value.ok()) value = e.as_warp_value(std::move(value).value());
      } else {
        value = remote_read(e, call, region, at.value(), mask.value());
      }
    }
    if (!value.ok()) return std::move(value).failure();
    // The vector was declared with a fixed element type before the loop. A value of another type
    // would make the generated push fail to compile, so the mismatch is reported here.
    if (value.value().rust_type != snapshots[i].rust_type) {
      return Failure::unsupported("Canonical owner transport operand changed Rust scalar type");
    }
    e.emit_line(snapshots[i].name + ".push(" + value.value().code + ");");
  }
  return done();
}

// "tile_copy_<role>_min_" + k.
std::string min_prefix(std::string_view role, size_t k) {
  return "tile_copy_" + std::string(role) + "_min_" + std::to_string(k);
}

}  // namespace

// The work has two phases: first one vector is declared for each operand, then a single loop over
// the destination elements fills them all. The vectors are declared outside the loop so that later
// code can still read them. The returned list keeps operand order, scalars included, so entry i
// belongs to operand i.
Result<std::vector<OperandSnapshot>> tile_snapshot_transported_operands(Emitter& e, const ParsedTileCall& call) {
  const int64_t count = element_count(call.destination.extents);
  std::vector<OperandSnapshot> snapshots;
  for (size_t i = 0; i < call.operands.size(); ++i) {
    const std::string& dtype = operand_dtype(call.operands[i]);
    std::optional<std::string_view> scalar = rust_scalar_by_dtype(dtype);
    if (!scalar) return Failure::unsupported("Canonical owner transport is not implemented for " + dtype);
    // The operand number is part of the requested name, and the Rust type is stored beside it so
    // that snapshot_element can check each value against the declaration.
    OperandSnapshot snapshot{e.control_name("tile_operand_" + std::to_string(i) + "_snapshot"), std::string(*scalar)};
    e.emit_line("let mut " + snapshot.name + ": Vec<WarpValue<" + snapshot.rust_type + ">> = Vec::with_capacity(" +
                std::to_string(count) + "_usize);");
    snapshots.push_back(std::move(snapshot));
  }
  // A surrounding operation's id is reused when there is one, and otherwise a synthetic site is
  // taken. This happens once, before the loop, so that the memory loads of all elements and
  // operands share the same id.
  const uint64_t op_id = e.nested_load_site && e.nested_load_site->op_id
                             ? static_cast<uint64_t>(*e.nested_load_site->op_id)
                             : e.synthetic_site();
  Done loop = tile_linear_loop(e, "tile_transport_element", count, [&](Emitter& inner, const tvm::ir::Var& linear) {
    return snapshot_element(inner, call, snapshots, linear, op_id);
  });
  if (!loop.ok()) return std::move(loop).failure();
  return snapshots;
}

// Walks the destination in the same linear order as the snapshot loop, so the body can use the
// linear variable as the position in each snapshot vector. Run after
// tile_snapshot_transported_operands, it starts once every operand element has been read, so a
// store made by the body cannot change an operand before it is fetched.
Done tile_transport_restore_loop(Emitter& e, const TileRegion& destination, const RestoreBody& body) {
  return tile_linear_loop(e, "tile_transport_restore", element_count(destination.extents),
                          [&](Emitter& inner, const tvm::ir::Var& linear) -> Done {
                            Result<Indices> indices = tile_region_indices(inner, destination, linear);
                            if (!indices.ok()) return std::move(indices).failure();
                            const std::vector<tvm::ir::Expr> exprs = as_exprs(indices.value());
                            // This mask is built just as in snapshot_element, from the destination
                            // indices and the active lanes. The lanes that store are thereby the
                            // ones for which the values were fetched.
                            Result<std::string> mask =
                                physical_access_mask(inner, destination.buffer, exprs, "ctx.active_mask()");
                            if (!mask.ok()) return std::move(mask).failure();
                            return body(inner, linear, indices.value(), mask.value());
                          });
}

// Each minimum that is not constant is evaluated once into a named variable, and the returned
// region refers to that name. Later uses of the region then repeat neither the expression nor the
// loads inside it. The new bindings stay in the current scope, so the caller has to restore it
// when the region is no longer needed.
Result<TileRegion> tile_snapshot_copy_region_mins(Emitter& e, const TileRegion& region, std::string_view role,
                                                  uint64_t site) {
  TileRegion out = region;
  for (size_t k = 0; k < region.mins.size(); ++k) {
    const tvm::ir::PrimExpr& min = region.mins[k];
    Result<std::string> dtype = analyze::dtype_of(min);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (!tables::is_integer_dtype(dtype.value())) {
      return Failure::unsupported("Tx.copy " + std::string(role) + " minimum " + std::to_string(k) +
                                  " must be integer, got " + frontend::quoted(dtype.value()));
    }
    // A constant has nothing to evaluate and stays in place. Its dtype has already been checked
    // above, so a constant that is not an integer is still refused.
    if (analyze::kind(min) == "IntImm") continue;
    // Loads nested inside the minimum are lowered under the site of the copy, so they are
    // attributed to this tile call.
    const NestedLoadSite copy_site{NestedLoadSite::Kind::kTileCall, static_cast<int64_t>(site), ""};
    Result<RustValue> value = with_load_site(e, copy_site, [&](Emitter& inner) { return inner.emit_expr(min); });
    if (!value.ok()) return std::move(value).failure();
    const std::string name = e.control_name(min_prefix(role, k));
    // The clone gives the new variable its own value. If the expression is just the name of
    // another variable, a plain let could move that one and leave it unusable for later code.
    e.emit_line("let " + name + " = (" + value.value().code + ").clone();");
    Result<tvm::ir::Var> var = tile_common::tir_var(name, dtype.value());
    if (!var.ok()) return std::move(var).failure();
    // The binding keeps the type and the varying flag of the evaluated value, so expressions that
    // use the variable are lowered as the original minimum would be.
    e.bind(var.value(), RustValue::named(name, value.value().rust_type, value.value().varying));
    out.mins[k] = tvm::ir::PrimExpr::unchecked(var.value());
  }
  return out;
}

// The copy is one awaited engine call that receives a view of each side, with no loop over
// elements. Shape, element type, memory spaces, scope and fill are all encoded in the marker type,
// so a combination without a marker is refused during lowering.
Done tile_emit_whole_tile_copy(Emitter& e, const ParsedTileCall& call, const TileRegion& source, bool zero_fill,
                               uint64_t site) {
  const TileRegion& destination = call.destination;
  if (source.dtype != destination.dtype) {
    return Failure::unsupported("Tx.copy requires equal source/destination dtypes; use Tx.cast for conversion");
  }
  // The scope is saved here and restored after the lambda, on success as well as on failure. This
  // removes the bindings that the minima snapshots add on the way.
  ScopeSnapshot scope = e.scope_snapshot();
  Done copied = [&]() -> Done {
    // The source minima are emitted before the destination minima, and both before the views that
    // refer to their names.
    Result<TileRegion> from = tile_snapshot_copy_region_mins(e, source, "source", site);
    if (!from.ok()) return std::move(from).failure();
    Result<TileRegion> to = tile_snapshot_copy_region_mins(e, destination, "destination", site);
    if (!to.ok()) return std::move(to).failure();
    const std::vector<int64_t> shape = to.value().logical_shape();
    // Logical shapes are compared and not the raw extents. From here on the one shape stands for
    // both sides, in the marker and in both views.
    if (from.value().logical_shape() != shape) {
      return Failure::unsupported("synchronous tile copy requires equal source/destination logical shapes");
    }
    Result<std::string> shape_marker = AsyncCopyEmitter::shape_variant(shape);
    if (!shape_marker.ok()) return std::move(shape_marker).failure();
    // The dtypes were found equal at the top, so the marker of the source element type describes
    // the destination as well.
    Result<std::string> element = AsyncCopyEmitter::element_variant(source.dtype, std::nullopt);
    if (!element.ok()) return std::move(element).failure();
    Result<std::string> source_space = mapped_copy_space(source.scope);
    if (!source_space.ok()) return std::move(source_space).failure();
    Result<std::string> destination_space = mapped_copy_space(destination.scope);
    if (!destination_space.ok()) return std::move(destination_space).failure();

    // This emitter is borrowed for building the two views; the copy itself is the synchronous call
    // emitted below. It shares the site number with that call.
    AsyncCopyEmitter views{{}, e, site};
    Result<std::string> source_view = views.mapped_view(from.value(), "source", shape, "None", {});
    if (!source_view.ok()) return std::move(source_view).failure();
    Result<std::string> destination_view = views.mapped_view(to.value(), "destination", shape, "None", {});
    if (!destination_view.ok()) return std::move(destination_view).failure();

    std::optional<std::string_view> scope_marker = tile_common::v2_tile_scope(call.exec_scope);
    if (!scope_marker) {
      return Failure::unsupported("Tx.copy has no v2 scope specialization for " + frontend::quoted(call.exec_scope));
    }
    // The flag is true when exactly one side is local. A copy from global to local therefore gets
    // NoSnapshotSync, while global to shared, or local to local, gets SnapshotSync.
    const bool one_local = (source.scope == "local") != (destination.scope == "local");
    const std::string marker = "v2::tile::variant::Copy<" + shape_marker.value() + ", " + element.value() + ", " +
                               source_space.value() + ", " + destination_space.value() + ", " +
                               std::string(*scope_marker) + ", " +
                               (one_local ? "v2::tile::variant::NoSnapshotSync" : "v2::tile::variant::SnapshotSync") +
                               ", " + (zero_fill ? "v2::tile::variant::ZeroFill" : "v2::tile::variant::NoFill") + ">";
    // The call is emitted as a suspend line because it is awaited. The views are passed by
    // reference, source first and destination second, which matches the order of the two spaces in
    // the marker.
    e.emit_suspend_line(tile_stateful(e, "tile::copy", site,
                                      {"&" + source_view.value(), "&" + destination_view.value()}, marker,
                                      std::nullopt, true) +
                        ";");
    return done();
  }();
  e.restore_scope(std::move(scope));
  return copied;
}

}  // namespace frontend::emit::tile
