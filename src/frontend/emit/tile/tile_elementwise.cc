// Elementwise tile operations (zero, fill, add, sub, mul, maximum, fdiv,
// fma, sqrt, exp, exp2, log2, reciprocal, silu): for every destination
// element the operands are lowered to lane values, the element's value is
// computed by one engine register operation or one per-lane expression,
// and stored. The loop is transported over snapshots when the operands'
// owners differ, per owner slot when the call is owner-driven, else one
// iteration per element.
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/emit/tile/tile_vocabulary.h"

namespace frontend::emit::tile {
namespace {

using analyze::tile_forms::TileOpKind;
using analyze::tile_forms::TileScalar;

// An empty list counts as matching any type, so code that goes on to index the operands checks
// their number separately. The comparison is on the Rust type text, with no conversion between
// types.
bool all_of_type(const std::vector<RustValue>& values, std::string_view type) {
  for (const RustValue& value : values) {
    if (value.rust_type != type) return false;
  }
  return true;
}

// Turns "f32" into v2::reg::variant::F32 and "u16" into v2::reg::variant::U16. Rounding suffixes
// such as Rn are appended by the caller.
std::string variant_of(std::string_view rust_type) { return "v2::reg::variant::" + analyze::upper_first(rust_type); }

// The index is the closure parameter that tile_emit_elementwise_atom writes, so this text is
// meaningful only inside an expression passed to that function.
std::string lane_of(const RustValue& value) { return value.code + "[lane]"; }

// The unary float type shared by every operand: Unsupported with `uniform`
// or `float` when the operands disagree or are no floats.
Result<std::string> uniform_float_type(const std::vector<RustValue>& operands, const std::string& uniform,
                                       const std::string& floating) {
  // The order decides the message: {f32, f64} or an empty list fails as not uniform, while {i32,
  // i32} is uniform and fails on the next check as not a float.
  if (operands.empty() || !all_of_type(operands, operands.front().rust_type)) return Failure::unsupported(uniform);
  const std::string& type = operands.front().rust_type;
  if (type != "f32" && type != "f64") return Failure::unsupported(floating);
  return type;
}

Result<RustValue> unary_value(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                              const std::vector<RustValue>& operands, uint64_t op_id) {
  const std::string op = op_name(call);
  Result<std::string> type = uniform_float_type(operands, "Native " + op + " tile lowering requires one uniform float type",
                                                "Native " + op + " tile lowering requires f32 or f64 values");
  if (!type.ok()) return std::move(type).failure();
  const bool has_scale = call.attr_bool("has_scale");
  const bool has_bias = call.attr_bool("has_bias");
  // The register form passes the operands straight to the engine operation and has no place for a
  // scale or a bias, so either flag forces the per-lane form. Exp and exp2 have no native
  // operation and take the per-lane form in every case.
  if (!descriptor.native_op.empty() && !has_scale && !has_bias) {
    // Sqrt needs a marker with a rounding suffix, such as F32Rn, while lg2 takes the plain F32 or
    // F64.
    const std::string marker = variant_of(type.value()) + (descriptor.native_op == "sqrt" ? "Rn" : "");
    return tile_emit_elementwise_register_call(e, call.kind, descriptor.native_op, marker, operands, type.value(), op_id);
  }
  // The operands arrive as the input, then the scale if present, then the bias if present. The
  // count check keeps operands[next++] in bounds below: both flags need three operands, one flag
  // needs two.
  const size_t expected = 1 + (has_scale ? 1 : 0) + (has_bias ? 1 : 0);
  if (operands.size() != expected) {
    return Failure::unsupported("Normalized tile." + op + " operand contract is inconsistent");
  }
  std::string x = lane_of(operands[0]);
  size_t next = 1;
  // The scale is applied before the bias, so with both flags the function receives x * scale +
  // bias, with the scale at index 1 and the bias at index 2. With a bias alone, the bias sits at
  // index 1.
  if (has_scale) x = "((" + x + ") * (" + lane_of(operands[next++]) + "))";
  if (has_bias) x = "((" + x + ") + (" + lane_of(operands[next++]) + "))";
  // The per-lane method name can differ from the native one: log2 is written as .log2() here but
  // as lg2 in the register form.
  return tile_emit_elementwise_atom(e, call.kind, type.value(), "(" + x + ")." + std::string(descriptor.name) + "()");
}

Result<RustValue> arithmetic_value(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                                   const std::vector<RustValue>& operands, std::string_view rounding_mode, bool ftz,
                                   uint64_t op_id) {
  // The type comes from the destination, so an unsupported destination dtype is refused before the
  // operands are looked at.
  Result<std::string> type = tile_elementwise_type(call);
  if (!type.ok()) return std::move(type).failure();
  const std::string& t = type.value();
  // Uniform operands are tried as f32, then f64, then register integers, and last in the per-lane
  // form. Only the f32 marker is chosen from rounding_mode and ftz.
  if (all_of_type(operands, "f32")) {
    Result<std::string> marker = f32_arithmetic_variant(rounding_mode, ftz);
    if (!marker.ok()) return std::move(marker).failure();
    return tile_emit_elementwise_register_call(e, call.kind, descriptor.op, marker.value(), operands, "f32", op_id);
  }
  if (all_of_type(operands, "f64")) {
    return tile_emit_elementwise_register_call(e, call.kind, descriptor.op, "v2::reg::variant::F64Rn", operands, "f64",
                                               op_id);
  }
  // Types outside this list, such as i8, fall through to the per-lane form. For integers the
  // operands must also match the destination type t exactly.
  const bool register_integer = t == "i16" || t == "i32" || t == "i64" || t == "u16" || t == "u32" || t == "u64";
  if (register_integer && all_of_type(operands, t)) {
    return tile_emit_elementwise_register_call(e, call.kind, descriptor.op, variant_of(t), operands, t, op_id);
  }
  // The per-lane form reads two operands; fewer is refused rather than read
  // past the end.
  if (all_of_type(operands, t) && operands.size() >= 2) {
    // The wrapping method keeps overflow defined in Rust: for i8, 127.wrapping_add(1) gives -128,
    // where a plain + would panic in a build with overflow checks.
    return tile_emit_elementwise_atom(
        e, call.kind, t, lane_of(operands[0]) + "." + std::string(descriptor.wrapping_op) + "(" + lane_of(operands[1]) + ")");
  }
  return Failure::unsupported("Native " + op_name(call) + " tile lowering received incompatible scalar types");
}

// Float-only operations: `f32` or `f64` markers for uniform operands.
Result<RustValue> float_value(Emitter& e, const ParsedTileCall& call, std::string_view op, std::string_view f32_marker,
                              std::string_view f64_marker, const std::string& requirement,
                              const std::vector<RustValue>& operands, uint64_t op_id) {
  // The operands alone choose the marker; the destination type is not consulted. Mixed or
  // non-float operands end in the caller's requirement message.
  if (all_of_type(operands, "f32")) {
    return tile_emit_elementwise_register_call(e, call.kind, op, f32_marker, operands, "f32", op_id);
  }
  if (all_of_type(operands, "f64")) {
    return tile_emit_elementwise_register_call(e, call.kind, op, f64_marker, operands, "f64", op_id);
  }
  return Failure::unsupported(requirement);
}

// The value of one operand at the current element of a direct loop.
Result<RustValue> operand_value(Emitter& e, const TileOperand& operand, bool own_sites,
                                const std::function<Result<RustValue>(const TileRegion&)>& region_value) {
  // A scalar is an IR expression lowered on the spot. A region is read through region_value,
  // because each loop has its own way to turn its position into indices.
  if (const auto* scalar = std::get_if<TileScalar>(&operand)) {
    Result<std::optional<tvm_ffi::ObjectRef>> node = scalar_node(*scalar);
    if (!node.ok()) return std::move(node).failure();
    if (!node.value()) return Failure::host("ValueError", "tile scalar operand is not an IR node");
    const tvm::ir::Expr expr = tvm::ir::Expr::unchecked(*node.value());
    // The owner-slot loop asks for own sites, which hides any nested load site an outer caller
    // installed while the scalar is lowered. The element loop leaves the current site in force.
    Result<RustValue> value = own_sites ? tile_explicit_expression(e, expr) : e.emit_expr(expr);
    if (!value.ok()) return value;
    // Both branches finish with as_warp_value, so the writers get scalars and region elements in
    // one form and can apply [lane] or a register conversion to either.
    return e.as_warp_value(std::move(value).value());
  }
  Result<RustValue> value = region_value(std::get<TileRegion>(operand));
  if (!value.ok()) return value;
  return e.as_warp_value(std::move(value).value());
}

Done owner_slot_loop(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor, int64_t count,
                     std::string_view rounding_mode, bool ftz, uint64_t op_id) {
  Result<OwnerSlots> slots = open_owner_slots(e, count);
  if (!slots.ok()) return std::move(slots).failure();
  // Both variables are copied out first because the slots object is moved into close_owner_slots
  // at the end.
  const tvm::ir::Var rows = slots.value().rows;
  const tvm::ir::Var slot = slots.value().slot;
  // The body is a lambda called at once, so each early failure return leaves only the lambda and
  // still reaches close_owner_slots. Returning from the outer function instead would leave the
  // opened loop without its close.
  Done body = [&]() -> Done {
    std::vector<RustValue> operands;
    for (const TileOperand& operand : call.operands) {
      Result<RustValue> value = operand_value(e, operand, true, [&](const TileRegion& region) {
        return tile_load_owner_aligned_region(e, region, rows, slot, op_id);
      });
      if (!value.ok()) return std::move(value).failure();
      operands.push_back(std::move(value).value());
    }
    Result<RustValue> result = tile_emit_result(e, call, descriptor, operands, rounding_mode, ftz, op_id);
    if (!result.ok()) return std::move(result).failure();
    // Exactly two coordinates are supplied, so the destination must have two non-unit extents; for
    // any other rank tile_logical_region_indices reports a mismatch.
    const tvm::ir::PrimExpr coordinates[] = {prim_of(rows), prim_of(slot)};
    Result<Indices> indices = tile_common::tile_logical_region_indices(call.destination, coordinates);
    if (!indices.ok()) return std::move(indices).failure();
    return tile_store_region_at_indices(e, call.destination, indices.value(), std::move(result).value(),
                                        std::string("ctx.active_mask()"), true, op_id);
  }();
  // Runs whether or not the body succeeded; the body's own outcome is what the caller receives.
  close_owner_slots(e, std::move(slots).value());
  return body;
}

Done element_loop(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                  std::string_view rounding_mode, bool ftz, uint64_t op_id) {
  const TileRegion& destination = call.destination;
  const std::vector<const TileRegion*> regions = operation_regions(call);
  // The loop runs over the element count of the destination, not of the operands. The callback
  // must write through inner, the emitter it is given, so that its lines land in the loop body.
  return tile_linear_loop(
      e, "tile_element", element_count(destination.extents), [&](Emitter& inner, const tvm::ir::Var& linear) -> Done {
        // One mask is computed per element and used for the region loads and the final store, so a
        // value is stored under the same lanes it was loaded for.
        Result<std::string> mask = tile_element_mask(inner, call.exec_scope, destination.extents, regions, linear);
        if (!mask.ok()) return std::move(mask).failure();
        std::vector<RustValue> operands;
        for (const TileOperand& operand : call.operands) {
          Result<RustValue> value = operand_value(inner, operand, false, [&](const TileRegion& region) -> Result<RustValue> {
            // The indices are derived from the destination extents and the current destination
            // element, which lets an operand region of another shape supply a value for each
            // destination element.
            Result<Indices> indices = tile_broadcast_region_indices(inner, destination.extents, region, linear);
            if (!indices.ok()) return std::move(indices).failure();
            return tile_region_load(inner, region.buffer, indices.value(), mask.value(), false, op_id);
          });
          if (!value.ok()) return std::move(value).failure();
          operands.push_back(std::move(value).value());
        }
        Result<RustValue> result = tile_emit_result(inner, call, descriptor, operands, rounding_mode, ftz, op_id);
        if (!result.ok()) return std::move(result).failure();
        return tile_store_region(inner, destination, linear, std::move(result).value(), mask.value(), op_id);
      });
}

Done transported_loop(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                      std::string_view rounding_mode, uint64_t op_id) {
  const bool ftz = call.attr_bool("ftz");
  // The order is sync, snapshot all operands, sync, then store. Since the restore loop reads only
  // the snapshots, a store to the destination cannot change an operand value that a later element
  // still needs, even if the two overlap.
  if (Done sync = tile_emit_scope_sync(e, call.exec_scope, true); !sync.ok()) return sync;
  Result<std::vector<OperandSnapshot>> snapshots = tile_snapshot_transported_operands(e, call);
  if (!snapshots.ok()) return std::move(snapshots).failure();
  if (Done sync = tile_emit_scope_sync(e, call.exec_scope, true); !sync.ok()) return sync;
  Done restored = tile_transport_restore_loop(
      e, call.destination,
      [&](Emitter& inner, const tvm::ir::Var& linear, const Indices& indices, const std::string& mask) -> Done {
        Result<std::string> index = tile_common::var_name(linear);
        if (!index.ok()) return std::move(index).failure();
        std::vector<RustValue> operands;
        // The operands are rebuilt in snapshot order, and that order has to be the call's operand
        // order: position carries meaning for operations such as sub and fdiv.
        for (const OperandSnapshot& snapshot : snapshots.value()) {
          // Rust indexes with usize, hence the cast of the element number, and clone() copies the
          // element out because a value cannot be moved out of an indexed array.
          operands.push_back(
              RustValue::new_(snapshot.name + "[" + index.value() + " as usize].clone()", snapshot.rust_type, true));
        }
        Result<RustValue> result = tile_emit_result(inner, call, descriptor, operands, rounding_mode, ftz, op_id);
        if (!result.ok()) return std::move(result).failure();
        return tile_store_region_at_indices(inner, call.destination, indices, std::move(result).value(), mask, false,
                                            op_id);
      });
  if (!restored.ok()) return restored;
  // This path emits its own completion, so tile_emit_elementwise returns its result directly and
  // does not add a second one.
  return tile_emit_elementwise_completion(e, call);
}

}  // namespace

Result<std::string> tile_elementwise_type(const ParsedTileCall& call) {
  // Operands play no part here. Zero has none to take a type from, and fill and integer arithmetic
  // compare theirs against this result.
  std::optional<std::string_view> type = rust_scalar_by_dtype(call.destination.dtype);
  if (!type) {
    return Failure::unsupported("Native " + op_name(call) + " tile lowering does not support " + call.destination.dtype);
  }
  return std::string(*type);
}

RustValue tile_emit_elementwise_register_call(Emitter& e, TileOpKind kind, std::string_view operation,
                                              std::string_view marker, const std::vector<RustValue>& operands,
                                              std::string_view result_type, uint64_t op_id) {
  std::vector<std::string> registers;
  for (const RustValue& operand : operands) registers.push_back(abi::register_value(operand.code));
  // A single register is passed bare and several as a Rust tuple, so fma receives "(a, b, c)" and
  // sqrt just "a".
  std::string argument = registers.size() == 1 ? registers.front() : "(";
  if (registers.size() != 1) {
    for (size_t i = 0; i < registers.size(); ++i) argument += (i ? ", " : "") + registers[i];
    argument += ")";
  }
  const std::string name = e.control_name("tile_" + std::string(analyze::tile_forms::tile_op_value(kind)));
  const std::string call = abi::call("reg::" + std::string(operation),
                                     {abi::context("ctx"), abi::site(op_id), argument}, {std::string(marker)}, true, false);
  // The result is bound to a fresh name and only that name is returned, so later uses refer to the
  // stored value and do not repeat the engine operation.
  e.emit_line("let " + name + " = v2_register_out(" + call + ");");
  return RustValue::named(name, std::string(result_type), true);
}

RustValue tile_emit_elementwise_atom(Emitter& e, TileOpKind kind, std::string_view result_type,
                                     std::string_view expression) {
  const std::string name = e.control_name("tile_" + std::string(analyze::tile_forms::tile_op_value(kind)));
  // The closure parameter must stay named lane, because lane_of writes that identifier into the
  // expression. Unlike the register form, this one emits no engine operation and so takes no
  // op_id.
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + std::string(expression) + ");");
  return RustValue::named(name, std::string(result_type), true);
}

Result<RustValue> tile_emit_result(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                                   const std::vector<RustValue>& operands, std::string_view rounding_mode, bool ftz,
                                   uint64_t op_id) {
  const std::string op = op_name(call);
  // All three loops come through this switch once their operands are lowered, so a form added here
  // serves the transported, owner-slot and per-element paths alike.
  switch (descriptor.variant) {
    case TileOpVariant::kZero: {
      if (!operands.empty()) return Failure::unsupported("Normalized tile.zero unexpectedly retained operands");
      Result<std::string> type = tile_elementwise_type(call);
      if (!type.ok()) return std::move(type).failure();
      Result<std::string> zero = zero_literal_by_rust_type(type.value());
      if (!zero.ok()) return std::move(zero).failure();
      // Bool takes the per-lane form, here and in fill: variant_of would name a v2::reg marker,
      // whereas the element table places Bool under v2::mem.
      if (type.value() == "bool") return tile_emit_elementwise_atom(e, call.kind, "bool", zero.value());
      // The zero is spread over the lanes first because the register mov takes a lane value as its
      // operand, not a bare literal.
      const RustValue splat = RustValue::new_("WarpValue::splat(" + zero.value() + ")", type.value(), false);
      return tile_emit_elementwise_register_call(e, call.kind, "mov", variant_of(type.value()), {splat}, type.value(),
                                                 op_id);
    }
    case TileOpVariant::kFill: {
      Result<std::string> type = tile_elementwise_type(call);
      if (!type.ok()) return std::move(type).failure();
      // There is no implicit conversion: an i32 fill value for an f32 destination is refused.
      if (operands.size() != 1 || operands.front().rust_type != type.value()) {
        return Failure::unsupported("Normalized tile.fill value does not match the destination scalar type");
      }
      if (type.value() == "bool") return tile_emit_elementwise_atom(e, call.kind, "bool", lane_of(operands.front()));
      return tile_emit_elementwise_register_call(e, call.kind, "mov", variant_of(type.value()), operands, type.value(),
                                                 op_id);
    }
    case TileOpVariant::kArithmetic:
      return arithmetic_value(e, call, descriptor, operands, rounding_mode, ftz, op_id);
    case TileOpVariant::kNativeFloat:
      return float_value(e, call, descriptor.op, descriptor.f32_variant, descriptor.f64_variant,
                         std::string(descriptor.requirement), operands, op_id);
    case TileOpVariant::kFma: {
      if (all_of_type(operands, "f32")) {
        Result<std::string> marker = f32_arithmetic_variant(rounding_mode, ftz);
        if (!marker.ok()) return std::move(marker).failure();
        return tile_emit_elementwise_register_call(e, call.kind, "fma", marker.value(), operands, "f32", op_id);
      }
      // Uniform f32 operands have already returned above, so the empty f32 marker is never used;
      // this call handles f64 and the refusal.
      return float_value(e, call, "fma", "", "v2::reg::variant::F64Rn",
                         "Native fma tile lowering requires uniform f32 or f64 values", operands, op_id);
    }
    case TileOpVariant::kUnary: return unary_value(e, call, descriptor, operands, op_id);
    case TileOpVariant::kReciprocal: {
      // The division reads the first operand; an empty list is refused
      // rather than read past.
      const bool f32 = all_of_type(operands, "f32");
      if (operands.empty() || (!f32 && !all_of_type(operands, "f64"))) {
        return Failure::unsupported("Native reciprocal tile lowering requires uniform f32 or f64 values");
      }
      const std::string type = f32 ? "f32" : "f64";
      const RustValue one = RustValue::new_("WarpValue::splat(1.0_" + type + ")", type, false);
      // The constant one comes first because it is the numerator; swapping the pair would compute
      // x / 1. The marker is F32Rn or F64Rn.
      return tile_emit_elementwise_register_call(e, call.kind, "div", variant_of(type) + "Rn", {one, operands.front()},
                                                 type, op_id);
    }
    case TileOpVariant::kSilu: {
      Result<std::string> type = uniform_float_type(operands, "Native silu tile lowering requires one uniform float type",
                                                    "Native silu tile lowering requires f32 or f64 values");
      if (!type.ok()) return std::move(type).failure();
      const std::string x = lane_of(operands.front());
      // Computes x / (1 + exp(-x)): x = 0 gives 0 / 2 = 0, and x = 2 gives about 2 / 1.135 = 1.76.
      // For a large negative f32 such as -100 the exponential overflows to infinity and the
      // quotient becomes -0, not NaN.
      return tile_emit_elementwise_atom(e, call.kind, type.value(),
                                        "(" + x + ") / (1.0_" + type.value() + " + (-(" + x + ")).exp())");
    }
    // Copy, reduction and gemm variants arrive here only if a caller bypasses dispatch_group,
    // which sends them to other writers.
    default: break;
  }
  return Failure::not_covered("tile operation " + op + " has no elementwise form");
}

Done tile_emit_elementwise_completion(Emitter& e, const ParsedTileCall& call) {
  // A missing storage_scope compares unequal to "shared", so it counts as not shared and no
  // closing sync is emitted.
  if (call.attr_str("storage_scope") != "shared") return done();
  return tile_emit_scope_sync(e, call.exec_scope, false);
}

Done tile_emit_elementwise(Emitter& e, const ParsedTileCall& call, const TileOpDescriptor& descriptor,
                           bool owner_driven, uint64_t op_id) {
  const std::string rounding_mode(call.attr_str("rounding_mode").value_or("rn"));
  const std::vector<const TileRegion*> regions = operation_regions(call);
  Result<bool> transported = tile_needs_distributed_owner_transport(e, regions);
  if (!transported.ok()) return std::move(transported).failure();
  // Transport is decided before the owner-slot question, so a call that needs it never enters
  // either of the direct loops.
  if (transported.value()) return transported_loop(e, call, descriptor, rounding_mode, op_id);
  const bool ftz = call.attr_bool("ftz");
  const std::string path(call.attr_str("numeric_path").value_or("scalar_f32"));
  // The two attributes must agree: ftz goes with packed_f32x2 and only with it. A call with ftz
  // set and no numeric_path defaults to scalar_f32 and is refused, while one with neither passes.
  if (ftz != (path == "packed_f32x2")) {
    return Failure::unsupported("Internal elementwise numerical contract is inconsistent: path=" + path +
                                ", ftz=" + (ftz ? "True" : "False"));
  }
  Result<std::optional<int64_t>> slots = tile_owner_driven_extent(e, call, owner_driven);
  if (!slots.ok()) return std::move(slots).failure();
  // An extent selects one iteration per owner slot, with that extent as the count; without one,
  // the loop visits every destination element.
  Done loop = slots.value() ? owner_slot_loop(e, call, descriptor, *slots.value(), rounding_mode, ftz, op_id)
                            : element_loop(e, call, descriptor, rounding_mode, ftz, op_id);
  if (!loop.ok()) return loop;
  // Emitted once, after the whole loop, and only if the loop was written successfully.
  return tile_emit_elementwise_completion(e, call);
}

}  // namespace frontend::emit::tile
