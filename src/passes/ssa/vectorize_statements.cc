// Calls, loads, lets, stores and the statements inside a vectorized loop.
// A statement whose condition, extent or value cannot be expressed on
// vectors becomes a serial loop over the lanes (Vectorizer::scalarize);
// each of these rules consumes the scalarization flag raised inside its own
// statement, so that the flag never reaches a sibling.
#include <algorithm>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/defaults/mutate.h"
#include "passes/ssa/vectorizer.h"
#include "tvm/analysis/side_effect.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/transform/utils.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using ir::Expr;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;

// DLPack's float4_e2m1fn: two values a byte, so lanes are not scaled by bits.
constexpr uint8_t kFloat4Code = 17;
// Store lane counts are 16-bit quantities; wider products are clamped.
constexpr uint64_t kMaxStoreLanes = 65535;

// A call rebuilt by a vectorizing rule: the call's span, op and attributes,
// no type list.
Expr vector_call(const ir::CallObj& call, ir::PrimType type, std::vector<Expr> args) {
  return ir::Call::from_complete_fields(call.span, std::move(type), call.op,
                                        ir::typed_array(std::move(args)),
                                        call.attrs, tvm_ffi::TypedArray<ir::Type>());
}

ir::Var fresh_like(const ir::Var& var, const PrimExpr& value) {
  return ir::Var::with_optional_type_and_span(var->name.view(), value->ty, std::nullopt);
}

}  // namespace

// ---------------------------------------------------------------- calls

// A conditional call keeps a scalar condition and widens its values; a
// reinterpretation keeps the bit width; a call of a vectorizable operator
// takes vector arguments; any other call with a vector argument scalarizes.
Expr Vectorizer::mutate_call(ir::Call call, uint32_t kind) {
  const ir::CallObj& c = *call.get();
  ir::PrimType type = primitive_type(call);
  if (c.op.same_as(if_then_else_op) && c.args.size() == 3) return mutate_if_then_else(call, type, kind);
  if (c.op.same_as(reinterpret_op) && c.args.size() == 1) return mutate_reinterpret(call, type, kind);
  std::optional<bool> vectorizable = tvm::analysis::operator_bool_attr(AnyView(c.op), "TVectorizable");
  if (!vectorizable.value_or(false) || type->dtype.lanes() < 0) {
    return mutate_non_vectorizable_call(call, kind);
  }
  // The pure intrinsic's first argument names the intrinsic.
  int64_t first = 0;
  if (c.op.same_as(pure_intrin_op)) {
    if (c.args.empty()) throw tvm_ffi::Error("IndexError", "Array get index out of bound");
    first = 1;
  }
  uint32_t common_lanes = 0;
  std::vector<Expr> args = mutate_call_args(c.args, first, common_lanes, kind);
  bool same = true;
  for (size_t i = 0; i < args.size() && same; ++i) same = args[i].same_as(c.args[static_cast<int64_t>(i)]);
  if (same) return call;
  return vector_call(c, with_lane_count(type, common_lanes, false), std::move(args));
}

std::vector<Expr> Vectorizer::mutate_call_args(const tvm_ffi::TypedArray<Expr>& args, int64_t first,
                                               uint32_t& common_lanes, uint32_t kind) {
  std::vector<Expr> out;
  common_lanes = 0;
  for (int64_t i = 0; i < args.size(); ++i) {
    if (i < first) {
      out.push_back(args[i]);
      continue;
    }
    auto arg = frame::mutate_to<Expr>(*this, AnyView(args[i]), kind);
    if (auto primitive = tvm_ffi::try_convert<PrimExpr>(AnyView(arg))) {
      common_lanes = std::max(common_lanes, lane_count(*primitive));
    }
    out.push_back(std::move(arg));
  }
  for (size_t i = static_cast<size_t>(first); i < out.size(); ++i) {
    auto primitive = tvm_ffi::try_convert<PrimExpr>(AnyView(out[i]));
    if (primitive && lane_count(*primitive) != common_lanes) {
      out[i] = broadcast_to(*std::move(primitive), common_lanes, false);
    }
  }
  return out;
}

Expr Vectorizer::mutate_non_vectorizable_call(const ir::Call& call, uint32_t kind) {
  const ir::CallObj& c = *call.get();
  std::vector<Expr> args;
  bool changed = false;
  for (int64_t i = 0; i < c.args.size(); ++i) {
    auto arg = frame::mutate_to<Expr>(*this, AnyView(c.args[i]), kind);
    auto primitive = tvm_ffi::try_convert<PrimExpr>(AnyView(arg));
    if (primitive && is_vector(*primitive)) {
      need_scalarize = true;
      return call;
    }
    changed = changed || !arg.same_as(c.args[i]);
    args.push_back(std::move(arg));
  }
  if (!changed) return call;
  return ir::Call::from_complete_fields(c.span, c.ty, c.op, ir::typed_array(std::move(args)), c.attrs,
                                        c.type_list);
}

// Always a new call; a condition that became a vector scalarizes.
Expr Vectorizer::mutate_if_then_else(const ir::Call& call, const ir::PrimType& type, uint32_t kind) {
  const ir::CallObj& c = *call.get();
  PrimExpr condition = mutate_prim(as_prim(c.args[0]), kind);
  if (is_vector(condition)) {
    need_scalarize = true;
    return call;
  }
  PrimExpr if_true = mutate_prim(as_prim(c.args[1]), kind);
  PrimExpr if_false = mutate_prim(as_prim(c.args[2]), kind);
  uint32_t lanes = std::max(lane_count(if_true), lane_count(if_false));
  bool scalable = is_scalable(if_true) || is_scalable(if_false);
  return vector_call(c, with_lane_count(type, lanes, scalable),
                     {std::move(condition), broadcast_to(std::move(if_true), lanes, scalable),
                      broadcast_to(std::move(if_false), lanes, scalable)});
}

// The result keeps the argument's total bit width.
Expr Vectorizer::mutate_reinterpret(const ir::Call& call, const ir::PrimType& type, uint32_t kind) {
  const ir::CallObj& c = *call.get();
  PrimExpr value = as_prim(c.args[0]);
  PrimExpr rewritten = mutate_prim(value, kind);
  if (rewritten.same_as(value)) return call;
  tvm_ffi::DataType from = rewritten.dtype();
  tvm_ffi::DataType to = type->dtype;
  uint32_t lanes = lane_count(rewritten);
  bool scalable = is_scalable(rewritten);
  if (!scalable && from.code() != kFloat4Code && to.code() != kFloat4Code) {
    if (to.bits() == 0) value_error("cannot reinterpret a vector as a type of zero bits");
    lanes = (uint32_t{from.bits()} * lanes) / to.bits();
  }
  ir::PrimType result_type = with_lane_count(type, lanes, scalable);
  return vector_call(c, std::move(result_type), {std::move(rewritten)});
}

// ---------------------------------------------------------------- loads and lets

// The host types the new load, a vector when an index is.
Expr Vectorizer::mutate_load(ir::TensorLoad load, uint32_t kind) {
  const ir::TensorLoadObj& l = *load.get();
  std::vector<tvm_ffi::Any> indices;
  bool changed = false;
  for (int64_t i = 0; i < l.indices.size(); ++i) {
    PrimExpr index = mutate_prim(l.indices[i], kind);
    changed = changed || !index.same_as(l.indices[i]);
    indices.emplace_back(std::move(index));
  }
  if (!changed) return load;
  static tvm_ffi::GlobalFunction buffer_load("vura.BufferLoad");
  return ir::call_host<PrimExpr>(buffer_load, l.buffer, tvm_ffi::Array::from(std::move(indices)),
                                 l.span.ref());
}

// A let whose value became a vector binds a fresh vector variable, which
// its body reads.
Expr Vectorizer::mutate_let(prim::Let let, uint32_t kind) {
  const prim::LetObj& l = *let.get();
  PrimExpr value = mutate_prim(l.value, kind);
  if (lane_count(value) == lane_count(l.value)) {
    auto var = tvm_ffi::convert<ir::PrimVar>(AnyView(l.var));
    record_let(var, var);
    PrimExpr body = mutate_prim(l.body, kind);
    if (value.same_as(l.value) && body.same_as(l.body)) return let;
    return prim::Let::with_span(std::move(var), std::move(value), std::move(body), std::nullopt);
  }
  ir::Var vector_var = fresh_like(l.var, value);
  record_let(l.var, vector_var);
  PrimExpr body = mutate_prim(l.body, kind);
  return prim::Let::with_span(std::move(vector_var), std::move(value), std::move(body), std::nullopt);
}

void Vectorizer::record_let(const ir::Var& var, ir::Var replacement) {
  ++changes_;
  bindings_.set(var, Binding{std::move(replacement), std::nullopt});
}

void Vectorizer::record_bind(const vura::Bind& bind, std::optional<ir::Var> replacement,
                             bool differs_by_lane) {
  ++changes_;
  std::optional<size_t> lane_bind;
  if (differs_by_lane) {
    lane_bind = lane_binds_.size();
    lane_binds_.push_back(bind);
  }
  bindings_.set(bind->var, Binding{std::move(replacement), lane_bind});
}

// ---------------------------------------------------------------- statements

// The store writes as many lanes as its widest part; the last index and the
// value are broadcast to them.
Stmt Vectorizer::mutate_store(vura::BufferStore store, uint32_t kind) {
  const vura::BufferStoreObj& s = *store.get();
  size_t mark = statement_mark();
  std::vector<PrimExpr> indices;
  bool changed = false;
  for (int64_t i = 0; i < s.indices.size(); ++i) {
    indices.push_back(mutate_prim(s.indices[i], kind));
    changed = changed || !indices.back().same_as(s.indices[i]);
  }
  PrimExpr value = mutate_prim(s.value, kind);
  if (take_scalarize_flag()) return scalarize(store, mark);
  if (!changed && value.same_as(s.value)) return store;
  if (indices.empty()) value_error("a BufferStore requires at least one index");
  int32_t element_lanes = s.buffer.ty_in_place().dtype->dtype.lanes();
  uint64_t lanes = static_cast<uint64_t>(std::max(1, element_lanes < 0 ? -element_lanes : element_lanes));
  for (size_t i = 0; i + 1 < indices.size(); ++i) {
    if (is_scalable(indices[i])) value_error("only the last buffer index may be scalable");
    lanes = std::min(kMaxStoreLanes, lanes * lane_count(indices[i]));
  }
  PrimExpr& last = indices.back();
  uint64_t widened = lanes * lane_count(last);
  uint64_t store_lanes = widened > kMaxStoreLanes ? kMaxStoreLanes : std::max<uint64_t>(widened, lane_count(value));
  if (store_lanes % lanes != 0) value_error("vectorized store lanes cannot be represented by its final index");
  bool scalable = is_scalable(last);
  last = broadcast_to(std::move(last), static_cast<uint32_t>(store_lanes / lanes), scalable);
  value = broadcast_to(std::move(value), static_cast<uint32_t>(store_lanes), scalable);
  return ir::make_node<vura::BufferStore>(s.span, s.buffer, std::move(value),
                                          ir::typed_array(std::move(indices)));
}

// A nested loop keeps its kind and gets its body vectorized; an extent that
// depends on the vectorized loop scalarizes it.
Stmt Vectorizer::mutate_loop(vura::For loop, uint32_t kind) {
  const vura::ForObj& l = *loop.get();
  if (utils::int_value(l.min) != 0) value_error("a loop nested inside vectorization must start at zero");
  if (!is_fixed_scalar(l.extent)) value_error("a nested loop extent must initially be scalar");
  size_t mark = statement_mark();
  PrimExpr extent = mutate_prim(l.extent, kind);
  if (take_scalarize_flag() || is_vector(extent)) return scalarize(loop, mark);
  Stmt body = mutate_statement(l.body, kind);
  if (extent.same_as(l.extent) && body.same_as(l.body)) return loop;
  return vura::For::copy_with(loop, l.loop_var, l.min, std::move(extent), std::move(body));
}

// The branches are vectorized under a scalar condition; a condition that
// depends on the vectorized loop scalarizes the whole conditional.
Stmt Vectorizer::mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
  const vura::IfThenElseObj& b = *branch.get();
  if (!is_fixed_scalar(b.condition)) value_error("an IfThenElse condition must initially be scalar");
  size_t mark = statement_mark();
  PrimExpr condition = mutate_prim(b.condition, kind);
  bool condition_failed = take_scalarize_flag();
  Stmt then_branch = mutate_statement(b.then_branch, kind);
  std::optional<Stmt> else_branch;
  if (b.else_branch) else_branch = mutate_statement(b.else_branch.ref(), kind);
  if (condition_failed || is_vector(condition)) return scalarize(branch, mark);
  if (condition.same_as(b.condition) && then_branch.same_as(b.then_branch) &&
      (else_branch ? else_branch->same_as(b.else_branch.ref()) : !b.else_branch)) {
    return branch;
  }
  return ir::make_node<vura::IfThenElse>(b.span, std::move(condition), std::move(then_branch),
                                         ir::OptionalRef<Stmt>(std::move(else_branch)));
}

Stmt Vectorizer::mutate_while(vura::While /*loop*/) {
  value_error("a while loop inside a vectorized loop is not supported");
}

// A value that became a vector binds a fresh vector variable, which the
// statements after the Bind read. A Bind that must be scalarized binds its
// variable inside the serial loop only: every later use of it scalarizes
// its statement too.
Stmt Vectorizer::mutate_binding(vura::Bind bind, uint32_t kind) {
  const vura::BindObj& b = *bind.get();
  size_t mark = statement_mark();
  std::optional<PrimExpr> value = tvm_ffi::try_convert<PrimExpr>(AnyView(b.value));
  if (!value) {
    Stmt rebuilt = defaults::mutate_stmt_default(*this, bind, kind);
    if (!take_scalarize_flag()) return rebuilt;
    record_bind(bind, std::nullopt, true);
    return scalarize(bind, mark);
  }
  PrimExpr rewritten = mutate_prim(*value, kind);
  if (take_scalarize_flag()) {
    record_bind(bind, std::nullopt, true);
    return scalarize(bind, mark);
  }
  if (bindings_.contains(b.var)) value_error("a Bind variable may only be defined once");
  if (lane_count(rewritten) == lane_count(*value)) {
    auto var = tvm_ffi::convert<ir::PrimVar>(AnyView(b.var));
    record_bind(bind, var, false);
    if (rewritten.same_as(*value)) return bind;
    return vura::Bind::with_span(std::move(var), std::move(rewritten), b.span);
  }
  ir::Var vector_var = fresh_like(b.var, rewritten);
  record_bind(bind, vector_var, true);
  return vura::Bind::with_span(std::move(vector_var), std::move(rewritten), std::nullopt);
}

// Everything else by default; a statement among them that holds what could
// not be vectorized is scalarized as a whole.
frame::MutateResult Vectorizer::mutate_default(frame::Mutator& self, AnyView value, uint32_t kind) {
  auto& v = static_cast<Vectorizer&>(self);
  size_t mark = v.statement_mark();
  frame::MutateResult result = defaults::mutate_stmt_expr_default(self, value, kind);
  if (result.is_error() || !ir::is_kind(value.type_index(), ir::Kind::Stmt) || !v.take_scalarize_flag()) {
    return result;
  }
  Stmt stmt = Stmt::unchecked(tvm_ffi::ObjectRef::borrow(value.object()));
  return frame::MutateResult::value(Any(v.scalarize(stmt, mark)));
}

}  // namespace passes::ssa
