// Tile reductions (sum, max, min) of a source region over some of its axes
// into a destination region: by default one accumulator per destination
// element filled by a loop over the reduced elements; a warp collective
// over registers reads each reduced element from the one lane that holds
// it; the packed "3input_maxmin" form folds one axis into four f32 partial
// results with three-input engine operations.
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "frontend/quote.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::tile {
namespace {

using analyze::tile_forms::TileOpKind;

// Serves as both the minimum source length and the chunk length of the packed form: four buckets
// taking two elements each.
constexpr int64_t kPackedHead = 8;

bool contains(const std::vector<int64_t>& axes, int64_t axis) {
  return std::find(axes.begin(), axes.end(), axis) != axes.end();
}

// The variable that counts an outer loop; the destination element's
// position, divided by the replication when several destination elements
// share a source position.
Result<tvm::ir::Var> spatial_variable(Emitter& e, const tvm::ir::Var& output, int64_t replication) {
  // With no replication the loop variable already is the source position, so no extra local is
  // emitted.
  if (replication == 1) return output;
  Result<std::string> name = tile_common::var_name(output);
  if (!name.ok()) return std::move(name).failure();
  const std::string spatial = e.control_name("tile_spatial_output");
  // The emitted division truncates, so with a replication of 4 destination elements 0 to 3 share
  // source position 0 and elements 4 to 7 share position 1. The entry point has already refused a
  // replication below 1.
  e.emit_line("let " + spatial + ": i64 = " + name.value() + " / " + std::to_string(replication) + "_i64;");
  Result<tvm::ir::Var> var = tile_common::tir_var(spatial, "int64");
  if (!var.ok()) return std::move(var).failure();
  // The new variable has to be bound to the emitted local before an index expression that mentions
  // it is lowered.
  e.bind(var.value(), RustValue::named(spatial, "i64", false));
  return var;
}

// Rebuilds a full source coordinate from two linear counters. The counter of kept axes and the
// counter of reduced axes are each split into coordinates over their own extents, then woven back
// together in source axis order. For extents {4, 6, 8} reduced over axis 1, the output position is
// split over {4, 8} and the reduced position over {6}.
Result<Indices> tile_reduction_source_indices(Emitter& e, const TileRegion& source, const std::vector<int64_t>& axes,
                                              const tvm::ir::Var& output, const tvm::ir::Var& reduced,
                                              int64_t replication) {
  std::vector<int64_t> spatial_extents, reduced_extents;
  for (size_t k = 0; k < source.extents.size(); ++k) {
    if (!contains(axes, static_cast<int64_t>(k))) spatial_extents.push_back(source.extents[k]);
  }
  // These extents follow the order of the axes list, not the order of the source axes; the lookup
  // further down depends on that.
  for (int64_t axis : axes) {
    if (axis >= 0 && static_cast<size_t>(axis) < source.extents.size()) {
      reduced_extents.push_back(source.extents[static_cast<size_t>(axis)]);
    }
  }
  Result<tvm::ir::Var> position = spatial_variable(e, output, replication);
  if (!position.ok()) return std::move(position).failure();
  Result<std::vector<tvm::ir::Var>> spatial = tile_coordinates(e, position.value(), spatial_extents);
  if (!spatial.ok()) return std::move(spatial).failure();
  Result<std::vector<tvm::ir::Var>> reduced_coordinates = tile_coordinates(e, reduced, reduced_extents);
  if (!reduced_coordinates.ok()) return std::move(reduced_coordinates).failure();
  std::vector<tvm::ir::PrimExpr> coordinates;
  size_t next_spatial = 0;
  for (size_t k = 0; k < source.extents.size(); ++k) {
    // The place of an axis within the list selects its coordinate. With axes {2, 0}, source axis 0
    // is found at place 1 and takes the second reduced coordinate.
    auto at = std::find(axes.begin(), axes.end(), static_cast<int64_t>(k));
    if (at != axes.end()) {
      coordinates.push_back(prim_of(reduced_coordinates.value()[static_cast<size_t>(at - axes.begin())]));
    } else {
      // The counter advances on kept axes only, which matches the order in which their extents
      // were collected.
      coordinates.push_back(prim_of(spatial.value()[next_spatial++]));
    }
  }
  return tile_region_indices_from_coordinates(source, coordinates);
}

// One combining step of the accumulator with a value; none for the 8-bit
// integers, which the caller combines per lane.
Result<std::optional<RustValue>> tile_emit_reduction_combine(Emitter& e, const ParsedTileCall& call,
                                                             const TileOpDescriptor& descriptor,
                                                             const RustValue& accumulator, const RustValue& value,
                                                             uint64_t op_id) {
  // The operand's dtype decides the arithmetic. The destination's dtype stands in only when there
  // is no operand, and a first operand that is not a region would make std::get throw; the entry
  // point has checked for that before this runs.
  const std::string& dtype = call.operands.empty() ? call.destination.dtype
                                                   : std::get<TileRegion>(call.operands.front()).dtype;
  auto reg = [&](std::string_view op, const std::string& marker, std::vector<RustValue> operands,
                 std::string_view type) {
    return tile_emit_elementwise_register_call(e, call.kind, op, marker, operands, type, op_id);
  };
  if (dtype == "int8" || dtype == "uint8") return std::optional<RustValue>();
  if (dtype == "float32" || dtype == "float64") {
    // The marker is assembled from the type and the rounding flag: a rounded float32 operation
    // gets "v2::reg::variant::F32Rn", an unrounded one "v2::reg::variant::F32".
    const std::string marker = std::string(dtype == "float32" ? "v2::reg::variant::F32" : "v2::reg::variant::F64") +
                               (descriptor.rounded ? "Rn" : "");
    return std::optional<RustValue>(reg(descriptor.op, marker, {accumulator, value}, dtype == "float32" ? "f32" : "f64"));
  }
  // The 16-bit floats travel as f32 between steps. Each step narrows both inputs, combines them in
  // the 16-bit format and widens the result again, so the running value is rounded to 16 bits
  // after every element instead of gathering f32 precision. A single f32 operation here would
  // change the results.
  if (dtype == "float16" || dtype == "bfloat16") {
    const std::string m = dtype == "float16" ? "F16" : "Bf16";
    const std::string narrow = "v2::reg::variant::Cvt<v2::reg::variant::F32, v2::reg::variant::" + m +
                               ", v2::reg::variant::Rn>";
    // The u16 type carries the bits of the narrow float, not an integer value.
    const RustValue a = reg("cvt", narrow, {accumulator}, "u16");
    const RustValue b = reg("cvt", narrow, {value}, "u16");
    const RustValue combined =
        reg(descriptor.op, "v2::reg::variant::" + m + (descriptor.rounded ? "Rn" : ""), {a, b}, "u16");
    // Widening names no rounding mode because every value of either 16-bit format is exactly
    // representable in f32.
    return std::optional<RustValue>(
        reg("cvt", "v2::reg::variant::Cvt<v2::reg::variant::" + m + ", v2::reg::variant::F32>", {combined}, "f32"));
  }
  std::optional<std::string_view> type = rust_scalar_by_dtype(dtype);
  if (!type) return key_error(dtype);
  // The remaining types take their marker from the generated scalar name with its first letter
  // raised, so i32 becomes I32.
  return std::optional<RustValue>(
      reg(descriptor.op, "v2::reg::variant::" + analyze::upper_first(*type), {accumulator, value}, *type));
}

// "acc[lane] = <combined>[lane];", or the narrow-integer form.
Result<std::string> update_line(const TileOpDescriptor& descriptor, const std::string& dtype, const std::string& accumulator,
                                const std::optional<RustValue>& combined, const RustValue& value) {
  // The assignment is per lane, so a lane that the surrounding loop skips keeps its previous
  // accumulator.
  if (combined) return accumulator + "[lane] = " + combined->code + "[lane];";
  // Without a combined register value the step is written as a scalar expression on the two lane
  // elements, using the descriptor's wrapping operation.
  Result<std::string> atom =
      narrow_integer_reduction_atom(descriptor.wrapping_op, dtype, accumulator + "[lane]", value.code + "[lane]");
  if (!atom.ok()) return std::move(atom).failure();
  return accumulator + "[lane] = " + atom.value() + ";";
}

// What the steps of one reduction share. It holds references to the call, the descriptor and the
// source region, so it must not outlive the call to the entry point. The packed form receives it
// with identity and type still empty and must not read them.
struct ReductionFrame {
  const ParsedTileCall& call;
  const TileOpDescriptor& descriptor;
  const TileRegion& source;
  std::string identity;
  std::string type;  // generated type of the source dtype
  // Number of consecutive destination elements that share one source position; at least 1 once the
  // loops are emitted.
  int64_t replication;
  uint64_t op_id;
};

// The accumulator of the current destination element: the destination's
// value with `accum`, else the identity.
Result<std::string> open_accumulator(Emitter& e, const ReductionFrame& f, const Indices& out_indices,
                                     const std::string& store_mask) {
  const std::string name = e.control_name("tile_" + op_name(f.call) + "_acc");
  // The identity is splatted over the whole warp, so even lanes outside the store mask hold a
  // defined value.
  if (!f.call.accum) {
    e.emit_line("let mut " + name + " = WarpValue::splat(" + f.identity + ");");
    return name;
  }
  // The old destination value is loaded under the same mask that later guards the store, so both
  // touch the same lanes.
  Result<RustValue> loaded =
      tile_region_load(e, f.call.destination.buffer, out_indices, store_mask, false, f.op_id);
  if (!loaded.ok()) return std::move(loaded).failure();
  // Later steps label the accumulator with the frame's type without looking again, so a mismatch
  // has to stop here.
  if (loaded.value().rust_type != f.type) return Failure::unsupported("Reduction accumulator must lower to " + f.type);
  // The accumulator is indexed by lane from here on, so a value of any other shape is first turned
  // into a warp value.
  e.emit_line("let mut " + name + " = " + e.as_warp_value(std::move(loaded).value()).code + ";");
  return name;
}

// Writes the lines of one reduced element under `lanes` (an element form
// writes "for lane in <mask> {", the collective form adds its group test).
Done combine_into(Emitter& e, const ReductionFrame& f, const std::string& accumulator, const RustValue& value,
                  const std::string& lanes, const std::optional<std::string>& group_test) {
  // The combination is requested before the loop is opened, so lines it may emit land ahead of the
  // loop and not inside its body.
  Result<std::optional<RustValue>> combined =
      tile_emit_reduction_combine(e, f.call, f.descriptor, RustValue::new_(accumulator, f.type, true), value, f.op_id);
  if (!combined.ok()) return std::move(combined).failure();
  Result<std::string> line = update_line(f.descriptor, f.source.dtype, accumulator, combined.value(), value);
  if (!line.ok()) return std::move(line).failure();
  e.emit_line("for lane in " + lanes + " {");
  ++e.indent;
  // The group test sits inside the lane loop because its outcome depends on the lane; closing it
  // must undo the same indent level.
  if (group_test) {
    e.emit_line("if " + *group_test + " {");
    ++e.indent;
  }
  e.emit_line(line.value());
  if (group_test) {
    --e.indent;
    e.emit_line("}");
  }
  --e.indent;
  e.emit_line("}");
  return done();
}

// The source element of a lane-collective reduction, read from the lane
// that holds it; the lane's name is returned beside the value.
Result<std::pair<RustValue, std::string>> collective_source(Emitter& e, const ReductionFrame& f, const Indices& indices) {
  const std::vector<tvm::ir::Expr> exprs = as_exprs(indices);
  Result<analyze::AxisCoordinates> owners = physical_owner_coordinates(e, f.source.buffer, exprs);
  if (!owners.ok()) return std::move(owners).failure();
  // The element is read from a single lane, so its place must be described by a lane number alone.
  // Any further owner coordinate would be lost by the load below.
  if (owners.value().size() != 1 || owners.value().front().first != "laneid") {
    return Failure::unsupported("Local collective reduction source must have one laneid owner");
  }
  Result<RustValue> lowered = e.emit_expr(owners.value().front().second);
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> coordinate = e.as_i64(std::move(lowered).value());
  if (!coordinate.ok()) return std::move(coordinate).failure();
  // One lane index is emitted for the whole warp; an owner that differs between lanes cannot be
  // written as a single usize.
  if (coordinate.value().varying) {
    return Failure::unsupported("Local collective reduction source owner must be lane-uniform");
  }
  const std::string lane = e.control_name("tile_reduction_source_lane");
  // Both range checks become part of the generated code and act when it runs: the conversion turns
  // a negative lane into an error, and the comparison after it stops an index at or past WARP_SIZE
  // before the load uses it.
  e.emit_line("let " + lane + " = usize::try_from(" + coordinate.value().code +
              ").map_err(|_| EngineError::message(\"negative reduction source lane\"))?;");
  e.emit_line("if " + lane + " >= WARP_SIZE {");
  e.emit_line("    return Err(EngineError::message(\"reduction source lane outside warp\"));");
  e.emit_line("}");
  Result<RustValue> loaded =
      emit_buffer_load_at_lane(e, f.source.buffer, exprs, lane, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!loaded.ok()) return std::move(loaded).failure();
  // A load that comes back with a mask is refused, since the splat below hands the scalar to all
  // lanes and has no place for one.
  if (loaded.value().rust_type != f.type || loaded.value().mask) {
    return Failure::unsupported("Reduction source must lower to " + f.type);
  }
  // Wrapping the scalar in the splat call adds one level of nesting, which the count has to
  // reflect.
  return std::make_pair(RustValue::counted("WarpValue::splat(" + loaded.value().code + ")", loaded.value().nesting + 1, f.type, true), lane);
}

// Emits two nested loops: the outer one visits destination elements, the inner one the source
// elements that fold into the current one. The order within an outer step matters: indices, store
// mask, accumulator, inner loop, then a single store of the finished value.
Done reduction_loops(Emitter& e, const ReductionFrame& f, bool collective, int64_t width) {
  const TileRegion& destination = f.call.destination;
  // The inner loop length is the product of the reduced extents: extents {4, 6, 8} over axes {0,
  // 2} give 32. With no reduced axes it stays 1, and the one source element is still combined.
  int64_t reduced_count = 1;
  for (int64_t axis : f.call.reduce_axes) {
    if (axis >= 0 && static_cast<size_t>(axis) < f.source.extents.size()) {
      reduced_count *= f.source.extents[static_cast<size_t>(axis)];
    }
  }
  const TileRegion* owner_regions[] = {&destination, &f.source};
  return tile_linear_loop(
      e, "tile_output", element_count(destination.extents), [&](Emitter& outer, const tvm::ir::Var& output) -> Done {
        Result<Indices> out_indices = tile_region_indices(outer, destination, output);
        if (!out_indices.ok()) return std::move(out_indices).failure();
        const std::vector<tvm::ir::Expr> out_exprs = as_exprs(out_indices.value());
        // The collective form starts from all active lanes, because every lane of a group receives
        // the result; otherwise the lanes owning the element replace this mask.
        std::string base = "ctx.active_mask()";
        if (!collective) {
          Result<std::string> owner = tile_semantic_element_owner_mask(outer, f.call.exec_scope, owner_regions, output);
          if (!owner.ok()) return std::move(owner).failure();
          base = owner.value();
        }
        // This mask guards the load of the old value, the updates and the final store alike, so
        // the three agree on the participating lanes.
        Result<std::string> store_mask = physical_access_mask(outer, destination.buffer, out_exprs, base);
        if (!store_mask.ok()) return std::move(store_mask).failure();
        // Declared inside the outer loop but ahead of the inner one, so it starts afresh for each
        // destination element and survives across the reduced elements.
        Result<std::string> accumulator = open_accumulator(outer, f, out_indices.value(), store_mask.value());
        if (!accumulator.ok()) return std::move(accumulator).failure();
        Done reduced = tile_linear_loop(
            outer, "tile_reduction", reduced_count, [&](Emitter& inner, const tvm::ir::Var& reduction) -> Done {
              Result<Indices> src_indices = tile_reduction_source_indices(inner, f.source, f.call.reduce_axes, output,
                                                                          reduction, f.replication);
              if (!src_indices.ok()) return std::move(src_indices).failure();
              if (collective) {
                Result<std::pair<RustValue, std::string>> source = collective_source(inner, f, src_indices.value());
                if (!source.ok()) return std::move(source).failure();
                const std::string w = std::to_string(width) + "_usize";
                // Integer division gives a lane its group, and only lanes in the source lane's
                // group accept the value. With width 8 and source lane 13, lanes 8 to 15 (group 1)
                // update and lane 16 (group 2) does not, so each group ends with its own result.
                return combine_into(inner, f, accumulator.value(), source.value().first, store_mask.value(),
                                    "lane / " + w + " == " + source.value().second + " / " + w);
              }
              const std::vector<tvm::ir::Expr> src_exprs = as_exprs(src_indices.value());
              // The source mask is derived from the store mask, which leaves out lanes that will
              // not store a result.
              Result<std::string> src_mask =
                  physical_access_mask(inner, f.source.buffer, src_exprs, store_mask.value());
              if (!src_mask.ok()) return std::move(src_mask).failure();
              Result<RustValue> value =
                  tile_region_load(inner, f.source.buffer, src_indices.value(), src_mask.value(), false, f.op_id);
              if (!value.ok()) return std::move(value).failure();
              if (value.value().rust_type != f.type) {
                return Failure::unsupported("Reduction source must lower to " + f.type);
              }
              const RustValue source_value = inner.as_warp_value(std::move(value).value());
              const std::string update = inner.control_name("tile_reduction_update_mask");
              // A lane has to pass both masks to update; a lane that did not take part in the
              // source load must not fold its value into the accumulator.
              inner.emit_line("let " + update + " = " + src_mask.value() + " & " + store_mask.value() + ";");
              return combine_into(inner, f, accumulator.value(), source_value, update, std::nullopt);
            });
        if (!reduced.ok()) return reduced;
        // The store comes after the inner loop has closed, so the destination is written once per
        // element and partial results stay in the local.
        return tile_store_region_at_indices(outer, destination, out_indices.value(),
                                            RustValue::new_(accumulator.value(), f.type, true), store_mask.value(),
                                            false, f.op_id);
      });
}

// ---- The packed three-input form ----

Result<tvm::ir::PrimExpr> int_imm_of(std::string_view dtype, int64_t value) {
  // Building the literal can raise a host error; the wrapper hands it back as a failed Result,
  // like the other steps.
  return analyze::catch_host([&] { return tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_(dtype, value)); });
}
Result<tvm::ir::PrimExpr> int64_imm(int64_t value) { return int_imm_of("int64", value); }
Result<tvm::ir::PrimExpr> add_int64(const tvm::ir::PrimExpr& expr, int64_t value) {
  Result<tvm::ir::PrimExpr> literal = int64_imm(value);
  if (!literal.ok()) return literal;
  return analyze::op_binary("_OpAdd", tvm_ffi::Any(expr), tvm_ffi::Any(literal.value()));
}

// Emission helpers around one generated array of four warp values. The struct keeps the array's
// name, not its contents: its methods either spell an access to a bucket or emit lines that change
// one.
struct Packed {
  Emitter& e;
  const ReductionFrame& f;
  std::string buckets;

  // The clone leaves the bucket in place, since Rust does not allow moving an element out of an
  // array by index.
  std::string slot(int64_t i) const { return buckets + "[" + std::to_string(i) + "].clone()"; }
  RustValue slot_value(int64_t i) const { return RustValue::new_(slot(i), "f32", true); }

  // Source element `position` (an int32 literal or an int64 expression).
  Result<RustValue> load(const tvm::ir::PrimExpr& position) const {
    // A single coordinate is passed, so the packed form addresses its source along axis 0 alone.
    const tvm::ir::PrimExpr coordinates[] = {position};
    Result<Indices> indices = tile_region_indices_from_coordinates(f.source, coordinates);
    if (!indices.ok()) return std::move(indices).failure();
    Result<RustValue> value = tile_region_load(e, f.source.buffer, indices.value(), std::nullopt, false, f.op_id);
    if (!value.ok()) return value;
    if (value.value().rust_type != "f32") return Failure::unsupported("3input_maxmin source must lower to f32");
    return e.as_warp_value(std::move(value).value());
  }
  Result<RustValue> load_at(int64_t position) const {
    Result<tvm::ir::PrimExpr> literal = int_imm_of("int32", position);
    if (!literal.ok()) return std::move(literal).failure();
    return load(literal.value());
  }
  void assign(int64_t i, const RustValue& value) const {
    e.emit_line("for lane in ctx.active_mask() { " + buckets + "[" + std::to_string(i) + "][lane] = " + value.code +
                "[lane]; }");
  }
  void update(int64_t i, std::vector<RustValue> values) const {
    // The operand count picks the marker: three values need the three-source variant, two values
    // the plain one. Callers pass two or three, with the bucket itself first.
    const std::string marker = values.size() == 3 ? "v2::reg::variant::F32ThreeSource" : "v2::reg::variant::F32";
    assign(i, tile_emit_elementwise_register_call(e, f.call.kind, f.descriptor.op, marker, values, "f32", f.op_id));
  }
};

// Folds the source in stages: a fixed head fills the four buckets, a loop adds eight elements per
// round, leftovers go into bucket 0, and two last steps merge the buckets. For 21 elements the
// head takes 0 to 7, one round takes 8 to 15 and the tail takes 16 to 20.
Done tile_emit_3input_maxmin(Emitter& e, const ReductionFrame& f) {
  if (f.call.reduce_axes != std::vector<int64_t>{0}) {
    return Failure::unsupported("3input_maxmin normalized with an invalid reduction");
  }
  // A source without extents counts as one element and is therefore refused by the check below.
  const int64_t n = f.source.extents.empty() ? 1 : f.source.extents[0];
  // The head reads elements 0 to 7 unconditionally.
  if (n < kPackedHead) {
    return Failure::unsupported("3input_maxmin requires at least 8 source elements along axis 0, got " +
                                std::to_string(n));
  }
  Packed p{e, f, e.control_name("packed_" + op_name(f.call) + "_buckets")};
  // The identity comes straight from the descriptor because the frame's own identity is not filled
  // in on this path.
  e.emit_line("let mut " + p.buckets + ": [WarpValue<f32>; 4] = std::array::from_fn(|_| WarpValue::splat(" +
              std::string(f.descriptor.f32_identity) + "));");
  for (int64_t k = 0; k < kPackedHead; ++k) {
    Result<RustValue> v = p.load_at(k);
    if (!v.ok()) return std::move(v).failure();
    // An even element overwrites its bucket and the odd one after it is combined in: elements 0
    // and 1 fill bucket 0, elements 6 and 7 fill bucket 3.
    if (k % 2 == 0) {
      p.assign(k / 2, v.value());
      continue;
    }
    // The old destination value joins exactly once, as the third input of the first combining
    // step, so it costs no extra operation. It is read here, well before the store that replaces
    // it.
    if (k == 1 && f.call.accum) {
      Result<RustValue> current =
          tile_region_load(e, f.call.destination.buffer, f.call.destination.mins, std::nullopt, false, f.op_id);
      if (!current.ok()) return std::move(current).failure();
      if (current.value().rust_type != "f32") return Failure::unsupported("3input_maxmin accumulator must lower to f32");
      p.update(0, {p.slot_value(0), v.value(), e.as_warp_value(std::move(current).value())});
      continue;
    }
    p.update(k / 2, {p.slot_value(k / 2), v.value()});
  }
  // The head already covers the first eight elements, so one round fewer is needed: lengths 8 to
  // 15 give zero rounds and 24 gives two.
  Done chunks = tile_linear_loop(e, "packed_maxmin_chunk", n / kPackedHead - 1,
                                 [&](Emitter&, const tvm::ir::Var& chunk) -> Done {
                                   // The round number is raised by one before it is scaled, which
                                   // skips the head: round 0 starts at element 8. There bucket 2
                                   // takes elements 12 and 13.
                                   Result<tvm::ir::PrimExpr> next = add_int64(prim_of(chunk), 1);
                                   if (!next.ok()) return std::move(next).failure();
                                   Result<tvm::ir::PrimExpr> base = int64_imm(kPackedHead);
                                   if (base.ok()) {
                                     base = analyze::op_binary("_OpMul", tvm_ffi::Any(next.value()),
                                                               tvm_ffi::Any(base.value()));
                                   }
                                   if (!base.ok()) return std::move(base).failure();
                                   for (int64_t i = 0; i < 4; ++i) {
                                     RustValue pair[2];
                                     for (int64_t j = 0; j < 2; ++j) {
                                       Result<tvm::ir::PrimExpr> at = add_int64(base.value(), 2 * i + j);
                                       if (!at.ok()) return std::move(at).failure();
                                       Result<RustValue> v = p.load(at.value());
                                       if (!v.ok()) return std::move(v).failure();
                                       pair[j] = std::move(v).value();
                                     }
                                     // One three-input operation absorbs two new elements, so a
                                     // round needs four operations for eight elements.
                                     p.update(i, {p.slot_value(i), pair[0], pair[1]});
                                   }
                                   return done();
                                 });
  if (!chunks.ok()) return chunks;
  // The leftovers start at the last multiple of eight: 8 * (21 / 8) is 16. The count is known
  // while emitting, so these steps are written out one by one, and an exact multiple of eight adds
  // none.
  for (int64_t position = kPackedHead * (n / kPackedHead); position < n; ++position) {
    Result<RustValue> v = p.load_at(position);
    if (!v.ok()) return std::move(v).failure();
    p.update(0, {p.slot_value(0), v.value()});
  }
  // Bucket 0 has to take in bucket 1 before the next step reads it, since that step adds only
  // buckets 2 and 3.
  p.update(0, {p.slot_value(0), p.slot_value(1)});
  p.update(0, {p.slot_value(0), p.slot_value(2), p.slot_value(3)});
  // The single result goes to the first element of the destination region, the same place the
  // accumulated value was read from, with no extra mask.
  return tile_store_region_at_indices(e, f.call.destination, f.call.destination.mins, p.slot_value(0), std::nullopt,
                                      false, f.op_id);
}

}  // namespace

Done tile_emit_reduction(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor, uint64_t op_id) {
  // A missing operand and an operand of another kind both end as a null pointer, so one check
  // covers them.
  const TileRegion* source = call.operands.empty() ? nullptr : std::get_if<TileRegion>(&call.operands.front());
  if (source == nullptr) return Failure::host("ValueError", "tile reduction source is not a region");
  ReductionFrame frame{call, descriptor, *source, "", "", 1, op_id};
  // The packed form branches off before the width, replication and identity are worked out. It
  // checks for f32 values itself, and no scope sync is emitted after it.
  if (call.attr_str("dispatch") == "3input_maxmin") return tile_emit_3input_maxmin(e, frame);
  const bool collective = call.attr_bool("collective");
  const int64_t width = call.attr_int("collective_width").value_or(32);
  // The accepted widths all divide 32 evenly, so lanes 0 to 31 split into whole groups. The width
  // is not examined when the call is not collective.
  if (collective && width != 1 && width != 2 && width != 4 && width != 8 && width != 16 && width != 32) {
    return Failure::unsupported("Invalid normalized warp collective width " + std::to_string(width));
  }
  frame.replication = call.attr_int("output_replication").value_or(1);
  // The replication divides the destination position; no generated code
  // may divide by zero or a negative count.
  if (frame.replication < 1) {
    return Failure::unsupported("Invalid normalized output replication " + std::to_string(frame.replication));
  }
  Result<std::string> identity = reduction_identity(descriptor.reduce_kind, source->dtype);
  if (!identity.ok()) return std::move(identity).failure();
  frame.identity = std::move(identity).value();
  std::optional<std::string_view> type = rust_scalar_by_dtype(source->dtype);
  if (!type) return key_error(source->dtype);
  frame.type = std::string(*type);
  // Reading from an owning lane applies only to a collective call with local storage; a collective
  // call with any other storage takes the ordinary masked loops.
  const bool lane_collective = collective && call.attr_str("storage_scope") == "local";
  Done loops = reduction_loops(e, frame, lane_collective, width);
  // The sync is emitted only after loops that succeeded and worked on shared storage; a failure is
  // returned as it is.
  if (!loops.ok() || lane_collective || call.attr_str("storage_scope") != "shared") return loops;
  return tile_emit_scope_sync(e, call.exec_scope, false);
}

}  // namespace frontend::emit::tile
