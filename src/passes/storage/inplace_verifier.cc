// Whether a new buffer may take over, in the very statement that kills it,
// the storage of an old one. Safe only when every read of the old buffer
// (`src`) sits in the value of a store into the new one (`dst`), at exactly
// the element that store writes, and nothing else in the statement could
// see the two share memory: no read of `dst`, no load inside an index, no
// bare reference to either buffer, no volatile allocation, no extern scope.
#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/visit.h"
#include "passes/frame/memo.h"
#include "passes/storage/storage_plan.h"
#include "tvm/ir/host_call.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::storage {
namespace {

using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

struct InplaceVerifier {
  vura::BufferVar dst;
  vura::BufferVar src;
  std::optional<vura::BufferStore> current_store;
  uint64_t index_depth = 0;
  bool at_root = true;
  // A shared expression is walked once per store it sits in and depth of
  // index: its findings depend on nothing else.
  uint64_t stores_entered = 0;
  frame::VisitMemo once;
  uint64_t version() const noexcept { return (stores_entered << 20) | (index_depth & 0xFFFFF); }
};
using VerifierContext = VisitContext<InplaceVerifier>;

VisitOutcome refuse() { return VisitOutcome::interrupt(tvm_ffi::Any(false)); }

VisitOutcome visit_indices(VerifierContext& ctx, const tvm_ffi::TypedArray<ir::PrimExpr>& indices) {
  ++ctx.state_mut().index_depth;
  VisitOutcome outcome;
  for (int64_t i = 0; outcome.is_continue() && i < indices.size(); ++i) {
    outcome = ctx.visit_raw(AnyView(indices[i]), ctx.kind());
  }
  --ctx.state_mut().index_depth;
  return outcome;
}

VisitOutcome verify_store(VerifierContext& ctx, const vura::BufferStore& store) {
  VisitOutcome outcome = visit_indices(ctx, store->indices);
  if (!outcome.is_continue()) return outcome;
  const bool into_dst = store->buffer.same_as(ctx.state().dst);
  if (into_dst) {
    ctx.state_mut().current_store = store;
    ++ctx.state_mut().stores_entered;
  }
  outcome = ctx.visit_raw(AnyView(store->value), ctx.kind());
  if (into_dst) {
    ctx.state_mut().current_store.reset();
    ++ctx.state_mut().stores_entered;
  }
  return outcome;
}

VisitOutcome verify_load(VerifierContext& ctx, const ir::TensorLoad& load) {
  const InplaceVerifier& state = ctx.state();
  if (load->buffer.same_as(state.dst) || state.index_depth != 0) return refuse();
  if (load->buffer.same_as(state.src)) {
    if (!state.current_store) return refuse();
    const vura::BufferStore& store = *state.current_store;
    if (!load->ty.same_as(store->value->ty)) return refuse();
    if (load->indices.size() != store->indices.size()) {
      throw tvm_ffi::Error("ValueError", "in-place store/load have different index counts");
    }
    for (int64_t i = 0; i < load->indices.size(); ++i) {
      if (!expr_deep_equal(load->indices[i], store->indices[i])) return refuse();
    }
  }
  ++ctx.state_mut().index_depth;
  VisitOutcome outcome = defaults::visit_stmt_expr_default(ctx, AnyView(load));
  --ctx.state_mut().index_depth;
  return outcome;
}

bool allowed_root(int32_t index) {
  using ir::Kind;
  for (Kind kind : {Kind::AttrStmt, Kind::For, Kind::IfThenElse, Kind::While, Kind::BufferStore}) {
    if (ir::is_kind(index, kind)) return true;
  }
  return false;
}

VisitOutcome verify_inplace_node(VerifierContext& ctx, AnyView value) {
  const int32_t index = value.type_index();
  if (ctx.state().at_root) {
    ctx.state_mut().at_root = false;
    if (!allowed_root(index)) return refuse();
  }
  if (ir::is_kind(index, ir::Kind::Var)) {
    const InplaceVerifier& state = ctx.state();
    const bool names_either = value.object() == tvm_ffi::AnyView(state.dst).object() ||
                              value.object() == tvm_ffi::AnyView(state.src).object();
    return names_either ? refuse() : VisitOutcome::proceed();
  }
  if (ir::is_kind(index, ir::Kind::BufferStore)) return verify_store(ctx, value.as<vura::BufferStore>());
  if (ir::is_kind(index, ir::Kind::TensorLoad)) return verify_load(ctx, value.as<ir::TensorLoad>());
  if (ir::is_kind(index, ir::Kind::AttrStmt) &&
      value.as<vura::AttrStmt>()->attr_key == "extern_scope") {
    return refuse();
  }
  if (ir::is_kind(index, ir::Kind::AllocBuffer) &&
      value.as<vura::AllocBuffer>()->annotations.get(tvm_ffi::String("vura.volatile"))) {
    return refuse();
  }
  return defaults::visit_stmt_expr_default(ctx, value);
}

VisitOutcome verify_expression_once(VerifierContext& ctx, AnyView value) {
  if (ctx.state().at_root || !ir::is_kind(value.type_index(), ir::Kind::Expr)) {
    return VisitOutcome::not_handled();
  }
  InplaceVerifier& state = ctx.state_mut();
  return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, state.once,
                                                            [&] { return ctx.state().version(); });
}

}  // namespace

bool verify_inplace(const vura::Stmt& stmt, const vura::BufferVar& dst,
                    const vura::BufferVar& src) {
  tvm_ffi::extra::VisitCallbacks verifier(InplaceVerifier{dst, src, std::nullopt, 0, true, 0, {}},
                                          tvm_ffi::extra::catch_all(&verify_expression_once),
                                          tvm_ffi::extra::catch_all(&verify_inplace_node));
  return !tvm_ffi::extra::structural_visit(stmt, verifier).has_value();
}

bool expr_deep_equal(const ir::Expr& a, const ir::Expr& b) {
  static tvm_ffi::GlobalFunction deep_equal("prim.expr_deep_equal");
  return tvm_ffi::convert<bool>(deep_equal(a, b).view());
}

}  // namespace passes::storage
