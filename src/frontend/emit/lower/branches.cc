// Conditional statements. A lane-uniform condition becomes a plain `if` of
// the generated code; a lane-varying one enters each non-empty branch under
// an engine branch context narrowed to its lanes and reconverges on the
// lanes still active after the branches.
#include <memory>
#include <string>
#include <utility>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

// "ctx = v2_context_out(v2::control::branch_context::<v2::control::K>(...)?);"
std::string branch_context_line(std::string_view context, std::string_view mask, std::string_view kind) {
  return "ctx = v2_context_out(" +
         abi::call("control::branch_context",
                   {abi::context(context), "v2_mask(" + std::string(mask) + ")"},
                   {"v2::control::" + std::string(kind)}, true, false) +
         ");";
}

// The condition as a lane-uniform "bool" or a varying mask; a varying
// value is narrowed to the active lanes, since inactive lanes hold no
// meaningful element.
[[gnu::noinline]] Result<RustValue> branch_condition(Emitter& e, RustValue value) {
  const bool integer = tables::is_integer_rust_type(value.rust_type);
  if (value.rust_type != "bool" && !integer) {
    return Failure::unsupported("If condition must be bool or integer, got " + value.rust_type);
  }
  if (value.rust_type == "bool" && (!value.varying || value.mask)) return value;
  if (!value.varying) {
    RustValue out = RustValue::counted("(" + value.code + ") != 0", value.nesting + 1, "bool", false);
    out.elected = value.elected;
    return out;
  }
  std::string name = e.control_name(integer ? "integer_condition_mask" : "boolean_condition_mask");
  e.emit_line("let " + name + " = " + value.code + ".to_mask(|_, value| " + (integer ? "*value != 0" : "*value") +
              ") & ctx.active_mask();");
  RustValue out = RustValue::named(std::move(name), "bool", true);
  out.mask = true;
  out.elected = value.elected;
  return out;
}

// A branch lowered in place: the lines a declined capture left for it, or
// lowered now (in a trial when `trials` is given).
[[gnu::noinline]] Result<std::monostate> lower_branch(Emitter& e, const tvm::vura::Stmt& body,
                                                      const tvm::vura::Stmt* previous,
                                                      std::optional<CapturedSplitBody>* moved,
                                                      std::vector<Trial>* trials) {
  if (moved != nullptr && *moved) {
    e.move_in_place(std::move(**moved));
    moved->reset();
    return done();
  }
  if (trials == nullptr) return e.emit_scoped(body, previous);
  e.open_trial(!e.loop_flag_stacks[0].empty() && e.loop_flag_stacks[0].back());
  Result<std::monostate> lowered = e.emit_scoped(body, previous);
  trials->push_back(e.close_trial());
  return lowered;
}

// One block of a varying statement: entered only when its lanes are not
// empty, and adding the lanes still active at its end to the join mask.
// The block runs the branch in place, or calls its split helper with the
// argument texts snapshotted before the statement.
Result<std::monostate> varying_block(Emitter& e, const tvm::vura::Stmt& body, const tvm::vura::Stmt* previous,
                                     const SplitHelper* helper, const std::vector<std::string>& arguments,
                                     std::optional<CapturedSplitBody>* moved, std::vector<Trial>* trials,
                                     std::string_view context, const std::string& mask, std::string_view kind,
                                     const std::string& join) {
  e.emit_line("if !" + mask + ".is_empty() {");
  ++e.indent;
  e.emit_line(branch_context_line(context, mask, kind));
  if (helper != nullptr) {
    e.emit_split_call(*helper, &arguments);
  } else {
    Result<std::monostate> branch = lower_branch(e, body, previous, moved, trials);
    if (!branch.ok()) return branch;
  }
  e.emit_line(join + " |= ctx.active_mask();");
  --e.indent;
  e.emit_line("}");
  return done();
}

// The split a uniform statement may try where it stands: at the kernel's
// top level, or nested at least two scopes deep (`deep`) inside
// asynchronous code unless a capture of it was declined before. Without
// `may_split` the place is not asked.
std::optional<IfSplitKind> uniform_split_kind(Emitter& e, const tvm::vura::IfThenElse& stmt,
                                              const PendingAnswer& deep) {
  if (!e.may_split()) return std::nullopt;
  if (!e.place.nesting_at_least(1)) return IfSplitKind::kRoot;
  if (e.place.level_at_least(1) && deep.yes() && !e.rejected_inner_ifs.contains(stmt)) return IfSplitKind::kInner;
  return std::nullopt;
}

// An if offered as a split, its attempt held apart from the caller's frame:
// a nest of conditionals keeps that frame at every level, the attempt only
// while it is taken.
[[gnu::noinline]] Result<std::unique_ptr<IfAttempt>> attempt_if_split(Emitter& e,
                                                                     const tvm::vura::IfThenElse& stmt,
                                                                     const tvm::vura::Stmt* previous,
                                                                     IfSplitKind kind) {
  Result<IfAttempt> tried = e.try_capture_if_split(stmt, previous, kind);
  if (!tried.ok()) return std::move(tried).failure();
  return std::make_unique<IfAttempt>(std::move(tried).value());
}

}  // namespace

Result<std::monostate> Emitter::emit_if(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous) {
  Result<RustValue> lowered = emit_expr(stmt->condition);
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> normalised = branch_condition(*this, std::move(lowered).value());
  if (!normalised.ok()) return std::move(normalised).failure();
  if (!normalised.value().varying) return emit_uniform_if(stmt, previous, normalised.value());
  return emit_varying_if(stmt, previous, normalised.value());
}

[[gnu::noinline]] Result<std::monostate> Emitter::emit_uniform_if(const tvm::vura::IfThenElse& stmt,
                                                                  const tvm::vura::Stmt* previous,
                                                                  const RustValue& condition) {
  std::optional<tvm::vura::Stmt> else_case = stmt->else_branch.value();
  // Only a conditional offered as a split has an attempt.
  std::unique_ptr<IfAttempt> attempt;
  const uint64_t edges = edge_answers;
  // Two scopes fewer around it, it would not be tried: reported when the
  // attempt or its refusal made a difference (it was split, or declined
  // with an answer of the cap it changed).
  PendingAnswer deep = place.nesting_at_least_pending(2);
  std::optional<IfSplitKind> kind = uniform_split_kind(*this, stmt, deep);
  if (kind) {
    Result<std::unique_ptr<IfAttempt>> tried = attempt_if_split(*this, stmt, previous, *kind);
    if (!tried.ok()) return std::move(tried).failure();
    attempt = std::move(tried).value();
    if (const std::optional<IfSplit>& helpers = attempt->split) {
      emit_if_split_calls(condition.code, helpers->then_helper,
                          helpers->else_helper ? &*helpers->else_helper : nullptr);
      return done();
    }
    // Not captured again when an enclosing capture is undone and the
    // statement is lowered once more.
    if (*kind == IfSplitKind::kInner) rejected_inner_ifs.add(stmt);
  }
  // Declined now or before, the branches count it as a capture around.
  std::optional<DeclinedPlace> declined;
  const bool met_again = !kind && may_split() && place.level_at_least(1) && deep.yes();  // rejected before
  if (kind ? !attempt->then_lines : met_again) {
    declined.emplace(*this);
  }
  emit_line("if " + condition.code + " {");
  ++indent;
  Result<std::monostate> then_case =
      lower_branch(*this, stmt->then_branch, previous, attempt ? &attempt->then_lines : nullptr, nullptr);
  if (!then_case.ok()) return then_case;
  --indent;
  if (else_case) {
    emit_line("} else {");
    ++indent;
    Result<std::monostate> other =
        lower_branch(*this, *else_case, previous, attempt ? &attempt->else_lines : nullptr, nullptr);
    if (!other.ok()) return other;
    --indent;
  }
  emit_line("}");
  // Two scopes fewer around it, it would not be tried, nor counted: alike
  // unless an answer of the cap inside changed.
  if (!declined || edge_answers == edges) deep.alike_either_way();
  return done();
}

[[gnu::noinline]] Result<std::monostate> Emitter::emit_varying_if(const tvm::vura::IfThenElse& stmt,
                                                                  const tvm::vura::Stmt* previous,
                                                                  const RustValue& condition) {
  std::optional<tvm::vura::Stmt> else_case = stmt->else_branch.value();
  // Directly inside a helper the branches may become helpers of their own;
  // both receive the values from before the statement. Only a conditional
  // offered as a split has an attempt.
  std::unique_ptr<IfAttempt> attempt;
  std::vector<std::string> then_arguments, else_arguments;
  std::optional<DeclinedPlace> declined;
  LevelAnswer level = place.level_compared(1);
  if (level.at() && may_split()) {
    Result<std::unique_ptr<IfAttempt>> tried =
        attempt_if_split(*this, stmt, previous, IfSplitKind::kInnerVarying);
    if (!tried.ok()) return std::move(tried).failure();
    attempt = std::move(tried).value();
    if (attempt->split) {
      then_arguments = snapshot_split_call_arguments(attempt->split->then_helper.arguments);
      if (attempt->split->else_helper) {
        else_arguments = snapshot_split_call_arguments(attempt->split->else_helper->arguments);
      }
    }
    if (!attempt->split && !attempt->then_lines) declined.emplace(*this);
  }
  // At a shallower level, it would be offered.
  std::vector<Trial> trials;
  std::vector<Trial>* trial = place.watched() && level.above() && may_split() ? &trials : nullptr;
  const std::string branch = attempt && attempt->then_lines ? attempt->construct_name : control_name("branch");
  const std::string parent_mask = "parent_mask_" + branch, parent_context = "parent_context_" + branch;
  const std::string then_mask = "then_mask_" + branch, else_mask = "else_mask_" + branch;
  const std::string join = "join_mask_" + branch;
  emit_line("let " + parent_mask + " = ctx.active_mask();");
  emit_line("let " + parent_context + " = ctx;");
  emit_line("let " + then_mask + " = " + parent_mask + " & " + condition.code + ";");
  emit_line("let " + else_mask + " = " + parent_mask + " - " + condition.code + ";");
  // The lanes of a missing else branch go straight to the join.
  emit_line("let mut " + join + " = " + (else_case ? std::string("WarpMask::EMPTY") : else_mask) + ";");
  const std::string_view kind = condition.elected ? "ElectSync" : "Ordinary";
  const IfSplit* split = attempt && attempt->split ? &*attempt->split : nullptr;
  Result<std::monostate> then_case =
      varying_block(*this, stmt->then_branch, previous, split ? &split->then_helper : nullptr, then_arguments,
                    attempt ? &attempt->then_lines : nullptr, trial, parent_context, then_mask, kind, join);
  if (!then_case.ok()) return then_case;
  if (else_case) {
    const SplitHelper* else_helper = split && split->else_helper ? &*split->else_helper : nullptr;
    Result<std::monostate> other =
        varying_block(*this, *else_case, previous, else_helper, else_arguments,
                      attempt ? &attempt->else_lines : nullptr, trial, parent_context, else_mask, kind, join);
    if (!other.ok()) return other;
  }
  emit_line(branch_context_line(parent_context, join, "Ordinary"));
  // Offered at a shallower level, branches that would be declined there are
  // lowered as here.
  if (!level.at() && (trial == nullptr || trials_declined(trials, thresholds.inner_varying_if_split_min_lines))) {
    level.alike_either_way();
  }
  return done();
}

}  // namespace frontend::emit
