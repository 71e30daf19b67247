// Tensor-map encoding deduplication ("vura.LowerVURaDedupCuTensorMaps").
// A CUDA tensor map is made by two statements: a binding of its handle to a
// stack allocation, Bind(map, vura.tvm_stack_alloca("tensormap", n)), and an
// encode call, Evaluate(vura.tvm_call_packed("runtime.cuTensorMapEncodeTiled",
// map, args...)). When the same arguments are encoded again while the first
// encoding is in scope, the second map's binding and encode call go and its
// uses name the first map. An analysis decides which handles are duplicates
// of which; a rewrite then applies that. Both open a scope at each loop body
// and each branch of a conditional, so encodings in sibling scopes are never
// shared, and nothing is moved.
//
//   Var         a duplicate handle becomes the handle kept
//   SeqStmt     the statements the rewrite removed are dropped
//   For         the body in a scope of its own
//   While       the body in a scope of its own
//   IfThenElse  each branch in a scope of its own
//   Bind        a duplicate's tensor-map allocation removed
//   Evaluate    an encoding already made in scope removed
#include "passes/tile/lower_vura_dedup_tensormap.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/array.h"
#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/visit.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::transform::utils::structural_equal;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;
using vura::Stmt;

constexpr std::string_view kEncodeFunction = "runtime.cuTensorMapEncodeTiled";
constexpr std::string_view kTensorMapAlloca = "tensormap";

struct TensorMapOperators {
  ir::Op stack_alloca = ir::Op::get("vura.tvm_stack_alloca");
  ir::Op call_packed = ir::Op::get("vura.tvm_call_packed");
};

const ir::CallObj* as_call_obj(const ir::Expr& expr) {
  if (expr.type_index() != ir::CallObj::type_index()) return nullptr;
  return static_cast<const ir::CallObj*>(expr.get());
}

bool is_string(const ir::Expr& expr, std::string_view text) {
  return expr.type_index() == ir::StringImmObj::type_index() &&
         static_cast<const ir::StringImmObj*>(expr.get())->value.view() == text;
}

struct EncodeKey {
  ir::Var handle;
  tvm_ffi::Array arguments;  // the encode call's third and later arguments
};

// The key of an encode call; nothing for any other expression.
std::optional<EncodeKey> encode_key(const ir::Expr& value, const TensorMapOperators& ops) {
  const ir::CallObj* call = as_call_obj(value);
  if (call == nullptr || !call->op.same_as(ops.call_packed) || call->args.size() < 2 ||
      !is_string(call->args[0], kEncodeFunction)) {
    return std::nullopt;
  }
  std::optional<ir::Var> handle = tvm_ffi::try_convert<ir::Var>(AnyView(call->args[1]));
  if (!handle) return std::nullopt;
  std::vector<Any> arguments;
  for (int64_t i = 2; i < call->args.size(); ++i) arguments.emplace_back(call->args[i]);
  return EncodeKey{*std::move(handle), tvm_ffi::Array::from(std::move(arguments))};
}

// Bind(map, vura.tvm_stack_alloca("tensormap", n)).
bool allocates_tensor_map(const vura::Bind& bind, const TensorMapOperators& ops) {
  const ir::CallObj* call = as_call_obj(bind->value);
  return call != nullptr && call->op.same_as(ops.stack_alloca) && call->args.size() == 2 &&
         is_string(call->args[0], kTensorMapAlloca);
}

template <class Frame>
Frame& innermost(std::vector<Frame>& frames, const char* invariant) {
  if (frames.empty()) throw tvm_ffi::Error("RuntimeError", invariant);
  return frames.back();
}

// ---------------------------------------------------------------- analysis
struct CanonicalEncoding {
  tvm_ffi::Array arguments;
  ir::Var handle;
};

struct DedupAnalysis {
  TensorMapOperators ops;
  std::vector<std::vector<CanonicalEncoding>> frames;  // the root frame first
  defaults::IdentityMap<ir::Var> duplicates;             // handle to the handle kept
  // The shared statements found to hold no encoding, which are not entered
  // again (walked under the one state 0 of the frame's visited set);
  // `encodings` counts those met so far.
  frame::VisitMemo without_encodings;
  uint64_t encodings = 0;

  // The first equal encoding from the root frame inward keeps its handle;
  // without one, the encoding is kept in the innermost frame.
  void record(EncodeKey key) {
    ++encodings;
    for (const std::vector<CanonicalEncoding>& frame : frames) {
      for (const CanonicalEncoding& kept : frame) {
        if (!structural_equal(AnyView(kept.arguments), AnyView(key.arguments))) continue;
        if (!kept.handle.same_as(key.handle)) duplicates.set(key.handle, kept.handle);
        return;
      }
    }
    innermost(frames, "a root canonical frame is always present")
        .push_back(CanonicalEncoding{std::move(key.arguments), std::move(key.handle)});
  }
};

using AnalysisContext = VisitContext<DedupAnalysis>;

VisitOutcome visit_in_scope(AnalysisContext& ctx, const tvm_ffi::ObjectRef& body) {
  ctx.state_mut().frames.emplace_back();
  VisitOutcome outcome = ctx.visit_raw(AnyView(body), ctx.kind());
  ctx.state_mut().frames.pop_back();
  return outcome;
}

// Encodings are statements, and no expression holds one: the analysis
// walks statements only, and a shared one without encodings once, whatever
// the frames in scope then. One that holds an encoding is walked at each
// occurrence, each walk after the first charged to the node net.
template <class Walk>
VisitOutcome once_without_encodings(AnalysisContext& ctx, AnyView value, Walk&& walk) {
  frame::VisitMemo& walked = ctx.state_mut().without_encodings;
  if (!walked.worth(value)) return walk();
  if (walked.walked_under(value, 0)) return VisitOutcome::proceed();
  walked.start_walk(value);
  const uint64_t before = ctx.state().encodings;
  VisitOutcome outcome = walk();
  if (outcome.is_continue() && ctx.state().encodings == before) {
    ctx.state_mut().without_encodings.walked(value, 0);
  }
  return outcome;
}

VisitOutcome visit_loop(AnalysisContext& ctx, const vura::For& loop) {
  return once_without_encodings(ctx, AnyView(loop), [&] { return visit_in_scope(ctx, loop->body); });
}

VisitOutcome visit_while(AnalysisContext& ctx, const vura::While& loop) {
  return once_without_encodings(ctx, AnyView(loop), [&] { return visit_in_scope(ctx, loop->body); });
}

VisitOutcome visit_conditional(AnalysisContext& ctx, const vura::IfThenElse& branch) {
  return once_without_encodings(ctx, AnyView(branch), [&] {
    VisitOutcome outcome = visit_in_scope(ctx, branch->then_branch);
    if (!outcome.is_continue() || !branch->else_branch) return outcome;
    return visit_in_scope(ctx, branch->else_branch.ref());
  });
}

VisitOutcome visit_evaluate(AnalysisContext& ctx, const vura::Evaluate& evaluate) {
  if (std::optional<EncodeKey> key = encode_key(evaluate->value, ctx.state().ops)) {
    ctx.state_mut().record(*std::move(key));
  }
  return VisitOutcome::proceed();
}

VisitOutcome visit_other(AnalysisContext& ctx, AnyView value) {
  if (ir::is_kind(value.type_index(), ir::Kind::Expr)) return VisitOutcome::proceed();
  return once_without_encodings(ctx, value, [&] { return defaults::visit_stmt_expr_default(ctx, value); });
}

defaults::IdentityMap<ir::Var> find_duplicates(const Stmt& body, TensorMapOperators ops) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks analysis(
      DedupAnalysis{std::move(ops), {{}}, {}, frame::VisitMemo(), 0}, on<vura::For>(&visit_loop),
      on<vura::While>(&visit_while), on<vura::IfThenElse>(&visit_conditional),
      on<vura::Evaluate>(&visit_evaluate), catch_all(&visit_other));
  tvm_ffi::extra::visit_root(analysis, AnyView(body));
  return std::move(analysis).into_state().duplicates;
}

// ---------------------------------------------------------------- rewrite
struct DedupRewriter : frame::Mutator {
  DedupRewriter(TensorMapOperators ops, defaults::IdentityMap<ir::Var> duplicates)
      : Mutator(kType), ops(std::move(ops)), duplicates(std::move(duplicates)) {}
  static const frame::MutatorType kType;

  std::vector<std::vector<tvm_ffi::Array>> emitted{1};  // encodings made, the root frame first
  TensorMapOperators ops;
  defaults::IdentityMap<ir::Var> duplicates;
  // The version of the type's memo: a statement's rewrite depends on the
  // encodings made in scope, which `emitted_changes` counts the changes of.
  uint64_t emitted_changes = 0;
  uint64_t state_version() const { return emitted_changes; }

  ir::Expr mutate_variable(ir::Var var) {
    const ir::Var* kept = duplicates.find(var);
    return kept != nullptr ? *kept : var;
  }

  Stmt mutate_sequence(vura::SeqStmt seq, uint32_t kind) {
    std::vector<Stmt> items;
    bool changed = false;
    for (int64_t i = 0; i < seq->stmts.size(); ++i) {
      const Stmt item = seq->stmts[i];
      auto rewritten = frame::mutate_to<Stmt>(*this, AnyView(item), kind);
      changed = changed || !rewritten.same_as(item);
      if (tvm::transform::utils::is_evaluate_zero(rewritten)) {
        changed = true;
        continue;
      }
      items.push_back(std::move(rewritten));
    }
    if (!changed) return seq;
    return Stmt::sequence_with_span(std::move(items), std::nullopt);
  }

  Stmt mutate_loop(vura::For loop, uint32_t kind) {
    auto min = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->min), kind);
    auto extent = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->extent), kind);
    Stmt body = mutate_scoped_body(loop->body, kind);
    if (min.same_as(loop->min) && extent.same_as(loop->extent) && body.same_as(loop->body)) {
      return loop;
    }
    return ir::make_node<vura::For>(loop->span, loop->loop_var, std::move(min), std::move(extent),
                                    loop->kind, std::move(body), loop->thread_binding,
                                    loop->annotations, loop->step);
  }

  Stmt mutate_while(vura::While loop, uint32_t kind) {
    auto condition = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->condition), kind);
    Stmt body = mutate_scoped_body(loop->body, kind);
    if (condition.same_as(loop->condition) && body.same_as(loop->body)) return loop;
    return ir::make_node<vura::While>(loop->span, std::move(condition), std::move(body));
  }

  Stmt mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
    auto condition = frame::mutate_to<ir::PrimExpr>(*this, AnyView(branch->condition), kind);
    Stmt then_branch = mutate_scoped_body(branch->then_branch, kind);
    ir::OptionalRef<Stmt> else_branch = branch->else_branch;
    if (else_branch) else_branch = mutate_scoped_body(Stmt::unchecked(else_branch.ref()), kind);
    if (condition.same_as(branch->condition) && then_branch.same_as(branch->then_branch) &&
        else_branch.ref().same_as(branch->else_branch.ref())) {
      return branch;
    }
    return ir::make_node<vura::IfThenElse>(branch->span, std::move(condition),
                                           std::move(then_branch), std::move(else_branch));
  }

  Stmt mutate_binding(vura::Bind bind, uint32_t kind) {
    auto value = frame::mutate_to<ir::Expr>(*this, AnyView(bind->value), kind);
    if (allocates_tensor_map(bind, ops) && duplicates.contains(bind->var)) {
      return vura::Evaluate::from_i64(0);
    }
    if (value.same_as(bind->value)) return bind;
    return ir::make_node<vura::Bind>(bind->span, bind->var, std::move(value));
  }

  Stmt mutate_evaluate(vura::Evaluate evaluate, uint32_t kind) {
    auto value = frame::mutate_to<ir::Expr>(*this, AnyView(evaluate->value), kind);
    std::optional<EncodeKey> key = encode_key(value, ops);
    if (key) {
      for (const std::vector<tvm_ffi::Array>& frame : emitted) {
        for (const tvm_ffi::Array& arguments : frame) {
          if (structural_equal(AnyView(arguments), AnyView(key->arguments))) {
            return vura::Evaluate::from_i64(0);
          }
        }
      }
      innermost(emitted, "a root emitted-key frame is always present").push_back(key->arguments);
      ++emitted_changes;
    }
    if (value.same_as(evaluate->value)) return evaluate;
    return ir::make_node<vura::Evaluate>(evaluate->span, std::move(value));
  }

 private:
  Stmt mutate_scoped_body(const Stmt& body, uint32_t kind) {
    emitted.emplace_back();
    struct PopFrame {
      DedupRewriter& rewriter;
      ~PopFrame() {
        if (!rewriter.emitted.back().empty()) ++rewriter.emitted_changes;
        rewriter.emitted.pop_back();
      }
    } pop{*this};
    return frame::mutate_to<Stmt>(*this, AnyView(body), kind);
  }
};

constexpr frame::Override kDedupRewriterOverrides[] = {
    frame::subtype<&DedupRewriter::mutate_variable>,   // "ir.Var"
    frame::exact<&DedupRewriter::mutate_sequence>,     // "vura.SeqStmt"
    frame::exact<&DedupRewriter::mutate_loop>,         // "vura.For"
    frame::exact<&DedupRewriter::mutate_while>,        // "vura.While"
    frame::exact<&DedupRewriter::mutate_conditional>,  // "vura.IfThenElse"
    frame::exact<&DedupRewriter::mutate_binding>,      // "vura.Bind"
    frame::exact<&DedupRewriter::mutate_evaluate>,     // "vura.Evaluate"
};
const frame::MutatorType DedupRewriter::kType{
    kDedupRewriterOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&DedupRewriter::state_version>(frame::MemoKinds::kOutsideRegions)};

}  // namespace

vura::stmt::PrimFunc lower_vura_dedup_cu_tensor_maps_prim_func(vura::stmt::PrimFunc func) {
  TensorMapOperators ops;
  const Stmt body = tvm::transform::utils::prim_func_body(func);
  defaults::IdentityMap<ir::Var> duplicates = find_duplicates(body, ops);
  if (duplicates.empty()) return func;
  DedupRewriter rewriter(std::move(ops), std::move(duplicates));
  Any rewritten = frame::run(rewriter, Any(body));
  return tvm::transform::utils::with_prim_func_body(func, tvm_ffi::convert<Stmt>(rewritten.view()));
}

tvm::transform::Pass lower_vura_dedup_cu_tensor_maps_pass() {
  return tvm::transform::create_prim_func_pass("vura.LowerVURaDedupCuTensorMaps",
                                               &lower_vura_dedup_cu_tensor_maps_prim_func);
}

}  // namespace passes::tile
