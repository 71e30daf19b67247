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

// The store, load and call entries handle a warp buffer without mutating its variable. A warp
// buffer that reaches the variable entry is therefore being used in some other way, which
// mutate_variable refuses.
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
  // For each position p the offset is argument p + 1.
  std::vector<int64_t> buffer_positions;
};
// Positions in a row lie at least two apart, so an offset is never itself taken for a buffer:
// "vura.ptx_legacy.mma" has buffers at 6, 8 and 10 and their offsets at 7, 9 and 11.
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

// Accepts an integer literal and does no simplification, so an expression that merely folds to a
// constant must be simplified by the caller first.
int64_t constant(const ir::Expr& expr) {
  std::optional<int64_t> value = int_value(expr);
  if (!value) fail("expected a constant integer expression");
  return *value;
}

// Whether the variable object `var` occurs in `expr`.
bool expression_uses_variable(const ir::Expr& expr, const ir::Var& var) {
  bool found = false;
  // Compares object identity, so another variable of the same name does not count. Once the
  // variable is found the callback returns false and the walk goes no deeper.
  defaults::walk_once(AnyView(expr), [&](AnyView value) {
    found = found || value.object() == static_cast<const tvm_ffi::ObjectRef&>(var).get();
    return !found;
  });
  return found;
}

// ---------------------------------------------------------------- width
// One threadIdx.x launch: its variable and extent, or the error it raises.
WarpLaunches::Launch launch_of(const vura::AttrStmt& attr, int32_t warp_size) {
  // There are three outcomes: a variable with its width, an error, or neither when the launch is
  // for another thread axis. Errors are stored and not thrown, so that a scope can be summarised
  // without failing until someone asks for its width.
  WarpLaunches::Launch launch;
  try {
    auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
    // The tag is tested before the extent is read, so a symbolic extent on another axis raises no
    // error.
    if (iter_var->thread_tag() != "threadIdx.x") return launch;
    const int64_t extent = constant(tvm_ffi::convert<PrimExpr>(AnyView(attr->value)));
    if (extent < INT32_MIN || extent > INT32_MAX) fail("thread extent exceeds i32");
    // The sign is tested first, which keeps zero out of the remainder. For a warp of 32 an extent
    // of 8 passes, while 12 fails because 32 % 12 is 8.
    if (extent <= 0 || extent > warp_size || warp_size % extent != 0) {
      fail("threadIdx.x extent must be a positive factor of the target warp size");
    }
    launch.var = iter_var->var();
    launch.width = static_cast<int32_t>(extent);
  } catch (const tvm_ffi::Error& e) {
    launch.error = e;
  }
  return launch;
}

// Returned and not thrown, because of() and then() store it as a contradiction that only width()
// raises.
tvm_ffi::Error multiple_launches() {
  return tvm_ffi::Error("ValueError", "multiple threadIdx.x variables occur in one warp-memory scope");
}

// ---------------------------------------------------------------- coefficient
struct WarpCoeffState {
  ir::PrimVar thread_var;
  tvm::analysis::Analyzer analyzer;
  int64_t coefficient = 0;  // none found yet

  // Every fill must agree on one coefficient: 4 followed by 4 is accepted, 4 followed by 2 fails.
  // Rejecting values below 1 is also what lets 0 stand for "none found yet".
  void update_coefficient(int64_t value) {
    if (value < 1) fail("warp-memory store index requires a positive threadIdx.x coefficient");
    if (coefficient != 0 && coefficient != value) {
      fail("warp memory has inconsistent threadIdx.x store coefficients");
    }
    coefficient = value;
  }

  void update_coefficient_from_index(const PrimExpr& index) {
    // For one variable a linear index yields two entries, its coefficient and the rest; an index
    // that is not linear yields an empty array. For 4 * t + 3 the first entry is 4.
    TypedArray<PrimExpr> linear = tvm::analysis::detect_linear_equation(index, {thread_var});
    if (linear.size() != 2) fail("warp-memory store index is not linear in threadIdx.x");
    // The coefficient may come back as an unfolded expression, so it is simplified before
    // constant() demands a literal.
    update_coefficient(constant(analyzer.canonical_simplify(linear[0])));
  }

  void fill_by_store(const vura::BufferStore& store) {
    if (store->indices.size() != 1) fail("warp memory requires a flat one-dimensional buffer access");
    PrimExpr index = store->indices[0];
    // A scalar store gives the coefficient directly from its index. A vector store gives it from
    // the ramp's base: a 4-lane ramp at 4 * t yields 4.
    if (store->value.dtype().lanes() == 1) return update_coefficient_from_index(index);
    std::optional<tvm::prim::Ramp> ramp = frame::clone_downcast<tvm::prim::Ramp>(index);
    if (!ramp) fail("vector warp store requires a contiguous ramp index");
    if (constant((*ramp)->stride) != 1) fail("vector warp store requires unit stride");
    update_coefficient_from_index((*ramp)->base);
  }
};

// The calls that fill a warp buffer: the position of the buffer among
// their arguments and of the index the coefficient is read from.
struct FillCallSpec {
  const char* op;
  int64_t buffer_position;
  int64_t index_position;  // -1: argument 0 is the coefficient itself
};
// Calls listed in warp_calls() but not here have their offsets rewritten but add nothing to the
// coefficient. The fill calls state it outright in argument 0, while the "ldmatrix" row derives it
// from the index that follows the buffer.
constexpr FillCallSpec kFillCalls[] = {
    {"vura.mma_fill", 1, -1},
    {"vura.mma_fill_legacy", 1, -1},
    {"vura.ptx_legacy.ldmatrix", 3, 4},
};

// The row of `call` among the fill calls, if it is one with the arguments
// the row reads.
const FillCallSpec* fill_call_row(const ir::Call& call) {
  // Built on first use and kept in the order of kFillCalls, since the loop below uses one index
  // for both tables.
  static const std::vector<ir::Op> ops = [] {
    std::vector<ir::Op> out;
    for (const FillCallSpec& spec : kFillCalls) out.push_back(ir::Op::get(spec.op));
    return out;
  }();
  for (size_t k = 0; k < ops.size(); ++k) {
    const FillCallSpec& spec = kFillCalls[k];
    // Covers every argument that warp_coefficient will read: two when the coefficient is argument
    // 0 and the buffer argument 1, five when the index is argument 4. A shorter call is not
    // treated as a fill.
    const int64_t needed = spec.index_position < 0 ? 2 : spec.index_position + 1;
    if (call->op.same_as(ops[k]) && call->args.size() >= needed) return &spec;
  }
  return nullptr;
}

// The variable `arg` names as a buffer: itself, or the one argument of
// "vura.buffer_data".
const TVMFFIObject* named_variable(const ir::Expr& arg, const ir::Op& buffer_data_op) {
  // The result is a bare pointer that serves only as an identity key for map lookups; it holds no
  // reference of its own.
  if (ir::is_kind(arg.type_index(), ir::Kind::Var)) return static_cast<const tvm_ffi::ObjectRef&>(arg).get();
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(arg);
  if (!call || !(*call)->op.same_as(buffer_data_op) || (*call)->args.size() != 1) return nullptr;
  return static_cast<const tvm_ffi::ObjectRef&>((*call)->args[0]).get();
}

ir::Expr builtin_call(std::string_view op, ir::Type type, std::vector<ir::Expr> args) {
  return ir::Call::with_metadata(std::move(type), ir::Op::get(op), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

}  // namespace

// Keeps the first threadIdx.x launch in walk order and the first thing that contradicts it.
// Nothing is thrown here; both are left for width() to judge.
WarpLaunches WarpLaunches::of(const vura::Stmt& stmt, int32_t warp_size) {
  WarpLaunches launches;
  bool decided = false;
  defaults::walk_once(AnyView(stmt), [&](AnyView value) {
    // After the outcome is settled the callback declines each remaining node, so later launches
    // cannot replace the error that was found first.
    if (decided) return false;
    if (value.type_index() != vura::AttrStmtObj::type_index()) return true;
    auto attr = value.as<vura::AttrStmt>();
    if (attr->attr_key != "thread_extent") return true;
    Launch launch = launch_of(attr, warp_size);
    if (!launch.error && !launch.var) return true;
    if (!launches.first) {
      // An error in the very first launch settles the scope, because width() will raise it
      // whatever follows.
      decided = launch.error.has_value();
      launches.first = std::move(launch);
    } else if (launch.error) {
      launches.contradiction = std::move(launch.error);
      decided = true;
    } else if (!launch.var->same_as(*launches.first->var)) {
      launches.contradiction = multiple_launches();
      decided = true;
    }
    return !decided;
  });
  return launches;
}

// Joins the summaries of two scopes as if of() had walked one after the other, so a sequence can
// be summarised from its parts. An earlier error or contradiction wins over whatever comes later.
WarpLaunches WarpLaunches::then(const WarpLaunches& after) const {
  if (!first) return after;
  if (first->error || contradiction || !after.first) return *this;
  WarpLaunches out = *this;
  if (after.first->error) {
    // An erroneous launch that is first in the later part is not first in the whole, so it turns
    // into a contradiction, just as of() records it.
    out.contradiction = after.first->error;
  } else if (!after.first->var->same_as(*first->var)) {
    out.contradiction = multiple_launches();
  } else {
    out.contradiction = after.contradiction;
  }
  return out;
}

// The single place where stored errors surface: a missing launch first, then the failure of the
// first launch, then a contradiction.
std::pair<ir::PrimVar, int32_t> WarpLaunches::width() const {
  if (!first) fail("cannot find threadIdx.x within warp-memory scope");
  if (first->error) throw *first->error;
  if (contradiction) throw *contradiction;
  return {*first->var, first->width};
}

// Records a fill only for buffers that already have a list in `fills`, so the caller must enter
// the buffers of interest beforehand. `position` is stored unchanged with each fill and lets
// warp_coefficient select among them later.
void collect_warp_fills(const vura::Stmt& stmt, uint64_t position, WarpFills& fills) {
  static const ir::Op buffer_data_op = ir::Op::get("vura.buffer_data");
  auto fill = [&](const TVMFFIObject* buffer, AnyView node) {
    if (buffer == nullptr) return;
    if (std::vector<WarpFill>* list = fills.find(buffer)) {
      list->push_back(WarpFill{position, tvm_ffi::ObjectRef::borrow(node.object())});
    }
  };
  defaults::walk_once(AnyView(stmt), [&](AnyView value) {
    const int32_t index = value.type_index();
    if (index == vura::BufferStoreObj::type_index()) {
      fill(static_cast<const tvm_ffi::ObjectRef&>(value.as<vura::BufferStore>()->buffer).get(), value);
    } else if (index == ir::CallObj::type_index()) {
      auto call = value.as<ir::Call>();
      if (const FillCallSpec* row = fill_call_row(call)) {
        fill(named_variable(call->args[row->buffer_position], buffer_data_op), value);
      }
    }
    // The walk goes on below a store or call, because a fill may be nested inside another node.
    return true;
  });
}

int64_t warp_coefficient(const std::vector<WarpFill>& fills, uint64_t position,
                         const ir::PrimVar& thread_var,
                         const tvm::analysis::Analyzer& analyzer) {
  WarpCoeffState state{thread_var, analyzer};
  for (const WarpFill& fill : fills) {
    // Only fills strictly after `position` count: with position 3, a fill recorded at 3 is skipped
    // and one at 5 is used.
    if (fill.position <= position) continue;
    if (fill.node.type_index() == vura::BufferStoreObj::type_index()) {
      state.fill_by_store(tvm_ffi::convert<vura::BufferStore>(AnyView(fill.node)));
      continue;
    }
    auto call = tvm_ffi::convert<ir::Call>(AnyView(fill.node));
    // The row is never null here, since collect_warp_fills records a call only after the same
    // lookup has succeeded.
    const FillCallSpec* row = fill_call_row(call);
    if (row->index_position < 0) {
      state.update_coefficient(constant(call->args[0]));
    } else {
      state.update_coefficient_from_index(
          tvm_ffi::convert<PrimExpr>(AnyView(call->args[row->index_position])));
    }
  }
  // Zero means that no fill lay after the position. Without a coefficient the index cannot be
  // split into lane and local part, so this is an error and not a default.
  if (state.coefficient == 0)
    fail("could not infer a positive warp-index coefficient from a warp-memory store");
  return state.coefficient;
}

// ---------------------------------------------------------------- WarpAccessRewriter
const frame::MutatorType WarpAccessRewriter::kType{
    kWarpAccessRewriterOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&WarpAccessRewriter::state_version>()};

WarpAccessRewriter::WarpAccessRewriter(tvm::analysis::Analyzer analyzer, int32_t warp_size)
    : Mutator(kType),
      analyzer(std::move(analyzer)),
      warp_size(warp_size),
      buffer_data_op(ir::Op::get("vura.buffer_data")) {
  for (const WarpCallSpec& spec : warp_calls()) {
    call_table.push_back(WarpCallRow{ir::Op::get(spec.op), spec.buffer_positions});
  }
}

// Must run before the statements that use the buffer are mutated; until then its accesses pass
// through as ordinary ones. The count goes up for a repeated buffer too, so it counts
// registrations and not distinct buffers.
void WarpAccessRewriter::add(const vura::BufferVar& buffer, WarpGeometry geometry) {
  buffers.set(buffer, std::move(geometry));
  ++buffer_count;
}

const WarpGeometry* WarpAccessRewriter::named_warp_buffer(const ir::Expr& arg) const {
  const TVMFFIObject* var = named_variable(arg, buffer_data_op);
  return var == nullptr ? nullptr : buffers.find(var);
}

// Returns the local index first and the lane second. Stores and calls use just the first part,
// loads use both.
std::pair<PrimExpr, PrimExpr> WarpAccessRewriter::split_index_by_group(
    const WarpGeometry& geometry, const PrimExpr& index) const {
  const tvm_ffi::DataType dtype = index.dtype();
  if (dtype.lanes() != 1) {
    std::optional<tvm::prim::Ramp> ramp = frame::clone_downcast<tvm::prim::Ramp>(index);
    if (!ramp) fail("vector warp access requires a ramp index");
    if (constant((*ramp)->stride) != 1) fail("vector warp access requires unit stride");
    // The base is split as a scalar and the ramp is rebuilt around its local part. The whole
    // vector gets the lane of its first element, so it is taken to lie within one lane's run of
    // consecutive elements.
    auto [local_base, group] = split_index_by_group(geometry, (*ramp)->base);
    auto one = ir::IntImm::from_dtype((*ramp)->stride.dtype(), 1);
    auto local = tvm::prim::Ramp::with_span(std::move(local_base), std::move(one), (*ramp)->lanes,
                                            std::nullopt);
    return {PrimExpr::unchecked(std::move(local)), std::move(group)};
  }
  auto literal = [&](int64_t value) {
    return PrimExpr::unchecked(ir::IntImm::from_dtype(dtype, value));
  };
  const PrimExpr per_lane = literal(geometry.coefficient);
  // With a single group every index is below c·w, so the group start is 0 and the lane needs no
  // reduction: for c = 2, index 5 gives local 1 and lane 2.
  if (geometry.group_count == 1) {
    return {analyzer.canonical_simplify(binary_op("prim._OpIndexMod", index, per_lane)),
            analyzer.canonical_simplify(binary_op("prim._OpIndexDiv", index, per_lane))};
  }
  // c·w fits: it is the allocation's factor.
  const PrimExpr per_group = literal(geometry.coefficient * geometry.width);
  // For c = 2 and w = 4, index 13 lies in group 13 / 8 = 1, which starts at local position 1 * 2 =
  // 2. Adding 13 % 2 = 1 gives local 3, and the lane is (13 % 8) / 2 = 2. The division must come
  // before the multiplication, as its rounding is what selects the group.
  PrimExpr group_start =
      binary_op("prim._OpMul", binary_op("prim._OpDiv", index, per_group), per_lane);
  PrimExpr local = binary_op("prim._OpAdd", std::move(group_start),
                             binary_op("prim._OpIndexMod", index, per_lane));
  PrimExpr lane =
      binary_op("prim._OpIndexDiv", binary_op("prim._OpIndexMod", index, per_group), per_lane);
  // Simplifying is more than tidying: mutate_load rejects a local index that still mentions the
  // thread variable, so c * t + j modulo c has to reduce to j here.
  return {analyzer.canonical_simplify(local), analyzer.canonical_simplify(lane)};
}

ir::Expr WarpAccessRewriter::mutate_call(ir::Call call, uint32_t kind) {
  const WarpCallRow* row = nullptr;
  for (const WarpCallRow& candidate : call_table) {
    if (call->op.same_as(candidate.op)) row = &candidate;
  }
  if (row == nullptr) return defaults::mutate_expr_default(*this, std::move(call), kind);
  const int64_t count = call->args.size();
  // Warp buffers are identified on the original arguments, before any mutation, because mutating
  // such an argument would end in the error of mutate_variable.
  std::vector<const WarpGeometry*> named(static_cast<size_t>(count), nullptr);
  for (int64_t p : row->buffer_positions) {
    // A buffer in the last argument has no offset after it and is not recorded. It is then mutated
    // like any other argument, which fails if it is a warp buffer.
    if (p + 1 < count) named[static_cast<size_t>(p)] = named_warp_buffer(call->args[p]);
  }
  // A warp buffer's own arguments become its local buffer's; the other
  // arguments are rewritten like any expression.
  std::vector<ir::Expr> args;
  for (int64_t i = 0; i < count; ++i) {
    ir::Expr arg = call->args[i];
    const WarpGeometry* geometry = named[static_cast<size_t>(i)];
    if (geometry == nullptr) {
      args.push_back(frame::mutate_to<ir::Expr>(*this, AnyView(arg), kind));
    } else if (ir::is_kind(arg.type_index(), ir::Kind::Var)) {
      args.push_back(geometry->local);
    } else {
      auto data = ir::Call::unchecked(std::move(arg));
      const vura::BufferTypeObj& local = geometry->local.ty_in_place();
      // The data call is kept but made to point at the local buffer, and its pointer type takes
      // the local buffer's element type and scope.
      args.push_back(
          ir::Call::copy_with(data, ir::PointerType::new_(local.dtype, local.scope.view()),
                              data->op, ir::typed_array(std::vector<ir::Expr>{geometry->local})));
    }
  }
  // A second pass, because the offsets must already be mutated when they are split. The lane part
  // is dropped, so the call works on the executing thread's own copy of the local buffer.
  for (int64_t p = 0; p < count; ++p) {
    const WarpGeometry* geometry = named[static_cast<size_t>(p)];
    if (geometry == nullptr) continue;
    auto offset = tvm_ffi::convert<PrimExpr>(AnyView(args[static_cast<size_t>(p + 1)]));
    args[static_cast<size_t>(p + 1)] = split_index_by_group(*geometry, offset).first;
  }
  return ir::Call::copy_with(call, call->ty, call->op, ir::typed_array(std::move(args)));
}

ir::Expr WarpAccessRewriter::mutate_variable(ir::Var var) {
  if (buffers.contains(var)) fail("warp buffer address cannot be accessed directly");
  return var;
}

vura::Stmt WarpAccessRewriter::mutate_store(vura::BufferStore store, uint32_t kind) {
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  const WarpGeometry* geometry = buffers.find(store->buffer);
  if (geometry == nullptr) {
    if (value.same_as(store->value) && defaults::array_same_as(indices, store->indices))
      return store;
    return ir::make_node<vura::BufferStore>(store->span, store->buffer, std::move(value),
                                            std::move(indices));
  }
  if (indices.size() != 1) fail("warp memory requires a flat buffer store");
  // The store uses only the local part, so the value goes into the executing thread's own copy.
  // For c = 4, a store at 4 * t + 1 writes local element 1.
  PrimExpr local = split_index_by_group(*geometry, indices[0]).first;
  return ir::make_node<vura::BufferStore>(store->span, geometry->local, std::move(value),
                                          ir::typed_array(std::vector{std::move(local)}));
}

ir::Expr WarpAccessRewriter::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  const WarpGeometry* geometry = buffers.find(load->buffer);
  if (geometry == nullptr) {
    if (defaults::array_same_as(indices, load->indices)) return load;
    return ir::TensorLoad::copy_with(load, load->buffer, std::move(indices));
  }
  if (indices.size() != 1) fail("warp memory requires a flat buffer load");
  auto [local, lane] = split_index_by_group(*geometry, indices[0]);
  // In a shuffle each lane contributes the value it loaded itself. If the local index varied with
  // the thread, the source lane would have loaded a different element from the one requested.
  if (expression_uses_variable(local, geometry->thread_var))
    fail("lowered local warp index still depends on threadIdx.x");
  ir::TensorLoad local_load =
      ir::TensorLoad::from_buffer_with_span(geometry->local, {local}, load->span);
  // When the lane is provably the thread's own, as for 4 * t + 1 with c = 4, the value is already
  // local and no exchange is needed. A read at 4 * (t + 1) belongs to another lane and goes
  // through the shuffle.
  if (analyzer.can_prove_equal(lane, geometry->thread_var)) return local_load;
  ir::Expr mask = builtin_call("vura.tvm_warp_activemask", ir::PrimType::new_("uint32"), {});
  ir::Type type = local_load->ty;
  // The lane is counted within a group of `width` threads and not within the whole warp, so the
  // width is passed along with the warp size.
  return builtin_call("vura.tvm_warp_shuffle", std::move(type),
                      {std::move(mask), std::move(local_load), std::move(lane),
                       ir::IntImm::new_("int32", geometry->width),
                       ir::IntImm::new_("int32", warp_size)});
}

}  // namespace passes::storage
