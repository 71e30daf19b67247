// The geometry of one warp buffer and the rewrite of its accesses.
//
// The scope of a warp allocation must launch one threadIdx.x variable t
// whose extent w divides the warp size; the stores into the buffer (and
// the tensor-core calls that fill it) must index it linearly in t with one
// positive constant coefficient c. Element i then lives in lane
// (i mod c·w) div c at local position (i div c·w)·c + i mod c.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/visit.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/downcast.h"
#include "passes/storage/value_error.h"
#include "passes/storage/warp_memory.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/iter_var.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::binary_op;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

constexpr frame::Override kWarpAccessRewriterOverrides[] = {
    frame::exact<&WarpAccessRewriter::mutate_call>,        // "ir.Call"
    frame::subtype<&WarpAccessRewriter::mutate_variable>,  // "ir.Var" and derived kinds
    frame::exact<&WarpAccessRewriter::mutate_store>,       // "vura.BufferStore"
    frame::exact<&WarpAccessRewriter::mutate_load>,        // "ir.TensorLoad"
};

// The calls that take a warp buffer: at each position a buffer, after it
// the element offset into the buffer.
struct WarpCallSpec {
  const char* op;
  std::vector<int64_t> buffer_positions;
};
const std::vector<WarpCallSpec>& warp_calls() {
  static const std::vector<WarpCallSpec> specs = {
      {"vura.mma_store", {3}},
      {"vura.mma_fill", {1}},
      {"vura.ptx_legacy.mma", {6, 8, 10}},
      {"vura.ptx_legacy.ldmatrix", {3}},
      {"vura.mma_store_legacy", {3}},
      {"vura.mma_fill_legacy", {1}},
  };
  return specs;
}

int64_t constant(const ir::Expr& expr) {
  std::optional<int64_t> value = int_value(expr);
  if (!value) fail("expected a constant integer expression");
  return *value;
}

// `arg` is `buffer` itself, or "vura.buffer_data" of it alone.
bool names_buffer(const ir::Expr& arg, const vura::BufferVar& buffer,
                  const ir::Op& buffer_data_op) {
  if (arg.same_as(buffer)) return true;
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(arg);
  return call && (*call)->op.same_as(buffer_data_op) && (*call)->args.size() == 1 &&
         (*call)->args[0].same_as(buffer);
}

// Whether the variable object `var` occurs in `expr`.
bool expression_uses_variable(const ir::Expr& expr, const ir::Var& var) {
  bool found = false;
  defaults::walk_once(AnyView(expr), [&](AnyView value) {
    found = found || value.object() == static_cast<const tvm_ffi::ObjectRef&>(var).get();
    return !found;
  });
  return found;
}

// ---------------------------------------------------------------- width
struct WarpIndexState {
  std::optional<ir::PrimVar> thread_var;
  int32_t warp_size;
  int32_t width = 0;
};

VisitOutcome find_warp_attribute(VisitContext<WarpIndexState>& ctx, const vura::AttrStmt& attr) {
  if (attr->attr_key != "thread_extent") return VisitOutcome::not_handled();
  auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
  if (iter_var->thread_tag() != "threadIdx.x") return VisitOutcome::not_handled();
  const int64_t extent = constant(tvm_ffi::convert<PrimExpr>(AnyView(attr->value)));
  if (extent < INT32_MIN || extent > INT32_MAX) fail("thread extent exceeds i32");
  WarpIndexState& state = ctx.state_mut();
  if (extent <= 0 || extent > state.warp_size || state.warp_size % extent != 0) {
    fail("threadIdx.x extent must be a positive factor of the target warp size");
  }
  ir::PrimVar var = iter_var->var();
  if (!state.thread_var) {
    state.thread_var = std::move(var);
    state.width = static_cast<int32_t>(extent);
  } else if (!state.thread_var->same_as(var)) {
    fail("multiple threadIdx.x variables occur in one warp-memory scope");
  }
  return VisitOutcome::not_handled();
}

VisitOutcome find_warp_default(VisitContext<WarpIndexState>& ctx, AnyView value) {
  return defaults::visit_stmt_expr_default(ctx, value);
}

// ---------------------------------------------------------------- coefficient
struct WarpCoeffState {
  vura::BufferVar buffer;
  ir::PrimVar thread_var;
  tvm::analysis::Analyzer analyzer;
  ir::Op mma_fill_op;
  ir::Op ldmatrix_op;
  ir::Op mma_fill_legacy_op;
  ir::Op buffer_data_op;
  int64_t coefficient = 0;  // none found yet

  void update_coefficient(int64_t value) {
    if (value < 1) fail("warp-memory store index requires a positive threadIdx.x coefficient");
    if (coefficient != 0 && coefficient != value) {
      fail("warp memory has inconsistent threadIdx.x store coefficients");
    }
    coefficient = value;
  }

  void update_coefficient_from_index(const PrimExpr& index) {
    TypedArray<PrimExpr> linear = tvm::analysis::detect_linear_equation(index, {thread_var});
    if (linear.size() != 2) fail("warp-memory store index is not linear in threadIdx.x");
    update_coefficient(constant(analyzer.canonical_simplify(linear[0])));
  }
};
using CoeffContext = VisitContext<WarpCoeffState>;

VisitOutcome find_coefficient_call(CoeffContext& ctx, const ir::Call& call) {
  WarpCoeffState& state = ctx.state_mut();
  const TypedArray<ir::Expr>& args = call->args;
  auto names = [&](int64_t i) { return names_buffer(args[i], state.buffer, state.buffer_data_op); };
  if ((call->op.same_as(state.mma_fill_op) || call->op.same_as(state.mma_fill_legacy_op)) &&
      args.size() >= 2 && names(1)) {
    state.update_coefficient(constant(args[0]));
  } else if (call->op.same_as(state.ldmatrix_op) && args.size() >= 5 && names(3)) {
    state.update_coefficient_from_index(tvm_ffi::convert<PrimExpr>(AnyView(args[4])));
  }
  return VisitOutcome::not_handled();
}

VisitOutcome find_coefficient_store(CoeffContext& ctx, const vura::BufferStore& store) {
  WarpCoeffState& state = ctx.state_mut();
  if (!store->buffer.same_as(state.buffer)) return VisitOutcome::not_handled();
  if (store->indices.size() != 1) fail("warp memory requires a flat one-dimensional buffer access");
  PrimExpr index = store->indices[0];
  if (store->value.dtype().lanes() == 1) {
    state.update_coefficient_from_index(index);
    return VisitOutcome::not_handled();
  }
  std::optional<tvm::prim::Ramp> ramp = frame::clone_downcast<tvm::prim::Ramp>(index);
  if (!ramp) fail("vector warp store requires a contiguous ramp index");
  if (constant((*ramp)->stride) != 1) fail("vector warp store requires unit stride");
  state.update_coefficient_from_index((*ramp)->base);
  return VisitOutcome::not_handled();
}

VisitOutcome find_coefficient_default(CoeffContext& ctx, AnyView value) {
  return defaults::visit_stmt_expr_default(ctx, value);
}

ir::Expr builtin_call(std::string_view op, ir::Type type, std::vector<ir::Expr> args) {
  return ir::Call::with_metadata(std::move(type), ir::Op::get(op), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

}  // namespace

WarpWidth find_warp_width(const vura::Stmt& scope, int32_t warp_size) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks finder(WarpIndexState{std::nullopt, warp_size},
                                        on<vura::AttrStmt>(&find_warp_attribute),
                                        catch_all(&find_warp_default));
  tvm_ffi::extra::structural_visit(scope, finder);
  WarpIndexState state = std::move(finder).into_state();
  if (!state.thread_var) fail("cannot find threadIdx.x within warp-memory scope");
  return WarpWidth{*std::move(state.thread_var), state.width};
}

int64_t find_warp_coefficient(const vura::Stmt& scope, const vura::BufferVar& buffer,
                              const ir::PrimVar& thread_var,
                              const tvm::analysis::Analyzer& analyzer) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks finder(
      WarpCoeffState{buffer, thread_var, analyzer, ir::Op::get("vura.mma_fill"),
                     ir::Op::get("vura.ptx_legacy.ldmatrix"), ir::Op::get("vura.mma_fill_legacy"),
                     ir::Op::get("vura.buffer_data")},
      on<ir::Call>(&find_coefficient_call), on<vura::BufferStore>(&find_coefficient_store),
      catch_all(&find_coefficient_default));
  tvm_ffi::extra::structural_visit(scope, finder);
  const int64_t coefficient = std::move(finder).into_state().coefficient;
  if (coefficient == 0)
    fail("could not infer a positive warp-index coefficient from a warp-memory store");
  return coefficient;
}

// ---------------------------------------------------------------- WarpAccessRewriter
const frame::MutatorType WarpAccessRewriter::kType{kWarpAccessRewriterOverrides,
                                                   &defaults::mutate_stmt_expr_default};

WarpAccessRewriter::WarpAccessRewriter(tvm::analysis::Analyzer analyzer, vura::BufferVar old_buffer,
                                       vura::BufferVar new_buffer, WarpWidth width,
                                       int64_t coefficient, int64_t group_count, int32_t warp_size)
    : Mutator(kType),
      analyzer(std::move(analyzer)),
      old_buffer(std::move(old_buffer)),
      new_buffer(std::move(new_buffer)),
      thread_var(std::move(width.thread_var)),
      coefficient(coefficient),
      group_count(group_count),
      warp_size(warp_size),
      width(width.width),
      buffer_data_op(ir::Op::get("vura.buffer_data")) {
  for (const WarpCallSpec& spec : warp_calls()) {
    call_table.push_back(WarpCallRow{ir::Op::get(spec.op), spec.buffer_positions});
  }
}

bool WarpAccessRewriter::names_warp_buffer(const ir::Expr& arg) const {
  return names_buffer(arg, old_buffer, buffer_data_op);
}

std::pair<PrimExpr, PrimExpr> WarpAccessRewriter::split_index_by_group(
    const PrimExpr& index) const {
  const tvm_ffi::DataType dtype = index.dtype();
  if (dtype.lanes() != 1) {
    std::optional<tvm::prim::Ramp> ramp = frame::clone_downcast<tvm::prim::Ramp>(index);
    if (!ramp) fail("vector warp access requires a ramp index");
    if (constant((*ramp)->stride) != 1) fail("vector warp access requires unit stride");
    auto [local_base, group] = split_index_by_group((*ramp)->base);
    auto one = ir::IntImm::from_dtype((*ramp)->stride.dtype(), 1);
    auto local = tvm::prim::Ramp::with_span(std::move(local_base), std::move(one), (*ramp)->lanes,
                                            std::nullopt);
    return {PrimExpr::unchecked(std::move(local)), std::move(group)};
  }
  auto literal = [&](int64_t value) {
    return PrimExpr::unchecked(ir::IntImm::from_dtype(dtype, value));
  };
  const PrimExpr per_lane = literal(coefficient);
  if (group_count == 1) {
    return {analyzer.canonical_simplify(binary_op("prim._OpIndexMod", index, per_lane)),
            analyzer.canonical_simplify(binary_op("prim._OpIndexDiv", index, per_lane))};
  }
  // c·w fits: it is the allocation's factor.
  const PrimExpr per_group = literal(coefficient * width);
  PrimExpr group_start =
      binary_op("prim._OpMul", binary_op("prim._OpDiv", index, per_group), per_lane);
  PrimExpr local = binary_op("prim._OpAdd", std::move(group_start),
                             binary_op("prim._OpIndexMod", index, per_lane));
  PrimExpr lane =
      binary_op("prim._OpIndexDiv", binary_op("prim._OpIndexMod", index, per_group), per_lane);
  return {analyzer.canonical_simplify(local), analyzer.canonical_simplify(lane)};
}

ir::Expr WarpAccessRewriter::mutate_call(ir::Call call, uint32_t kind) {
  const WarpCallRow* row = nullptr;
  for (const WarpCallRow& candidate : call_table) {
    if (call->op.same_as(candidate.op)) row = &candidate;
  }
  if (row == nullptr) return defaults::mutate_expr_default(*this, std::move(call), kind);
  const int64_t count = call->args.size();
  std::vector<bool> names_warp(static_cast<size_t>(count), false);
  for (int64_t p : row->buffer_positions) {
    if (p + 1 < count && names_warp_buffer(call->args[p]))
      names_warp[static_cast<size_t>(p)] = true;
  }
  // The warp buffer's own arguments become the local buffer's; the other
  // arguments are rewritten like any expression.
  std::vector<ir::Expr> args;
  for (int64_t i = 0; i < count; ++i) {
    ir::Expr arg = call->args[i];
    if (!names_warp[static_cast<size_t>(i)]) {
      args.push_back(frame::mutate_to<ir::Expr>(*this, AnyView(arg), kind));
    } else if (arg.same_as(old_buffer)) {
      args.push_back(new_buffer);
    } else {
      auto data = ir::Call::unchecked(std::move(arg));
      const vura::BufferTypeObj& local = new_buffer.ty_in_place();
      args.push_back(
          ir::Call::copy_with(data, ir::PointerType::new_(local.dtype, local.scope.view()),
                              data->op, ir::typed_array(std::vector<ir::Expr>{new_buffer})));
    }
  }
  for (int64_t p = 0; p < count; ++p) {
    if (!names_warp[static_cast<size_t>(p)]) continue;
    auto offset = tvm_ffi::convert<PrimExpr>(AnyView(args[static_cast<size_t>(p + 1)]));
    args[static_cast<size_t>(p + 1)] = split_index_by_group(offset).first;
  }
  return ir::Call::copy_with(call, call->ty, call->op, ir::typed_array(std::move(args)));
}

ir::Expr WarpAccessRewriter::mutate_variable(ir::Var var) {
  if (var.same_as(old_buffer)) fail("warp buffer address cannot be accessed directly");
  return var;
}

vura::Stmt WarpAccessRewriter::mutate_store(vura::BufferStore store, uint32_t kind) {
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  if (!store->buffer.same_as(old_buffer)) {
    if (value.same_as(store->value) && defaults::array_same_as(indices, store->indices))
      return store;
    return ir::make_node<vura::BufferStore>(store->span, store->buffer, std::move(value),
                                            std::move(indices));
  }
  if (indices.size() != 1) fail("warp memory requires a flat buffer store");
  PrimExpr local = split_index_by_group(indices[0]).first;
  return ir::make_node<vura::BufferStore>(store->span, new_buffer, std::move(value),
                                          ir::typed_array(std::vector{std::move(local)}));
}

ir::Expr WarpAccessRewriter::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  if (!load->buffer.same_as(old_buffer)) {
    if (defaults::array_same_as(indices, load->indices)) return load;
    return ir::TensorLoad::copy_with(load, load->buffer, std::move(indices));
  }
  if (indices.size() != 1) fail("warp memory requires a flat buffer load");
  auto [local, lane] = split_index_by_group(indices[0]);
  if (expression_uses_variable(local, thread_var))
    fail("lowered local warp index still depends on threadIdx.x");
  ir::TensorLoad local_load =
      ir::TensorLoad::from_buffer_with_span(new_buffer, {local}, load->span);
  if (analyzer.can_prove_equal(lane, thread_var)) return local_load;
  ir::Expr mask = builtin_call("vura.tvm_warp_activemask", ir::PrimType::new_("uint32"), {});
  ir::Type type = local_load->ty;
  return builtin_call("vura.tvm_warp_shuffle", std::move(type),
                      {std::move(mask), std::move(local_load), std::move(lane),
                       ir::IntImm::new_("int32", width), ir::IntImm::new_("int32", warp_size)});
}

}  // namespace passes::storage
