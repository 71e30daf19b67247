// Warp-memory lowering ("vura.LowerWarpMemory") removes the buffers of
// storage scope "warp" from a GPU kernel: one array the lanes of a warp
// share, where each lane stores the elements it owns and any lane may read
// any element. It runs after buffer flattening (every warp access has one
// index) and needs the function's "target" for the warp size.
//
// Each warp allocation becomes a "local" one holding only the elements the
// lane owns. Which lane owns what follows from the scope after the
// allocation: the extent w of threadIdx.x (the lanes sharing the buffer)
// and the coefficient c of threadIdx.x in the store indices. In every block
// of c·w elements, lane l owns the c elements from l·c. A store writes the
// storing lane's local buffer; a load reads the owning lane's local buffer
// through "vura.tvm_warp_shuffle", unless the analyzer proves the reading
// lane is the owner. This file holds the entry, the variable bounds the
// analyzer works with, and the lowering of each allocation.
#include "passes/storage/lower_warp_memory.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/analysis/fact_version.h"
#include "passes/defaults/visit.h"
#include "passes/frame/memo.h"
#include "passes/storage/warp_memory.h"
#include "support/checked_int.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/target/target.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"

namespace passes::storage {
namespace {

using tvm::vura::stmt::PrimFunc;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;
namespace checked = support::checked;

constexpr frame::Override kWarpMemoryRewriterOverrides[] = {
    frame::exact<&WarpMemoryRewriter::mutate_sequence>,  // "vura.SeqStmt"
};

bool is_thread_attribute(std::string_view key) {
  return key == "thread_extent" || key == "virtual_thread";
}

// ---------------------------------------------------------------- variable bounds
// Loop variables are bound at every loop; a thread variable at its first
// launch attribute only. They are bound before the rewrite, for all of it,
// so only a range that tells of its variable alone is bound
// (FactVersion::binds_lasting): a range over other variables would tell of
// them outside its loop too (a variable below an extent `n`, that n >= 1).
struct BoundBinder {
  tvm::analysis::Analyzer analyzer;
  // The ranges told to the analyzer: a loop met again along another path
  // binds its variable as it is bound already, and is not told again.
  passes::analysis::FactVersion ranges;
  defaults::IdentitySet bound_threads;
  // A shared node walked again right after its last walk would bind each
  // variable as it is bound already: it is walked again only after a bind
  // elsewhere.
  frame::VisitMemo once;
  uint64_t binds = 0;
};
using BoundContext = VisitContext<BoundBinder>;

VisitOutcome bind_loop(BoundContext& ctx, const vura::For& loop) {
  BoundBinder& binder = ctx.state_mut();
  const ir::Range range = ir::Range::from_min_extent_with_span(loop->min, loop->extent, std::nullopt);
  if (binder.ranges.binds_lasting(loop->loop_var, range) &&
      binder.ranges.bind_range(binder.analyzer, loop->loop_var, range)) {
    ++binder.binds;
  }
  return VisitOutcome::not_handled();
}

VisitOutcome bind_attribute(BoundContext& ctx, const vura::AttrStmt& attr) {
  if (!is_thread_attribute(attr->attr_key.view())) return VisitOutcome::not_handled();
  auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
  if (iter_var->thread_tag().empty()) {
    throw tvm_ffi::Error("ValueError", "thread extent requires a tagged IterVar");
  }
  ir::PrimVar var = iter_var->var();
  if (!tvm::transform::utils::int_value(attr->value)) return VisitOutcome::not_handled();
  if (ctx.state_mut().bound_threads.try_emplace(var).second) {
    ++ctx.state_mut().binds;
    ctx.state().analyzer.bind(var, ir::Range::from_min_extent_with_span(
                                       ir::IntImm::new_("int32", 0), attr->value, std::nullopt));
  }
  return VisitOutcome::not_handled();
}

VisitOutcome bind_once(BoundContext& ctx, AnyView value) {
  return frame::visit_once<frame::KeepWalk::kLeftState>(ctx, value, ctx.state_mut().once,
                                                        [&] { return ctx.state().binds; });
}

VisitOutcome bind_default(BoundContext& ctx, AnyView value) {
  return defaults::visit_stmt_expr_default(ctx, value);
}

void bind_variable_bounds(const vura::Stmt& body, const tvm::analysis::Analyzer& analyzer) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks binder(BoundBinder{analyzer, {}, {}, {}, 0}, catch_all(&bind_once),
                                        on<vura::For>(&bind_loop),
                                        on<vura::AttrStmt>(&bind_attribute),
                                        catch_all(&bind_default));
  tvm_ffi::extra::structural_visit(body, binder);
}

// ---------------------------------------------------------------- allocations
bool is_warp_allocation(const vura::Stmt& stmt) {
  if (stmt.type_index() != vura::AllocBufferObj::type_index()) return false;
  return vura::AllocBuffer::unchecked(stmt)->buffer.ty_in_place().scope == "warp";
}

// The number of elements of a warp buffer, lanes of vector elements counted.
int64_t warp_allocation_size(const vura::BufferTypeObj& type) {
  int64_t size = 1;
  try {
    for (AnyView cell : type.shape) {
      std::optional<int64_t> extent = tvm::transform::utils::int_value(cell.as<ir::Expr>());
      if (!extent) throw tvm_ffi::Error("ValueError", "expected a constant integer expression");
      size = checked::mul(size, *extent);
    }
    const int16_t lanes = type.dtype->dtype.lanes();
    if (lanes < 0) throw tvm_ffi::Error("ValueError", "scalable vector has no fixed lane count");
    size = checked::mul(size, lanes);
  } catch (const checked::IntegerOverflow&) {
    throw tvm_ffi::Error("ValueError", "warp allocation size overflows i64");
  }
  if (size < 1)
    throw tvm_ffi::Error("ValueError", "warp memory requires a positive constant allocation size");
  return size;
}

// `value` computed in checked arithmetic; an overflow is the ValueError
// `message`.
template <class F>
int64_t checked_or(const char* message, F&& value) {
  try {
    return value();
  } catch (const checked::IntegerOverflow&) {
    throw tvm_ffi::Error("ValueError", message);
  }
}

}  // namespace

const frame::MutatorType WarpMemoryRewriter::kType{
    kWarpMemoryRewriterOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&WarpMemoryRewriter::state_version>()};

WarpMemoryRewriter::WarpMemoryRewriter(int32_t warp_size, tvm::analysis::Analyzer analyzer)
    : Mutator(kType), analyzer(std::move(analyzer)), warp_size(warp_size) {}

vura::Stmt WarpMemoryRewriter::mutate_sequence(vura::SeqStmt seq, uint32_t kind) {
  const tvm_ffi::TypedArray<vura::Stmt>& stmts = seq->stmts;
  std::vector<vura::Stmt> out;
  bool changed = false;
  for (int64_t k = 0; k < stmts.size(); ++k) {
    vura::Stmt stmt = stmts[k];
    if (is_warp_allocation(stmt)) {
      // The allocation's scope is the rest of the sequence, flattened.
      std::vector<vura::Stmt> scope{std::move(stmt)};
      for (int64_t i = k + 1; i < stmts.size(); ++i) vura::stmt::flatten_statement(stmts[i], scope);
      for (vura::Stmt& lowered_stmt : lower_allocations(scope, kind)) out.push_back(std::move(lowered_stmt));
      return vura::Stmt::sequence_with_span(std::move(out), seq->span);
    }
    out.push_back(frame::mutate_to<vura::Stmt>(*this, AnyView(stmt), kind));
    changed = changed || !out.back().same_as(stmt);
  }
  if (!changed) return seq;
  return vura::Stmt::sequence_with_span(std::move(out), seq->span);
}

// Each warp allocation's scope is every statement after it. The launches
// of each suffix come from one backward pass over the statements, and each
// buffer's fills from one walk of each statement; then the statements are
// rewritten in order, each for the buffers allocated before it, and the
// warp allocations nested in them are lowered in their turn.
std::vector<vura::Stmt> WarpMemoryRewriter::lower_allocations(const std::vector<vura::Stmt>& scope,
                                                              uint32_t kind) {
  const size_t count = scope.size();
  std::vector<WarpLaunches> launches_after(count + 1);
  for (size_t i = count; i-- > 1;) {
    launches_after[i] = WarpLaunches::of(scope[i], warp_size).then(launches_after[i + 1]);
  }
  WarpFills fills;
  for (const vura::Stmt& stmt : scope) {
    if (is_warp_allocation(stmt)) fills.try_emplace(vura::AllocBuffer::unchecked(stmt)->buffer);
  }
  for (size_t i = 0; i < count; ++i) collect_warp_fills(scope[i], i, fills);

  WarpAccessRewriter accesses(analyzer, warp_size);
  std::vector<vura::Stmt> out;
  for (size_t i = 0; i < count; ++i) {
    if (is_warp_allocation(scope[i])) {
      auto alloc = vura::AllocBuffer::unchecked(scope[i]);
      WarpGeometry geometry = lower_allocation(alloc, launches_after[i + 1], fills, i);
      out.push_back(vura::AllocBuffer::copy_with(alloc, geometry.local));
      accesses.add(alloc->buffer, std::move(geometry));
      continue;
    }
    auto rewritten =
        tvm_ffi::convert<vura::Stmt>(frame::run(accesses, tvm_ffi::Any(scope[i])).view());
    out.push_back(frame::mutate_to<vura::Stmt>(*this, AnyView(rewritten), kind));
  }
  return out;
}

WarpGeometry WarpMemoryRewriter::lower_allocation(const vura::AllocBuffer& alloc,
                                                  const WarpLaunches& launches,
                                                  const WarpFills& fills, uint64_t position) {
  ++lowered;
  const vura::BufferVar& buffer = alloc->buffer;
  scope_updates.set(buffer, tvm_ffi::String("local"));
  const vura::BufferTypeObj& type = buffer.ty_in_place();
  const int64_t size = warp_allocation_size(type);
  std::pair<ir::PrimVar, int32_t> launch = launches.width();
  ir::PrimVar thread_var = std::move(launch.first);
  const int32_t width = launch.second;
  const int64_t coefficient =
      warp_coefficient(*fills.find(buffer), position, thread_var, analyzer);
  const int64_t factor = checked_or("warp-memory factor overflows i64",
                                    [&] { return checked::mul(width, coefficient); });
  const int64_t group_count = checked_or("invalid warp-memory allocation factor", [&] {
    if (factor == 0) throw checked::IntegerOverflow();
    return checked::add(size, factor - 1) / factor;
  });
  const int64_t aligned_size = checked_or("aligned warp allocation size overflows i64",
                                          [&] { return checked::mul(group_count, factor); });
  const int64_t local_size = aligned_size / width;

  auto local_type = ir::make_node<vura::BufferType>(
      type.span, type.dtype, tvm_ffi::String("local"),
      ir::typed_array(std::vector{ir::PrimExpr::unchecked(ir::IntImm::new_("int32", local_size))}),
      tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array()),
      ir::PrimExpr::unchecked(ir::IntImm::from_dtype(type.elem_offset.dtype(), 0)),
      type.data_alignment, type.offset_factor, type.layout, type.allocated_addr);
  return WarpGeometry{vura::buffer::with_type(buffer, std::move(local_type)), std::move(thread_var),
                      coefficient, group_count, width};
}

PrimFunc lower_warp_memory_prim_func(PrimFunc func) {
  std::optional<tvm_ffi::Any> target_attr = func->attrs->dict.get(tvm_ffi::String("target"));
  if (!target_attr)
    throw tvm_ffi::Error("ValueError", "LowerWarpMemory requires the target attribute");
  auto target = tvm_ffi::convert<tvm::target::Target>(target_attr->view());
  std::optional<tvm_ffi::Any> warp_size_attr =
      target.export_().get(tvm_ffi::String("thread_warp_size"));
  if (!warp_size_attr) return func;
  const auto warp_size = tvm_ffi::convert<int64_t>(warp_size_attr->view());
  if (warp_size == 1) return func;
  if (warp_size < INT32_MIN || warp_size > INT32_MAX) {
    throw tvm_ffi::Error("ValueError", "warp size exceeds i32");
  }
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
  bind_variable_bounds(body, analyzer);
  WarpMemoryRewriter rewriter(static_cast<int32_t>(warp_size), analyzer);
  auto lowered =
      tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, tvm_ffi::Any(std::move(body))).view());
  return tvm::transform::utils::with_prim_func_body(
      func, update_pointer_storage_scope(lowered, rewriter.scope_updates));
}

tvm::transform::Pass lower_warp_memory_pass() {
  return tvm::transform::create_prim_func_pass("vura.LowerWarpMemory", [](PrimFunc func) {
    return lower_warp_memory_prim_func(std::move(func));
  });
}

}  // namespace passes::storage
