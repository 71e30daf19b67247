// The statement entry and diagnostic collection. In diagnostic mode a
// statement that cannot be lowered is recorded against its op id, every
// trace of the attempt is undone, and its children and the calls in its
// expressions are walked, so that one pass reports every unsupported
// operation of a kernel.
#include "frontend/emit/core/diagnostics.h"

#include <algorithm>
#include <limits>

#include "extra/visit_chain.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/core/emitter.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

// Pushed as the loop name while the children of a failed loop are walked, because undoing the
// attempt has already dropped whatever the loop's own lowering pushed.
constexpr std::string_view kDiagnosticLoop = "diagnostic_loop_live";

bool is_node(AnyView v) {
  return is_kind(v.type_index(), Kind::Expr) || is_kind(v.type_index(), Kind::Stmt);
}

// Everything lowering one statement can change besides what a partition
// checkpoint holds.
struct StatementState {
  size_t lines;
  unsigned indent;
  LoweringPlace::Saved place;
  uint64_t loop_depth;
  analyze::PersistentStack<std::string> loop_names;
  std::array<analyze::PersistentStack<bool>, 2> loop_flag_stacks;
  // Only the size is kept, so undoing can drop what an attempt pushed but not bring back an entry
  // it popped or changed.
  size_t call_stack;
  std::optional<std::string> lane_context;
  std::optional<std::string> bits_context;
  std::optional<NestedLoadSite> nested_load_site;
};

// A statement's attempt undone: the emitter as it was before it.
class Attempt {
 public:
  // Has to be built before the lowering it guards, since it reads the emitter's state at this
  // moment. It keeps a reference to the emitter and must not outlive it.
  explicit Attempt(Emitter& e)
      : e_(e),
        checkpoint_(e.partition_checkpoint()),
        split_stack_(e.split_stack),
        saved_{e.line_count_unrecorded(), e.indent,        e.place.save(),     e.loop_depth,
               e.loop_names,              e.loop_flag_stacks, e.call_stack.size(), e.lane_context,
               e.bits_context,            e.nested_load_site} {}

  // Assigns from the saved members without moving them out, so it can run more than once on one
  // attempt; recover_failed_stmt calls it twice.
  void undo() {
    e_.split_stack = split_stack_;
    e_.restore_partition_checkpoint(checkpoint_);
    e_.truncate_lines(saved_.lines);
    // With 3 entries saved and 5 present, entries 3 and 4 are erased. The size test keeps the
    // start of the erased range from lying past the end.
    if (e_.call_stack.size() > saved_.call_stack) {
      e_.call_stack.erase(e_.call_stack.begin() + static_cast<std::ptrdiff_t>(saved_.call_stack),
                          e_.call_stack.end());
    }
    e_.indent = saved_.indent;
    e_.place.restore(saved_.place);
    e_.loop_depth = saved_.loop_depth;
    e_.loop_names = saved_.loop_names;
    e_.loop_flag_stacks = saved_.loop_flag_stacks;
    e_.lane_context = saved_.lane_context;
    e_.bits_context = saved_.bits_context;
    e_.nested_load_site = saved_.nested_load_site;
  }

 private:
  Emitter& e_;
  Checkpoint checkpoint_;
  std::vector<SplitEffects> split_stack_;
  StatementState saved_;
};

// Lowers the calls of one expression child that were not lowered yet, each
// as an evaluated statement of its own.
Result<std::monostate> walk_expression(Emitter& e, const tvm_ffi::ObjectRef& expr) {
  Result<diagnostics::ExpressionCalls> found =
      analyze::catch_host([&] { return diagnostics::expression_calls(expr); });
  if (!found.ok()) return std::move(found).failure();
  // The let variables count as unavailable only while this expression is walked; the saved set is
  // put back below on success and failure alike, which is why the loop breaks instead of
  // returning.
  analyze::PersistentIdSet outer_unavailable = e.diagnostics.unavailable;
  for (const tvm_ffi::ObjectRef& var : found.value().let_variables) {
    // The calls are lowered apart from the let that binds these variables, so a variable the
    // emitter has no value for is marked, lest its use be reported as a finding of its own.
    if (!e.lookup_variable(var)) e.diagnostics.unavailable.add(var);
  }
  Result<std::monostate> result = done();
  for (const tvm_ffi::ObjectRef& call : found.value().calls) {
    // Tested anew for each call, because lowering an earlier one may have started this one as
    // well.
    if (e.diagnostics.attempted_calls.contains(call)) continue;
    Result<tvm::vura::Evaluate> evaluate =
        analyze::catch_host([&] { return tvm::vura::Evaluate::new_(tvm::ir::Expr::unchecked(call)); });
    if (!evaluate.ok()) {
      result = std::move(evaluate).failure();
      break;
    }
    // In diagnostic mode an unsupported call is recorded inside emit_stmt and comes back as
    // success, so a failure here is of another kind and ends the walk.
    result = e.emit_stmt(evaluate.value());
    if (!result.ok()) break;
  }
  e.diagnostics.unavailable = std::move(outer_unavailable);
  return result;
}

// The children of a statement that failed, walked so that what fails
// beneath it is found too.
Result<std::monostate> walk_children(Emitter& e, const tvm::vura::Stmt& stmt) {
  if (is_kind(stmt.type_index(), Kind::Bind)) {
    // Added before the set is saved below, so the variable of a failed Bind stays unavailable for
    // the statements after it. A loop variable is added after the save and is dropped again when
    // the walk ends.
    e.diagnostics.unavailable.add(tvm::vura::Bind::unchecked(stmt)->var);
  }
  analyze::PersistentIdSet outer_unavailable = e.diagnostics.unavailable;
  bool is_for = is_kind(stmt.type_index(), Kind::For);
  bool is_loop = is_for || is_kind(stmt.type_index(), Kind::While);
  if (is_for) e.diagnostics.unavailable.add(tvm::vura::For::unchecked(stmt)->loop_var);
  // The body is walked at the depth it would have inside the lowered loop: a loop met at depth 1
  // has its children walked at depth 2. The matching pop below runs even when a child fails.
  if (is_loop) {
    ++e.loop_depth;
    e.loop_names.push_back(std::string(kDiagnosticLoop));
  }
  Result<tvm_ffi::Array> children =
      analyze::catch_host([&] { return diagnostics::statement_children(stmt); });
  Result<std::monostate> result = children.ok() ? done() : Result<std::monostate>(children.failure());
  // children.ok() is tested first because the list has no value to read when collecting it failed.
  for (int64_t i = 0; children.ok() && result.ok() && i < children.value().size(); ++i) {
    tvm_ffi::ObjectRef child = tvm_ffi::ObjectRef::borrow(children.value()[i].object());
    if (!child.defined()) continue;
    if (!is_kind(child.type_index(), Kind::Stmt)) {
      result = walk_expression(e, child);
    } else if (!e.diagnostics.visited.contains(child)) {
      ScopeSnapshot scope = e.scope_snapshot();
      result = e.emit_stmt(tvm::vura::Stmt::unchecked(child));
      // Put back before the result is looked at, so a failing child leaves the scope as it was
      // too.
      e.restore_scope(std::move(scope));
    }
  }
  e.diagnostics.unavailable = std::move(outer_unavailable);
  if (is_loop) {
    e.loop_names.pop_back();
    --e.loop_depth;
  }
  return result;
}

// A statement that failed: recorded when unsupported, undone, and its
// children walked. Kept out of `emit_diagnostic_stmt`, so that the frame
// each nesting level keeps stays small.
[[gnu::noinline]] Result<std::monostate> recover_failed_stmt(Emitter& e, const tvm::vura::Stmt& stmt,
                                                             Attempt& attempt, Failure failure) {
  // An unsupported failure is recorded here, and one already marked as recorded goes straight on
  // to the walk. Other kinds return at once with the statement's span and without an undo, as they
  // end the collection.
  if (auto* unsupported = failure.get_if<Failure::Unsupported>()) {
    e.record_unsupported(stmt, std::move(unsupported->message));
  } else if (!failure.get_if<Failure::Recorded>()) {
    return analyze::with_node_span(std::move(failure), stmt);
  }
  // The first undo lets the children start from the state before the statement; the second removes
  // the lines and state their walk left, so the next statement sees no trace of this one.
  attempt.undo();
  Result<std::monostate> walked = walk_children(e, stmt);
  attempt.undo();
  return walked;
}

// Returns success for an unsupported statement once it is recorded and its children are walked,
// which is what lets the statements after it still be lowered.
Result<std::monostate> emit_diagnostic_stmt(Emitter& e, const tvm::vura::Stmt& stmt,
                                            const tvm::vura::Stmt* previous) {
  e.diagnostics.visited.add(stmt);
  Attempt attempt(e);
  Result<std::monostate> lowered = e.emit_stmt_inner(stmt, previous);
  // Work the call's budget refused fails the statement, whatever the
  // lowering made of the refusal.
  if (std::optional<std::string> refused = e.ctx.budget.take_refusal()) {
    // When the lowering failed as well, the refusal is what gets recorded and the other failure is
    // dropped.
    return recover_failed_stmt(e, stmt, attempt, Failure::unsupported(*std::move(refused)));
  }
  if (lowered.ok()) return lowered;
  return recover_failed_stmt(e, stmt, attempt, std::move(lowered).failure());
}

// The never-split thresholds of diagnostic mode.
SplitThresholds never_split() {
  SplitThresholds thresholds = SplitThresholds::defaults();
  // Rows name their thresholds by member pointer, null where a row has no such limit, so a
  // threshold added to the table is covered without a change here. Line limits become the largest
  // uint64_t and extent limits zero.
  for (const SplitThresholdRow& row : split_threshold_rows()) {
    if (row.line != nullptr) thresholds.*row.line = std::numeric_limits<uint64_t>::max();
    if (row.extent != nullptr) thresholds.*row.extent = 0;
  }
  return thresholds;
}

}  // namespace

// The path by which child statements are lowered too, in both modes. The lowering runs inside the
// recursion guard because nesting follows the depth of the kernel. Failures travel as values, so
// the pop at the end is reached for them as well.
Result<std::monostate> Emitter::emit_stmt(const tvm::vura::Stmt& stmt, const tvm::vura::Stmt* previous) {
  return support::guard_recursion([&]() -> Result<std::monostate> {
    enclosing_stmts.push_back(stmt);
    if (lowering_counts != nullptr) {
      // The first lowering of a statement stores 1 and later ones add to it, so a statement
      // lowered twice reads 2.
      if (uint64_t* count = lowering_counts->get_mut(stmt)) {
        ++*count;
      } else {
        lowering_counts->insert(stmt, 1);
      }
    }
    Result<std::monostate> result =
        diagnostics.enabled ? emit_diagnostic_stmt(*this, stmt, previous) : emit_stmt_inner(stmt, previous);
    enclosing_stmts.pop_back();
    return result;
  });
}

// Nodes without a source entry, such as the Evaluate that walk_expression wraps around a call, get
// position -1.
void Emitter::record_unsupported(const tvm_ffi::ObjectRef& node, std::string message) {
  const int64_t* entry = source_entries.get(node);
  diagnostics.record(entry != nullptr ? *entry : -1, std::move(message));
}

namespace diagnostics {

size_t State::KeyHash::operator()(const std::pair<int64_t, std::string>& key) const noexcept {
  // Both parts enter the hash, so one message at many positions does not fall on a single value.
  // The arithmetic is unsigned and may wrap.
  return std::hash<std::string>{}(key.second) * 31 + std::hash<int64_t>{}(key.first);
}

void State::record(int64_t position, std::string message) {
  // A set beside the list keeps the check linear in the number of records.
  if (!seen_.emplace(position, message).second) return;
  // The set took its own copy of the message above, so the text is still whole here and can be
  // moved.
  records.push_back(Record{position, std::move(message)});
}

Result<std::vector<std::string>> collect(const analyze::Ctx& ctx, const analyze::KernelPlan& plan) {
  // The text is never rendered: only what fails to lower is wanted.
  EmitOptions options{never_split(), /*diagnostic=*/true, /*analysis_capable=*/false, /*discard_text=*/true};
  // Built as kernel 0 of 1, whatever module the kernel belongs to.
  Result<std::unique_ptr<Emitter>> emitter = Emitter::new_(ctx, plan, 0, 1, options);
  if (!emitter.ok()) {
    auto* unsupported = emitter.failure().get_if<Failure::Unsupported>();
    if (unsupported == nullptr) return std::move(emitter).failure();
    // A failure that carries a list gives the list; one without gives its single message.
    if (unsupported->unsupported.empty()) return std::vector<std::string>{unsupported->message};
    return std::move(unsupported->unsupported);
  }
  Emitter& e = *emitter.value();
  // Unsupported statements do not fail the body in diagnostic mode; they wait in
  // diagnostics.records.
  Result<std::monostate> body = e.lower_body();
  if (!body.ok()) return std::move(body).failure();
  std::vector<Record> records = std::move(e.diagnostics.records);
  // Position -1 sorts first, and the stable sort keeps the order found within one position.
  // Records (5, a), (-1, b), (2, c) come out as b, op#2:c, op#5:a.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.position < b.position; });
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (Record& record : records) {
    if (record.position < 0) {
      texts.push_back(std::move(record.message));
    } else {
      texts.push_back("op#" + std::to_string(record.position) + ":" + record.message);
    }
  }
  return texts;
}

namespace {

struct Children {
  // Compared by address to tell the visited statement itself from the nodes beneath it.
  const TVMFFIObject* root;
  std::vector<tvm_ffi::Any> found;
};

// Expands arrays and the root, and stops at the first expression or statement below them, so
// grandchildren are not listed.
VisitOutcome child_step(VisitContext<Children>& ctx, AnyView v) {
  if (v.type_index() == kTVMFFIArray) return VisitOutcome::not_handled();
  if (!is_node(v)) return VisitOutcome();
  if (v.object() == ctx.state().root) return ctx.visit_children();
  ctx.state_mut().found.emplace_back(v);
  return VisitOutcome();
}

struct Calls {
  ExpressionCalls found;
  analyze::IdSet seen;
};

VisitOutcome call_step(VisitContext<Calls>& ctx, AnyView v) {
  if (v.type_index() == kTVMFFIArray) return VisitOutcome::not_handled();
  if (!is_kind(v.type_index(), Kind::Expr)) return VisitOutcome();
  tvm_ffi::ObjectRef node = tvm_ffi::ObjectRef::borrow(v.object());
  // A node shared by several parents is searched once, which keeps each call single in the list.
  if (!ctx.state_mut().seen.add(node)) return VisitOutcome();
  if (is_kind(v.type_index(), Kind::Var)) return VisitOutcome();
  if (is_kind(v.type_index(), Kind::Let)) {
    ctx.state_mut().found.let_variables.push_back(tvm::prim::Let::unchecked(node)->var);
  }
  // Visiting the children before adding the call puts inner calls first: f(g(x)) gives g, then f.
  VisitOutcome children = ctx.visit_children();
  if (children.is_continue() && is_kind(v.type_index(), Kind::Call)) {
    ctx.state_mut().found.calls.push_back(std::move(node));
  }
  return children;
}

}  // namespace

tvm_ffi::Array statement_children(const tvm_ffi::ObjectRef& stmt) {
  // Only the value and the body are handed on for this kind; whatever its other fields hold is not
  // walked.
  if (stmt.type_index() == tvm::ir::type_index(Kind::AttrStmt)) {
    tvm::vura::AttrStmt attr = tvm::vura::AttrStmt::unchecked(stmt);
    return tvm_ffi::Array::from(std::vector<tvm_ffi::Any>{tvm_ffi::Any(attr->value), tvm_ffi::Any(attr->body)});
  }
  tvm_ffi::extra::VisitCallbacks visitor(Children{stmt.get(), {}}, tvm_ffi::extra::catch_all(&child_step));
  tvm_ffi::extra::structural_visit(stmt, visitor);
  return tvm_ffi::Array::from(std::move(visitor).into_state().found);
}

ExpressionCalls expression_calls(const tvm_ffi::ObjectRef& expr) {
  tvm_ffi::extra::VisitCallbacks visitor(Calls{}, tvm_ffi::extra::catch_all(&call_step));
  tvm_ffi::extra::structural_visit(expr, visitor);
  return std::move(std::move(visitor).into_state().found);
}

}  // namespace diagnostics
}  // namespace frontend::emit
