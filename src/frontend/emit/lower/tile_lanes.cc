// Per-lane evaluation for the tile emitters.
#include "frontend/emit/lower/tile_lanes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/kernel/vector.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/calls.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/lower/tmem.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit {

// Must stay sorted by byte value, because it is searched by bisection: a name out of order may not
// be found and its call would then count as not selectable. Digits sort before "_", and "_" before
// lower-case letters. Being listed is necessary but not sufficient, since selectable_call turns
// down some forms of listed calls.
const std::array<std::string_view, 66> kLaneSelectableCalls = {
    "prim.if_then_else",
    "prim.log2",
    "vura.address_of",
    "vura.cuda.__activemask",
    "vura.cuda.__shfl_down_sync",
    "vura.cuda.__shfl_sync",
    "vura.cuda.__shfl_up_sync",
    "vura.cuda.__shfl_xor_sync",
    "vura.cuda.any_sync",
    "vura.cuda.ballot_sync",
    "vura.cuda.bfloat1622float2",
    "vura.cuda.bfloat162float",
    "vura.cuda.clock64",
    "vura.cuda.cta_reduce",
    "vura.cuda.elect_sync",
    "vura.cuda.fadd2_rn",
    "vura.cuda.fdividef",
    "vura.cuda.ffs_u32",
    "vura.cuda.float22bfloat162_rn",
    "vura.cuda.float22bfloat162_rn_from_float2",
    "vura.cuda.float2_x",
    "vura.cuda.float2_y",
    "vura.cuda.float_as_uint",
    "vura.cuda.fmul2_rn",
    "vura.cuda.fp8x4_e4m3_from_float4",
    "vura.cuda.get_tmem_addr",
    "vura.cuda.half2float",
    "vura.cuda.hmax2",
    "vura.cuda.hmin2",
    "vura.cuda.make_float2",
    "vura.cuda.mov_sreg",
    "vura.cuda.quov_mark",
    "vura.cuda.quov_official_event",
    "vura.cuda.quov_range_end",
    "vura.cuda.quov_range_pop",
    "vura.cuda.quov_range_push",
    "vura.cuda.quov_range_start",
    "vura.cuda.quov_sentinel_token",
    "vura.cuda.reduce_add_sync_u32",
    "vura.cuda.reduce_min_sync_u32",
    "vura.cuda.sm100_2sm_leader_smem_addr",
    "vura.cuda.smem_addr_from_uint64",
    "vura.cuda.syncthreads_and",
    "vura.cuda.syncthreads_or",
    "vura.cuda.thread_rank",
    "vura.cuda.uint_as_float",
    "vura.cuda.warp_reduce",
    "vura.exp",
    "vura.fabs",
    "vura.fma",
    "vura.isnullptr",
    "vura.log",
    "vura.log1p",
    "vura.popcount",
    "vura.reinterpret",
    "vura.rsqrt",
    "vura.sigmoid",
    "vura.timer_end_cuda",
    "vura.timer_finalize_cuda",
    "vura.timer_init_cuda",
    "vura.timer_start_cuda",
    "vura.tvm_warp_activemask",
    "vura.tvm_warp_shuffle",
    "vura.tvm_warp_shuffle_down",
    "vura.tvm_warp_shuffle_up",
    "vura.tvm_warp_shuffle_xor",
};

namespace {

// Listed calls that exchange values between lanes: selectable only in
// their argument-less form.
constexpr std::array<std::string_view, 16> kLaneExchangingCalls = {
    "vura.cuda.__shfl_down_sync", "vura.cuda.__shfl_sync",      "vura.cuda.__shfl_up_sync",
    "vura.cuda.__shfl_xor_sync",  "vura.cuda.any_sync",         "vura.cuda.ballot_sync",
    "vura.cuda.cta_reduce",       "vura.cuda.reduce_add_sync_u32", "vura.cuda.reduce_min_sync_u32",
    "vura.cuda.syncthreads_and",  "vura.cuda.syncthreads_or",   "vura.cuda.warp_reduce",
    "vura.tvm_warp_shuffle",      "vura.tvm_warp_shuffle_down", "vura.tvm_warp_shuffle_up",
    "vura.tvm_warp_shuffle_xor",
};

// Requires `sorted` to be in ascending order. The empty name that stands for a call without a name
// is not in the list, so it yields false.
bool in_sorted_list(std::span<const std::string_view> sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Declared ahead because the functions below call each other in a cycle: a node asks about its
// operands, and they come back through this entry.
Result<bool> selectable(Emitter& e, const tvm_ffi::ObjectRef& node);

// Every expression of `nodes` selectable, tested in order.
Result<bool> all_selectable(Emitter& e, std::span<const tvm_ffi::ObjectRef> nodes) {
  // Stops at the first failure or the first "no", so operands after it are not examined and a
  // failure among them is not reported. An empty span gives true, which makes a listed call
  // without arguments selectable unless an earlier rule refuses it.
  for (const tvm_ffi::ObjectRef& node : nodes) {
    Result<bool> answer = selectable(e, node);
    if (!answer.ok() || !answer.value()) return answer;
  }
  return true;
}

// A load can be narrowed to one lane when it is not a vector load and its indices can be narrowed
// too. A source that is not a typed buffer is a failure, not a "no".
Result<bool> selectable_load(Emitter& e, const tvm::ir::TensorLoad& load) {
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return Failure::not_covered("TensorLoad source is not a typed buffer");
  Result<std::optional<std::string>> vector = analyze::classify_vector_buffer_load(e.ctx, load, *buffer);
  if (!vector.ok()) return std::move(vector).failure();
  if (vector.value()) return false;
  std::vector<tvm_ffi::ObjectRef> indices;
  for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
  return all_selectable(e, indices);
}

Result<bool> selectable_call(Emitter& e, const tvm_ffi::ObjectRef& node) {
  Result<std::optional<std::string>> name = decode::call_name(node);
  if (!name.ok()) return std::move(name).failure();
  const std::string op = name.value().value_or("");
  if (!in_sorted_list(kLaneSelectableCalls, op)) return false;
  const tvm::ir::Call call = tvm::ir::Call::unchecked(node);
  const auto& args = call->args;
  // An exchange needs the values of other lanes, so its arguments cannot be evaluated at the
  // chosen lane alone. Without arguments there is nothing to narrow, and the call goes on to the
  // tests below.
  if (std::find(kLaneExchangingCalls.begin(), kLaneExchangingCalls.end(), op) != kLaneExchangingCalls.end() &&
      args.size() > 0) {
    return false;
  }
  // Refused in any form although the name is in the selectable list, so finding it there does not
  // settle the answer.
  if (op == "vura.address_of") return false;
  if (op == "vura.reinterpret") {
    Result<std::string> own = analyze::dtype_of(node);
    if (!own.ok()) return std::move(own).failure();
    // A reinterpretation to or from a handle is refused, whichever side the handle is on. The loop
    // does not stop at the first handle, so a dtype that cannot be read is reported even after one
    // was found.
    bool handle = own.value() == "handle";
    for (int64_t i = 0; i < args.size(); ++i) {
      Result<std::string> dtype = analyze::dtype_of(args[i]);
      if (!dtype.ok()) return std::move(dtype).failure();
      handle = handle || dtype.value() == "handle";
    }
    if (handle) return false;
  }
  std::vector<tvm_ffi::ObjectRef> operands;
  for (int64_t i = 0; i < args.size(); ++i) {
    // String arguments have no value per lane and are left out. The remaining operands decide the
    // answer, and a call with only strings is selectable.
    if (analyze::kind(args[i]) != "StringImm") operands.push_back(args[i]);
  }
  return all_selectable(e, operands);
}

// True only for kinds that are known to work at one lane. Any other kind, or a node without a
// kind, gives false, which is not an error: expression_at_lane then evaluates the expression for
// the whole warp and picks the lane afterwards.
Result<bool> selectable_node(Emitter& e, const tvm_ffi::ObjectRef& node) {
  const std::optional<std::string_view> kind = analyze::kind(node);
  if (!kind) return false;
  if (*kind == "Var" || *kind == "IntImm" || *kind == "FloatImm" || *kind == "StringImm") return true;
  if (*kind == "Ramp" || *kind == "Shuffle") return false;
  if (*kind == "TensorLoad") return selectable_load(e, tvm::ir::TensorLoad::unchecked(node));
  // Tested ahead of the Call branch, because the list used there has no bitwise operators and
  // would turn down one that is held as a call.
  if (std::optional<analyze::BitwiseExpr> bitwise = analyze::bitwise_expr(node)) {
    return all_selectable(e, bitwise->operands);
  }
  if (*kind == "Cast") return selectable(e, tvm::prim::Cast::unchecked(node)->value);
  if (*kind == "Let") {
    const tvm::prim::Let let = tvm::prim::Let::unchecked(node);
    // The bound value and the body must both qualify. Uses of the bound variable in the body are
    // plain Var nodes, which are accepted as they are, so the value has to be tested here.
    const tvm_ffi::ObjectRef parts[] = {let->value, let->body};
    return all_selectable(e, parts);
  }
  // Arithmetic kinds come from the schema, while comparisons and the two logical operators are
  // named here. All of them are read as two operands, and a node that does not yield such a pair
  // is not selectable.
  if (e.ctx.schema.arithmetic_node_kinds.contains(*kind) || *kind == "LT" || *kind == "LE" || *kind == "GT" ||
      *kind == "GE" || *kind == "EQ" || *kind == "NE" || *kind == "And" || *kind == "Or") {
    auto operands = analyze::topology_operands(node);
    if (!operands) return false;
    const tvm_ffi::ObjectRef parts[] = {operands->first, operands->second};
    return all_selectable(e, parts);
  }
  if (*kind == "Not") return selectable(e, tvm::prim::Not::unchecked(node)->operand);
  if (*kind == "Select") {
    const tvm::prim::Select select = tvm::prim::Select::unchecked(node);
    // All three parts must qualify, even though a single lane takes the value of just one arm,
    // because the whole expression is lowered in one mode.
    const tvm_ffi::ObjectRef parts[] = {select->condition, select->true_value, select->false_value};
    return all_selectable(e, parts);
  }
  if (*kind == "Call") return selectable_call(e, node);
  return false;
}

// Operands return here and not to selectable_node, so each level of a deep expression passes
// through the recursion guard.
Result<bool> selectable(Emitter& e, const tvm_ffi::ObjectRef& node) {
  return support::guard_recursion([&] { return selectable_node(e, node); });
}

// The value of `expr` at the lane as an "i64".
Result<RustValue> i64_at_lane(Emitter& e, const tvm::ir::Expr& expr, std::string_view lane,
                              const std::optional<NestedLoadSite>& site) {
  // `site` is copied into the call, so a caller can use the same site for several expressions in a
  // row, as tmem_coordinates_at_lane does.
  Result<RustValue> value = expression_at_lane(e, expr, lane, site);
  if (!value.ok()) return value;
  return e.as_i64(std::move(value).value());
}

// Puts the emitter's site and selected lane back when it goes.
class LaneStateGuard {
 public:
  // The constructor only saves copies and changes nothing. The holder sets the new site and lane
  // afterwards, and may leave by any return without undoing them.
  explicit LaneStateGuard(Emitter& e) : e_(e), site_(e.nested_load_site), lane_(e.lane_context) {}
  ~LaneStateGuard() {
    e_.nested_load_site = std::move(site_);
    e_.lane_context = std::move(lane_);
  }
  // A copy would restore the saved state a second time, possibly over values set in between.
  LaneStateGuard(const LaneStateGuard&) = delete;
  LaneStateGuard& operator=(const LaneStateGuard&) = delete;

 private:
  // Held by reference, so the emitter must outlive the guard.
  Emitter& e_;
  std::optional<NestedLoadSite> site_;
  std::optional<std::string> lane_;
};

}  // namespace

NestedLoadSite own_site() { return {NestedLoadSite::Kind::kExpression, std::nullopt, ""}; }

// The operation number is kept as a signed integer in the site. A missing number stays missing and
// does not become 0.
NestedLoadSite source_site(std::optional<uint64_t> op_id) {
  return {NestedLoadSite::Kind::kOperation, op_id ? std::optional<int64_t>(static_cast<int64_t>(*op_id)) : std::nullopt,
          ""};
}

NestedLoadSite lane_site(std::string_view lane) {
  return {NestedLoadSite::Kind::kSelectedLane, std::nullopt, std::string(lane)};
}

// Combines lane_site and source_site: the site carries both the lane text and the operation
// number, which may be absent.
NestedLoadSite lane_source_site(std::string_view lane, std::optional<uint64_t> op_id) {
  return {NestedLoadSite::Kind::kSelectedLaneOperation,
          op_id ? std::optional<int64_t>(static_cast<int64_t>(*op_id)) : std::nullopt, std::string(lane)};
}

// The message takes the text field that holds the lane in the other kinds, so that field must be
// read according to the kind.
NestedLoadSite rejected_site(std::string_view message) {
  return {NestedLoadSite::Kind::kRefused, std::nullopt, std::string(message)};
}

// A "yes" means that the expression may be lowered with the lane fixed from the start. A "no"
// means that it has to be evaluated for the whole warp first.
Result<bool> can_select_lane(Emitter& e, const tvm::ir::Expr& expr) { return selectable(e, expr); }

Result<RustValue> expression_at_lane(Emitter& e, const tvm::ir::Expr& expr, std::string_view lane_text,
                                     std::optional<NestedLoadSite> site) {
  // The lane text may live in the emitter's current site, which is replaced
  // below: keep a copy.
  const std::string lane(lane_text);
  // Asked before the emitter's state is touched, so a failure here leaves nothing to restore.
  Result<bool> single = can_select_lane(e, expr);
  if (!single.ok()) return std::move(single).failure();
  // The lambda bounds the guard's life: the caller's site and lane are back before value_at_lane
  // runs. Returning emit_expr's result from inside also restores them when lowering fails.
  Result<RustValue> value = [&] {
    LaneStateGuard guard(e);
    if (single.value()) {
      // A site given by the caller replaces the default in both modes. It does not decide the
      // mode: lane_context follows the answer of can_select_lane alone.
      e.nested_load_site = site ? std::move(*site) : lane_site(lane);
      e.lane_context = std::string(lane);
    } else {
      e.nested_load_site = site ? std::move(*site) : own_site();
      // Cleared so that a lane chosen by an enclosing evaluation does not apply to an expression
      // that needs the values of all lanes.
      e.lane_context.reset();
    }
    return e.emit_expr(expr);
  }();
  if (!value.ok()) return value;
  // Applied in both modes. After whole-warp evaluation, this is the step that picks the lane's
  // value out of the result.
  return e.value_at_lane(std::move(value).value(), lane);
}

Result<RustValue> emit_buffer_load_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                           std::span<const tvm::ir::Expr> indices, std::string_view lane_text,
                                           std::optional<std::string_view> extra_mask,
                                           std::optional<std::string> active_mask,
                                           std::optional<tvm_ffi::ObjectRef> source_node,
                                           std::optional<uint64_t> source_op_id) {
  // The lane text may live in the emitter's current site, which is replaced
  // below: keep a copy.
  const std::string lane(lane_text);
  // Both arguments name the source operation, so giving the two together would leave open which
  // one counts. With a node, the number is looked up from it.
  if (source_node && source_op_id) {
    return Failure::unsupported("TensorLoad cannot provide both source_node and source_op_id");
  }
  if (source_node) {
    source_op_id = calls::expr_site_number(e, *source_node);
  }
  const std::string mask = e.control_name("load_lane_access_mask");
  // The generated `?` ends the function with an error when the mask cannot be built from the lane.
  // Intersecting with the active mask leaves the mask empty for an inactive lane, so the load then
  // covers no lane at all.
  std::string expression = "WarpMask::from_lanes(std::iter::once(" + std::string(lane) +
                           ")).map_err(|error| EngineError::message(error.to_string()))? & ctx.active_mask()";
  // Both sides are put in parentheses because the extra mask is arbitrary text whose operators
  // could bind differently next to `&`. For lane 5, an extra mask without lane 5 makes the result
  // empty.
  if (extra_mask) expression = "(" + expression + ") & (" + std::string(*extra_mask) + ")";
  e.emit_line("let " + mask + " = " + expression + ";");
  Result<RustValue> value = [&] {
    LaneStateGuard guard(e);
    // The load is written as a whole-warp load with no lane selected, and the mask alone narrows
    // the access. The lane's value is taken from the result at the end.
    e.nested_load_site = own_site();
    e.lane_context.reset();
    BufferLoadOptions options;
    options.mask = mask;
    // `active_mask` does not narrow the access mask built above. It is handed on separately as the
    // register mask, and stays absent when the caller gave none.
    options.register_mask = std::move(active_mask);
    options.source_op_id = source_op_id;
    return emit_buffer_load(e, buffer, indices, options);
  }();
  if (!value.ok()) return value;
  return e.value_at_lane(std::move(value).value(), lane);
}

Result<RustValue> physical_index_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices, std::string_view lane,
                                         std::optional<NestedLoadSite> site, bool non_negative) {
  Result<analyze::LayoutInfo> info = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  const std::vector<std::string>& axes = info.value().axes;
  // Only a layout with an "m" axis has a single linear index. Other buffers are refused before an
  // offset is computed.
  if (std::find(axes.begin(), axes.end(), "m") == axes.end()) {
    return Failure::unsupported("buffer:" + buffer.get()->name.str() + ":does not have a linear physical index");
  }
  Result<tvm::ir::PrimExpr> offset = physical_element_offset(e, buffer, indices);
  if (!offset.ok()) return std::move(offset).failure();
  // The flag applies only while the offset is lowered. It is put back by hand, before the result
  // is looked at, so a failure restores it too. An early return added between the two lines would
  // leave it changed for later code.
  const bool saved = std::exchange(e.lane_index_flag, non_negative);
  Result<RustValue> index = i64_at_lane(e, offset.value(), lane, site);
  e.lane_index_flag = saved;
  return index;
}

// Builds a Rust condition that holds when the lane's own coordinate equals the element's owner on
// each owner axis. Two axes give "(a) == (x) && (b) == (y)". Lines needed for the coordinates may
// be written before the text is returned.
Result<std::string> physical_access_predicate_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                                      std::span<const tvm::ir::Expr> indices,
                                                      std::string_view lane, std::optional<NestedLoadSite> site) {
  Result<analyze::AxisCoordinates> owners = physical_owner_coordinates(e, buffer, indices);
  if (!owners.ok()) return std::move(owners).failure();
  std::string terms;
  for (const auto& [axis, coordinate] : owners.value()) {
    Result<RustValue> value = i64_at_lane(e, coordinate, lane, site);
    if (!value.ok()) return std::move(value).failure();
    std::optional<std::string> own = owner_lane_coordinate(e, axis, lane);
    if (!own) return Failure::not_covered("owner axis " + axis + " without a coordinate");
    // Each side is wrapped in parentheses since both are arbitrary expressions, and a cast or a
    // comparison inside one could otherwise group differently with `==`.
    terms += (terms.empty() ? "" : " && ") + ("(" + value.value().code + ") == (" + *own + ")");
  }
  // A buffer without owner axes is reachable from any lane, so the text is "true" and the caller
  // can still place it in a condition.
  return terms.empty() ? std::string("true") : terms;
}

Result<TmemCoordinates> tmem_coordinates_at_lane(Emitter& e, const tvm::vura::BufferVar& buffer,
                                                 std::span<const tvm::ir::Expr> indices, std::string_view lane,
                                                 std::optional<uint64_t> source_op_id,
                                                 std::optional<NestedLoadSite> site) {
  Result<analyze::LayoutInfo> info = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  // The allocated address is dereferenced further down, so its absence must be refused here,
  // before the coordinates are lowered.
  if (!info.value().tmem_allocated_addr_expr) {
    return Failure::unsupported("buffer:" + buffer.get()->name.str() + ":TMEM view has no allocated_addr");
  }
  Result<std::pair<tvm::ir::PrimExpr, tvm::ir::PrimExpr>> physical = physical_tmem_coordinates(e, buffer, indices);
  if (!physical.ok()) return std::move(physical).failure();
  // One site serves all three evaluations. `site` may have been moved from at this point, so the
  // lines below must use `chosen`. Without a site from the caller, it carries the lane and the
  // source operation number.
  const NestedLoadSite chosen = site ? std::move(*site) : lane_source_site(lane, source_op_id);
  Result<RustValue> tmem_lane = i64_at_lane(e, physical.value().first, lane, chosen);
  if (!tmem_lane.ok()) return std::move(tmem_lane).failure();
  Result<RustValue> column = i64_at_lane(e, physical.value().second, lane, chosen);
  if (!column.ok()) return std::move(column).failure();
  // The base address is lowered at the same lane as the coordinates and returned beside them, not
  // added to the column here.
  Result<RustValue> base = i64_at_lane(e, *info.value().tmem_allocated_addr_expr, lane, chosen);
  if (!base.ok()) return std::move(base).failure();
  return TmemCoordinates{std::move(tmem_lane).value(), std::move(column).value(), std::move(base).value()};
}

// A plain integer becomes a literal, so 7 gives "7_i64" and nothing is lowered. An object is
// lowered as an expression that must be uniform, with `label` naming the operand in messages.
Result<std::string> uniform_i64_operand(Emitter& e, tvm_ffi::AnyView value, std::string_view label) {
  Result<analyze::tile_forms::parse::AnyValue> read = analyze::tile_forms::parse::any_value(value);
  if (!read.ok()) return std::move(read).failure();
  // `held` refers into `read`, which therefore has to stay alive and unmoved until the end of the
  // function.
  const auto& held = read.value().value;
  if (const int64_t* number = std::get_if<int64_t>(&held)) return std::to_string(*number) + "_i64";
  if (const tvm_ffi::ObjectRef* object = std::get_if<tvm_ffi::ObjectRef>(&held)) {
    Result<RustValue> uniform = e.uniform_i64(tvm::ir::Expr::unchecked(*object), label);
    if (!uniform.ok()) return std::move(uniform).failure();
    return std::move(uniform).value().code;
  }
  // A bool is a separate alternative from int64_t, so `true` is not caught above and rendered as
  // 1. It gets its own refusal, while other types are reported as a ValueError that names the
  // type.
  if (std::holds_alternative<bool>(held)) return Failure::unsupported(std::string(label) + " must be an integer, got bool");
  return Failure::host("ValueError",
                       std::string(label) + " cannot be rendered from a " + read.value().type_name());
}

}  // namespace frontend::emit
