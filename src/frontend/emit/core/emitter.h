// The `Emitter`: the code-generation state of one analysed kernel, built to
// render the kernel or, in diagnostic mode, to collect what it cannot lower.
//
// Every lowering routine receives the Emitter mutably and writes through it:
//   - lines: `emit_line` appends one line at the current `indent` (four
//     spaces a level; callers raise `indent` before a block body and lower
//     it after), counting the bracket it leaves open or closes (`blocks`,
//     core/nesting.h); `emit_suspend_line` for every line that awaits an
//     engine call; `emit_write_call` for a fallible engine call statement.
//   - names: `control_name` and `temp` hand out "<prefix>_<n>" from two
//     independent counters that only grow while a kernel is emitted;
//     `static_op_id` gives a node's engine site number (its op id).
//   - variables: the bindings map each VURa variable (by identity) to its
//     lowered value; they are private, read only through `lookup_variable`,
//     which turns outer variables into helper parameters inside a split
//     capture and reports the read to the move scopes, and written through
//     `bind` and `restore_binding`. Take `scope_snapshot` before a
//     nested scope and `restore_scope` after it.
//   - the place: the async level and the nesting depth are read only by the
//     questions of `place` (core/lowering_place.h), which report the read;
//     a line position only through `lines_reach`, which reports it too.
//   - parameters: the scalar, pointer, buffer and shape-variable codes
//     through which generated code reaches the kernel's inputs
//     ("buffers." + code).
//   - statements enter through `emit_stmt` (never `emit_stmt_inner`
//     directly), calls through `emit_call`, so that diagnostic mode sees
//     every statement and call.
// Failures are returned as `Failure` values, never thrown.
#ifndef TALVEX_FRONTEND_EMIT_CORE_EMITTER_H_
#define TALVEX_FRONTEND_EMIT_CORE_EMITTER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/op_ids.h"
#include "frontend/analyze/base/persistent_id_map.h"
#include "frontend/analyze/base/persistent_stack.h"
#include "frontend/emit/core/diagnostics.h"
#include "frontend/emit/core/family_states.h"
#include "frontend/emit/core/line_buffer.h"
#include "frontend/emit/core/lowering_place.h"
#include "frontend/emit/core/scoped_buffers.h"
#include "frontend/emit/core/scaffold.h"
#include "frontend/emit/core/split_thresholds.h"
#include "frontend/emit/core/value.h"
#include "support/bounds.h"
#include "support/held_texts.h"
#include "tvm/ir/call.h"
#include "tvm/ir/var.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace frontend::analyze {
class PointerTargets;
}

namespace frontend::emit {

using analyze::Failure;
using analyze::Result;

// At most this many captures are tried around a statement (`Emitter::may_split`).
using support::bounds::kMaxSplitNesting;

struct EmitOptions {
  SplitThresholds thresholds;
  bool diagnostic = false;        // collect unsupported operations only
  bool analysis_capable = false;  // the module is built for the analysis checkers
  // Lines are counted, their text is not kept, and composite value texts
  // (operations, casts, lane reads) are left empty: a value's text is read
  // only to write text, and an empty text is, like every composite one, no
  // identifier, so split captures pass the value the same way.
  bool discard_text = false;
  // A declined capture whose lines are the lowering of its statements in
  // its place is kept there.
  bool keep_declined = true;
  // When given, each statement's count of lowerings (inside captures and
  // trials too) is added here, where no restore of the lowering reaches.
  analyze::IdMap<uint64_t>* lowering_counts = nullptr;
  // The cap on captures tried around a statement: the normal one, lower
  // only in the kept-capture check's own lowerings.
  size_t split_cap = kMaxSplitNesting;
  // Each value's counted nesting is compared with its text's (a
  // RuntimeError when they differ): only in the kept-capture check's own
  // lowerings, since it reads every value's text again.
  bool check_nesting = false;
};

struct ScalarCode {
  std::string name;
  std::string binding;  // the name in a one-kernel module, else "k<index>:<name>"
  std::string code;     // "scalar_" + k
  std::string dtype;
  std::string rust_type;
  tvm::ir::Var var;
};

struct PointerCode {
  std::string binding;
  std::string code;  // "pointer_" + k
  std::string dtype;
  tvm::ir::Var var;
  int64_t itemsize;  // bytes per element
};

// How generated code reaches one buffer of the memory plan.
struct BufferCode {
  std::optional<uint64_t> storage_index;  // absent for a pointer-derived view
  std::string code;                       // "buffer_" + plan index
  std::vector<analyze::Scalar> shape;     // one item per axis, resolved
  std::optional<std::string> binding;     // the binding name of a parameter buffer
  size_t plan_index;                      // of the buffer's plan in the memory plan
};

// A variable of a parameter buffer's runtime shape, passed in by the host.
struct ShapeVarCode {
  std::string name;
  std::string code;  // "shape_" + k
  std::string rust_type;
  std::vector<std::pair<std::string, size_t>> sources;  // (binding or buffer name, axis)
  tvm::ir::Var var;
};

// A nested buffer load's routing, set by the tile emitters around the
// expressions they lower.
struct NestedLoadSite {
  enum class Kind { kExpression, kOperation, kTileCall, kSelectedLane, kSelectedLaneOperation, kRefused };
  Kind kind;
  std::optional<int64_t> op_id;
  std::string text;  // the lane of a selected-lane site, the message of a refused one
};

// The bindings and declared buffers of one scope, to be put back: the
// bindings are read only by the emitter that took them.
class ScopeSnapshot {
 public:
  // How many variables are bound.
  size_t bound() const { return bindings_.size(); }

 private:
  friend class Emitter;
  ScopeSnapshot(analyze::PersistentIdMap<RustValue> bindings, ScopedBuffers scoped_buffers)
      : bindings_(std::move(bindings)), scoped_buffers_(std::move(scoped_buffers)) {}
  analyze::PersistentIdMap<RustValue> bindings_;
  ScopedBuffers scoped_buffers_;
};

// The lines and value of an integer rendered for the host side.
struct HostInteger {
  LineBuffer lines;
  RustValue value;
};

class Emitter {
 public:
  // The emitter of `plan`, kernel `kernel_index` of `kernel_count`. An
  // Unsupported failure when the plan's memory plan failed or a parameter
  // cannot be passed; NotCovered for a plan without a memory plan.
  static Result<std::unique_ptr<Emitter>> new_(const analyze::Ctx& ctx,
                                               const analyze::KernelPlan& plan,
                                               size_t kernel_index, size_t kernel_count,
                                               const EmitOptions& options);

  // Lowers the kernel body into `lines`.
  Result<std::monostate> lower_body();
  // Lowers the kernel body; the lines joined by "\n". The body, the split
  // helpers and a failure's messages are written with settled numbers.
  Result<support::LargeString> emit();
  // Writes every split helper's body and arguments out with settled
  // numbers, once the body is lowered (`emit` does).
  void write_out_helpers();
  // Frees what only lowering reads (the op ids of the nodes, the calls that
  // suspend or are consumed, and the caches of the statements lowered), so
  // that it is gone while the kernel's text is rendered.
  void release_lowering_state();

  // ---- Line writer and names -------------------------------------------
  // A non-empty text at the current indentation; an empty text as an empty
  // line.
  void emit_line(std::string_view text);
  // The line of the parts in order, written in place.
  void emit_line_of(std::initializer_list<std::string_view> parts);
  // The line `build()` writes, built only when the emitter keeps its text
  // (an emitter that discards it counts an empty line).
  template <class F>
  void emit_built_line(F&& build) {
    if (discard_text) {
      lines_.push_empty();
    } else {
      emit_line(build());
    }
  }
  // A line only a capture writes, where the lowering in its place writes
  // none: the innermost capture is never moved in place.
  void emit_capture_line(std::string_view text);
  // A line awaiting an engine call: every open capture counts a suspension.
  void emit_suspend_line(std::string_view text);
  void emit_write_call(std::string_view call);  // call + "?;"
  std::string control_name(std::string_view prefix);
  std::string temp(std::string_view prefix);
  // A site number outside every op id, drawn from the control counter:
  // 2^63 plus the counter.
  uint64_t synthetic_site();
  // The node's op id; Host ValueError "generated Rust provenance could not
  // resolve an exact serialized VURa source entry for <kind>" without one
  // (in diagnostic mode the same message as an Unsupported failure, which
  // the statement entry records at position -1).
  Result<int64_t> static_op_id(const tvm_ffi::ObjectRef& node) const;
  // The expression as a lane-uniform "i64"; a varying value is checked
  // uniform at run time by one `require_uniform_i64` line.
  Result<RustValue> uniform_i64(const tvm::ir::Expr& expr, std::string_view label);
  // ---- Lines written ------------------------------------------------------
  // Whether the lines written here reach `target`: the line position a run
  // is tried or taken for, reported to the move scopes (when the answer
  // goes, for the pending form).
  bool lines_reach(uint64_t target);
  PendingAnswer lines_reach_pending(uint64_t target) { return place.lines_reach_pending(lines_.size(), target); }
  // The number of lines written here, read where no decision turns on it:
  // where lines are cut back to or a kept capture would start, and a run's
  // own lines (the same wherever it stands).
  size_t line_count_unrecorded() const { return lines_.size(); }
  // The lines written so far, read whole (tests; the text once lowered).
  const LineBuffer& written_lines() const { return lines_; }
  // The lines written from now on go to `lines`; the ones written so far.
  LineBuffer swap_lines(LineBuffer lines) { return std::exchange(lines_, std::move(lines)); }
  void truncate_lines(size_t count) { lines_.truncate(count); }
  // `lines` after the lines written, each but an empty one after `spaces`
  // spaces (counted when they were written).
  void append_lines_indented(const LineBuffer& lines, size_t spaces) { lines_.append_indented(lines, spaces); }

  // The integer `expr` rendered for the host side with its own `bindings`;
  // the emitter's lines, indentation, temporaries and bindings are left as
  // they were, whatever the outcome.
  Result<HostInteger> emit_host_integer(const tvm::ir::Expr& expr,
                                        analyze::PersistentIdMap<RustValue> bindings,
                                        std::string_view label);

  // The code of a buffer parameter, or of the buffer plan `buffer` resolves
  // to; Unsupported "Buffer is not a PrimFunc parameter: <name>" otherwise.
  Result<const BufferCode*> buffer_code(const tvm::vura::BufferVar& buffer) const;

  // Where raw pointers of the kernel may point, analysed on first use (the
  // first store through a pointer in global or generic memory).
  Result<const analyze::PointerTargets*> pointer_target_analysis();

  // ---- Variables (lookup.cc) --------------------------------------------
  // The value of a variable as the code being generated sees it; none when
  // unbound. Inside split captures an outer variable becomes a parameter of
  // each helper it crosses; a value that cannot cross marks the capture.
  std::optional<RustValue> lookup_variable(const tvm_ffi::ObjectRef& var);
  // Binds `var` to `value` in the current scope.
  void bind(const tvm_ffi::ObjectRef& var, RustValue value) { bindings_.set(var, std::move(value)); }
  // The binding of `var`, read only to be put back by `restore_binding`
  // once a binding that shadows it is done with (none: it is removed).
  std::optional<RustValue> saved_binding(const tvm_ffi::ObjectRef& var) const;
  void restore_binding(const tvm_ffi::ObjectRef& var, std::optional<RustValue> saved);
  // Whether the bindings are no longer those of `checkpoint` (a statement
  // bound a variable for the statements after it).
  bool bindings_changed_since(const Checkpoint& checkpoint) const;
  // Whether an outer argument is given by a use, or by the opening of a
  // capture that can no longer be moved; a giving of it where it would be
  // given should the earlier ones lapse.
  bool certainly_given(const OuterArgument& known) const;
  void give_again(SplitEffects& capture, const tvm_ffi::ObjectRef& var, const OuterArgument& known);
  // A closed capture's arguments that stand (each at its first giving that
  // did not lapse), and whether a reason that it cannot be split stands.
  std::vector<SplitArgument> standing_arguments(const SplitEffects& effects) const;
  bool capture_failed(const SplitEffects& effects) const;
  ScopeSnapshot scope_snapshot() const;
  void restore_scope(ScopeSnapshot snapshot);

  // ---- Split capture (scaffold.cc, split_call.cc) -----------------------
  // A capture of `kind` other than kOther may be moved in place when it is
  // declined (moves.cc).
  void push_split_effects(bool by_reference, CaptureKind kind = CaptureKind::kOther, bool nested = false);
  Checkpoint partition_checkpoint() const;
  void restore_partition_checkpoint(Checkpoint checkpoint);
  // Records a finished helper, its body held in `helper_texts` from now on;
  // the helper as recorded.
  const SplitHelper& add_split_helper(SplitHelper helper);
  // Lowers `stmt` as a scoped statement into lines of its own inside a new
  // capture one async level deeper; the output, indentation and level are
  // put back afterwards. A failure drops the captured lines.
  Result<CapturedSplitBody> capture_split(bool by_reference, const tvm::vura::Stmt& stmt,
                                          const tvm::vura::Stmt* previous,
                                          CaptureKind kind = CaptureKind::kOther, bool flag_differs = false);
  // The helper parameters of a closed capture: the fixed context, the
  // runtime buffers its code named, then its arguments; none when the
  // capture is marked or two parameters would share a name.
  std::optional<std::vector<SplitArgument>> split_arguments(const SplitEffects& effects) const;
  // "ctx = [TalVexModuleFuture(]<name>(" ... the arguments ... ")[)].await?;"
  void emit_split_call(const SplitHelper& helper,
                       const std::vector<std::string>* argument_texts = nullptr);
  // Whether a split may be tried here. Diagnostic mode never splits (its
  // thresholds are never met and its text is discarded), and at most
  // `split_cap` captures are tried around a statement: the open ones
  // and those declined around it while it is lowered again in their place.
  // Counting both, a statement decides alike inside a capture and in its
  // place, so that a declined capture's lines stand for the lowering in its
  // place past the cap as below it. The open ones bound what each
  // checkpoint copies and the captures each break checks.
  const size_t split_cap;  // kMaxSplitNesting but in the kept-capture check's lowerings
  bool may_split() const;
  // Captures declined (now, or before when a declined run or if is met
  // again) around the statements being lowered in their place.
  size_t declined_around = 0;
  struct DeclinedPlace {
    explicit DeclinedPlace(Emitter& e) : emitter(e) { ++emitter.declined_around; }
    ~DeclinedPlace() { --emitter.declined_around; }
    DeclinedPlace(const DeclinedPlace&) = delete;
    DeclinedPlace& operator=(const DeclinedPlace&) = delete;
    Emitter& emitter;
  };
  // The times `may_split` allowed a split with one capture left under the
  // cap: one more declined capture around would have refused it. Lines
  // lowered without such an answer read the same with one more around.
  mutable uint64_t edge_answers = 0;
  // An if whose branches may become helpers of `kind`: the helpers, the
  // declined branches' lines for their place, or neither with the emitter
  // as before the attempt.
  Result<IfAttempt> try_capture_if_split(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous,
                                         IfSplitKind kind);
  // "if <condition> {", the then call, ["} else {", the else call,] "}".
  void emit_if_split_calls(std::string_view condition, const SplitHelper& then_helper,
                           const SplitHelper* else_helper);
  // The call's argument texts; each parameter that needs a statement is
  // bound first by "let split_call_arg_N: <type> = <value>;".
  std::vector<std::string> snapshot_split_call_arguments(const std::vector<SplitArgument>& parameters);
  // A `for` statement: captured whole inside an asynchronous helper when it
  // may break or continue itself, else lowered by `emit_for`.
  Result<std::monostate> emit_for_statement(const tvm::vura::For& loop);
  // Its two forms that may move the loop (offered as a capture, or lowered
  // in a trial), each with a frame of its own, so that a nest of loops
  // lowered in place keeps only the small frame of the dispatch per level.
  Result<std::monostate> capture_for_statement(const tvm::vura::For& loop);
  // The trial reports `level` unless the loop would be declined there.
  Result<std::monostate> trial_for_statement(const tvm::vura::For& loop, LevelAnswer level);

  // ---- Helpers the nesting of the text calls for (nested_helpers.cc) -----
  // The blocks the statements being lowered stand in, counted by the line
  // writer as each line opens or closes one (`emit_line_of`; a capture's
  // lines count as they would in place, since the count goes on across
  // the lines a capture writes apart), and the count where the function
  // their lines go to begins: 0 in the kernel's own, else where the
  // innermost nested helper begins. Both follow the input alone, so a
  // capture decides alike inside and in its place.
  uint64_t blocks = 0;
  uint64_t helper_blocks = 0;
  // The block the lines of an if's branch captured before the if's own line
  // will stand in, counted while the capture is made.
  class StandingBlock {
   public:
    explicit StandingBlock(Emitter& e) : emitter_(e) { ++emitter_.blocks; }
    ~StandingBlock() { --emitter_.blocks; }
    StandingBlock(const StandingBlock&) = delete;
    StandingBlock& operator=(const StandingBlock&) = delete;

   private:
    Emitter& emitter_;
  };
  // Whether a statement that opens blocks here, after `more` lines that
  // would open one each, would take its lines past the blocks one function
  // holds (core/nesting.h); never in diagnostic mode, whose text is thrown
  // away.
  bool needs_nested_helper(uint64_t more = 0) const;
  // The lines `lower` writes go into a helper function of their own,
  // "kernel_<k>_nested_<n>", called here: its statements are lowered as in
  // their place, and its blocks count from where it begins. A helper that
  // gives a value back takes the variable `out` declares (a line written
  // before the call) as the parameter "nested_value_out", after the other
  // arguments `out` adds; `lower` sets them, since the variable's type is
  // the value's. Called from a closure, the helper takes no warp.
  struct NestedOut {
    std::vector<SplitArgument> arguments;
    std::string declaration;
  };
  Result<std::monostate> emit_nested_helper(const std::function<Result<std::monostate>()>& lower,
                                            const NestedOut* out = nullptr);
  // An operand lowered only on some lanes, inside the block of a select, an
  // if_then_else, And or Or, as the conditional merges it into a result of
  // `result_type` (`branch_operand`): past the blocks one function holds,
  // in a nested helper that writes it into a variable of the caller's, a
  // warp value (or lane set) of its type, or at one lane (the lane
  // override) its scalar, the lane passed as "nested_lane".
  Result<RustValue> emit_branch_value(const tvm::ir::Expr& expr, std::string_view result_type);
  // A branch's value for a result of `result_type`: a physical pointer for
  // a "u64" result is merged as its per-lane address bits, never as the
  // pointer itself.
  RustValue branch_operand(RustValue value, std::string_view result_type);

  // ---- Declined captures kept in place (moves.cc) -----------------------
  // The async level, the nesting depth and the scopes of the lowering
  // inside captures, innermost last: each scope gathers how far the code
  // around it may change before its decisions would.
  LoweringPlace place;
  void open_move_scope();
  MoveScope close_move_scope();
  // An outer value looked up, as a capture opened in the innermost scope
  // would see it; a break.
  void note_lookup(const tvm_ffi::ObjectRef& var, const RustValue& value);
  void note_break();
  // A capture's fate once it is known: what it gathered goes to the scope
  // around it.
  void settle_capture(SplitEffects& effects, LateNumbers::Fate fate);
  // Whether a declined capture's lines are the lowering of its statements
  // in its place, starting at line `offset` of the lines there.
  bool can_move(const SplitEffects& effects, size_t offset) const;
  // The declined capture's lines appended in its place.
  void move_in_place(CapturedSplitBody body);
  // A trial: the inline lowering of statements that an attempt the
  // lowering in place would make would capture; what it says of that
  // capture (a capture opened at its start would take its loop's live
  // mask when `loop_flag` is set).
  void open_trial(bool loop_flag);
  Trial close_trial();
  // Whether the captures the trials stand for would be declined: one of
  // them cannot be a helper, or settled lines below `threshold`.
  bool trials_declined(std::span<const Trial> trials, uint64_t threshold) const;

  // ---- Statement entry (diagnostics.cc) ---------------------------------
  // Every statement enters here. Outside diagnostic mode this is
  // `emit_stmt_inner`; in diagnostic mode an unsupported statement is
  // recorded, undone, and its children are walked so that nothing below it
  // goes unreported.
  Result<std::monostate> emit_stmt(const tvm::vura::Stmt& stmt,
                                   const tvm::vura::Stmt* previous = nullptr);
  void record_unsupported(const tvm_ffi::ObjectRef& node, std::string message);

  // ---- Lowering (stmt.cc, expr.cc, calls.cc) ----------------------------
  Result<std::monostate> emit_stmt_inner(const tvm::vura::Stmt& stmt,
                                         const tvm::vura::Stmt* previous);
  // Sequences (sequences.cc, runs.cc). A run of the kernel's top-level
  // sequence from `start`: the number of items it took, lowered as one
  // helper call or, when too small to split, in place; 0 when it formed
  // none.
  Result<size_t> emit_root_run(std::span<const tvm::vura::Stmt> items, size_t start,
                               const tvm::vura::Stmt* previous, bool asynchronous);
  // A nested sequence inside a capture, in a scope of its own, cut into
  // inner asynchronous runs; the items after one that may leave the
  // current loop run only while lanes remain.
  Result<std::monostate> emit_inner_sequence(std::span<const tvm::vura::Stmt> items,
                                             const tvm::vura::Stmt* previous);
  // The items of a sequence inside a generated loop, each after one that
  // may leave the loop guarded by "if !ctx.active_mask().is_empty() {".
  Result<std::monostate> emit_loop_sequence_items(std::span<const tvm::vura::Stmt> items,
                                                  const tvm::vura::Stmt* previous);
  // Whether `stmt` may break or continue the loop that directly encloses
  // it; a transfer inside a nested loop belongs to that loop.
  Result<bool> contains_current_loop_transfer(const tvm::vura::Stmt& stmt);
  // `stmt` one nesting level deeper, in a scope of its own.
  Result<std::monostate> emit_scoped(const tvm::vura::Stmt& stmt, const tvm::vura::Stmt* previous);
  // An expression's value; one whose text nests past kMaxValueNesting as
  // a named step (core/nesting.h).
  Result<RustValue> emit_expr(const tvm::ir::Expr& expr);
  // "let step_N = <value>;", and the value as that name.
  void name_step(RustValue& value);
  // The RuntimeError "a value's text was counted N deep and nests M deep:
  // <text>" when they differ (EmitOptions::check_nesting).
  void check_value_nesting(const RustValue& value) const;
  Result<std::monostate> emit_assert(const tvm::vura::AssertStmt& stmt);
  // Ends the warp function when the predicate fails on an active lane.
  Result<std::monostate> emit_trap_assert(const tvm::ir::Expr& predicate);
  Result<std::monostate> emit_scope_id(const tvm::vura::ScopeIdDef& def);
  // A view over a run-time pointer becomes a runtime-view binding in the
  // current scope (decl_buffer.cc); any other declaration writes nothing.
  Result<std::monostate> emit_decl_buffer(const tvm::vura::DeclBuffer& decl);
  // Conditionals (branches.cc): a plain `if` for a lane-uniform condition,
  // branch contexts over the lanes of each side for a varying one.
  Result<std::monostate> emit_if(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous);
  // The two forms of a conditional, each with the frame of its own form
  // only, since a nest of conditionals keeps one frame per level.
  Result<std::monostate> emit_uniform_if(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous,
                                         const RustValue& condition);
  Result<std::monostate> emit_varying_if(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous,
                                         const RustValue& condition);
  // Loops (loops.cc, transfers.cc). The body of a generated loop runs with
  // its live mask innermost in `loop_names` and the two permits on top of
  // `loop_flag_stacks` (may a capture take the live mask; may an inner
  // `for` be captured whole).
  Result<std::monostate> emit_for(const tvm::vura::For& loop);
  Result<std::monostate> emit_for_body(const tvm::vura::For& loop, bool transfer_permit, bool inner_permit);
  Result<std::monostate> emit_while(const tvm::vura::While& loop);
  // The engine's loop markers of kind "for" or "while"; a "for" marker
  // passes the iteration text, and only its exit marker suspends.
  void emit_native_loop_enter(std::string_view kind, int64_t site, std::string_view mask,
                              std::optional<std::string_view> iteration = std::nullopt);
  void emit_native_loop_exit(std::string_view kind, int64_t site, std::string_view mask,
                             std::optional<std::string_view> iteration = std::nullopt);
  Result<std::monostate> emit_break();
  // The innermost loop's live mask as the code here reaches it: inside
  // split helpers through a chain of mutable parameters, one per helper
  // that may take it. A capture whose parameter it names is never moved in
  // place (the lines it is written into name the parameter).
  std::string loop_live_mask();
  Result<std::monostate> emit_continue();
  Result<std::monostate> emit_return(const tvm::vura::Return& stmt);

  // Kinds the lowering of expressions hands on: pointer offsets and null
  // tests (pointers.cc), divergent selects and short-circuit logic
  // (conditional.cc), bitwise nodes (bitwise.cc). The pointer forms answer
  // none for a node that is not theirs.
  Result<std::optional<RustValue>> emit_pointer_arithmetic(std::string_view kind, const RustValue& lhs,
                                                           const RustValue& rhs);
  Result<std::optional<RustValue>> emit_pointer_zero_comparison(std::string_view kind,
                                                                const tvm::ir::Expr& lhs_expr,
                                                                const tvm::ir::Expr& rhs_expr,
                                                                const RustValue& lhs, const RustValue& rhs);
  Result<RustValue> emit_pointer_is_null(const RustValue& value);
  // The value with the operands that decide its election: the condition as
  // used and a copy of the result, or the left operand.
  Result<ConditionalValue> emit_conditional(const tvm::ir::Expr& condition, const tvm::ir::Expr& then_value,
                                            const tvm::ir::Expr& else_value, std::string_view result_type,
                                            std::string_view label);
  Result<ConditionalValue> emit_lazy_logical(std::string_view kind, const tvm::ir::Expr& lhs,
                                             const tvm::ir::Expr& rhs);
  // Stores `value` into the lanes `mask` names of the result variable.
  void merge_conditional_branch(std::string_view result, std::string_view result_type, RustValue value,
                                std::string_view mask);
  Result<RustValue> emit_bitwise_node(const tvm::ir::Expr& node, std::string_view operation,
                                      const std::vector<tvm_ffi::ObjectRef>& operands);

  // ---- Lane model (lanes.cc) ----------------------------------------------
  // The value at one lane: "(code)", "(code)[lane]" or
  // "(code).contains(lane)", one bracket deeper than the value's text; the
  // lane "lane" means the lane override while one is set.
  std::string at_lane(const RustValue& value, std::string_view lane) const;
  // `at_lane(value, "lane")` of a "bool"; Unsupported otherwise.
  Result<std::string> boolean_lane(const RustValue& value) const;
  // A value that needs a statement bound by "let <prefix>_N = ...;".
  Result<RustValue> materialize(RustValue&& value, std::string_view prefix);
  Result<RustValue> value_at_lane(RustValue&& value, std::string_view lane);
  RustValue as_warp_value(RustValue&& value);
  // A per-lane expression (or predicate) bound warp-wide, or for the
  // override's lane alone while one is set.
  RustValue emit_varying_value(std::string_view prefix, std::string_view lane_expression,
                               std::string_view rust_type, bool elected = false);
  RustValue emit_varying_mask(std::string_view predicate, bool elected = false);
  // A value of a text given whole, which may hold operands' texts: counted
  // as it is given, a name a capture gives as the text it stands for.
  RustValue value_of(std::string text, std::string rust_type, bool varying) const;
  // "let <prefix>_N = frontend_expr::<helper>(a, &b);": varying operands by
  // reference.
  RustValue emit_warp_helper(std::string_view helper, std::span<const RustValue* const> operands,
                             std::string_view rust_type, std::string_view prefix);

  // ---- Coercions (coerce.cc) ------------------------------------------------
  // The value-taking operations here and above take the value by rvalue
  // reference: every node hands its value through several of them, and a
  // value is three strings.
  // `lane` nests `lane_nesting` deep.
  Result<LaneCast> cast_atom(std::string_view lane, uint32_t lane_nesting, std::string_view source,
                             std::string_view dtype) const;
  Result<RustValue> coerce_dtype(RustValue&& value, std::string_view dtype, std::string_view label);
  Result<RustValue> coerce_value(RustValue&& value, std::string_view rust_type, std::string_view label);
  Result<RustValue> as_i64(RustValue&& value);
  Result<NestedText> numeric_atom(const RustValue& value, std::string_view rust_type);
  // The same written into `atom` (left as it is when the text is discarded).
  std::optional<Failure> numeric_atom_into(const RustValue& value, std::string_view rust_type, NestedText& atom);
  Result<NumericOperands> binary_numeric_operands(const tvm::ir::Expr& node, const tvm::ir::Expr& lhs_node,
                                                  const tvm::ir::Expr& rhs_node,
                                                  const RustValue& lhs, const RustValue& rhs);
  // Rounds a result of a storage-only float dtype and carries the operands'
  // election into it.
  Result<RustValue> instrument(const tvm_ffi::ObjectRef& node, std::string_view kind,
                               std::span<const RustValue* const> operands, RustValue&& value);
  // A "PhysicalPtr" read as per-lane generic address bits ("u64").
  RustValue observe_pointer_bits(RustValue&& value);
  // Element-wise warp operations through the engine's shared helpers; none
  // when the helpers do not apply and the caller writes the operation per
  // lane.
  bool shared_helpers() const;
  std::optional<RustValue> emit_shared_binary(std::string_view kind, const RustValue& lhs,
                                              const RustValue& rhs, std::string_view rust_type);
  std::optional<RustValue> emit_shared_integer_cast(const RustValue& value, std::string_view rust_type,
                                                    std::string_view label);
  std::optional<RustValue> emit_shared_call_atom(std::string_view name,
                                                 std::span<const RustValue* const> operands,
                                                 std::string_view rust_type);
  // ---- Per-lane call atoms (atoms.cc) ---------------------------------------
  // The operand texts at the current lane: the boolean lane of a "bool",
  // else the numeric atom at the operand's own type; each nests one bracket
  // deeper than its operand (`atom_nestings`).
  Result<std::vector<std::string>> operand_atoms(std::span<const RustValue> operands);
  static std::vector<uint32_t> atom_nestings(std::span<const RustValue> operands);
  // A call result from its per-lane `text`, nesting `nesting` deep:
  // lane-uniform without a line when no operand varies, else the shared
  // helper `name` or a per-lane temporary named from `name`; elected when
  // an operand is, and instrumented as "Call:<name>" under the innermost
  // call being lowered.
  Result<RustValue> finish_atom(std::string_view name, std::string text, uint32_t nesting, std::string_view rust_type,
                                std::span<const RustValue> operands);
  // A reviewed CUDA helper written as arithmetic per lane; `operands` holds
  // at least the helper's arity of values, in parameter order.
  Result<RustValue> emit_quantized_call_atom(std::string_view name, std::span<const RustValue> operands,
                                             const AtomTemplate& builder);
  // The call's arguments lowered in order; empty for an expression that is
  // no call.
  Result<std::vector<RustValue>> emit_arguments(const tvm::ir::Expr& call);
  // The call's arguments through a fixed template; "(" + a0 + ")" + suffix
  // for `emit_unary_atom`.
  Result<RustValue> emit_pure_atom(const tvm::ir::Expr& call, std::string_view atom, const AtomTemplate& builder);
  Result<RustValue> emit_unary_atom(const tvm::ir::Expr& call, std::string_view atom, std::string_view rust_type,
                                    std::string_view suffix);
  // The value of a call; none for a call that is a statement.
  Result<std::optional<RustValue>> emit_call(const tvm::ir::Call& call);
  // The engine site of an expression: its op id, else 2^63 plus the control
  // counter, which then advances so that the number is never handed out
  // twice.
  std::string expr_site(const tvm_ffi::ObjectRef& node);
  // A call operand that must be a physical shared-memory pointer; `what`
  // names it in the refusal "<what> must be a physical SMEM pointer".
  Result<RustValue> pointer(const tvm::ir::Expr& expr, std::string_view what);
  // Runs `body` with `call` on the call stack.
  template <class F>
  auto with_call_expr(const tvm::ir::Expr& call, F&& body) -> decltype(body(*this)) {
    call_stack.push_back(call);
    auto result = body(*this);
    if (!call_stack.empty()) call_stack.pop_back();
    return result;
  }

  // ---- Fixed context ------------------------------------------------------
  const analyze::Ctx& ctx;
  const analyze::KernelPlan& plan;
  const tvm::vura::stmt::PrimFunc& prim_func;
  std::vector<tvm::ir::Var> parameters;  // indexed by a parameter index
  const analyze::BufferBindings& buffer_bindings;
  const analyze::MemoryPlan* memory_plan = nullptr;  // the plan's; present once built
  const analyze::ExpressionBindings* expression_bindings = nullptr;
  // The kernel's Bind definitions as the substitutions of layout inspection.
  tvm_ffi::Map layout_bindings;
  size_t kernel_index;
  size_t kernel_count;
  SplitThresholds thresholds;
  bool diagnostic;
  bool analysis_capable;
  bool discard_text;
  bool keep_declined;
  bool check_nesting;
  analyze::IdMap<uint64_t>* lowering_counts;
  bool numeric;  // not analysis_capable
  uint64_t warps_per_cta;
  uint64_t warps_per_warpgroup;
  uint64_t threads_per_warpgroup;
  bool requires_implicit_tmem;
  bool uses_dynamic_tmem_lifecycle;

  // ---- Output -------------------------------------------------------------
  unsigned indent = 1;  // inside the warp function
  int64_t temp_counter = 0;
  // The control counter, its numbers drawn while a movable capture is
  // undecided, and the capture whose opening looks up the outer values now.
  LateNumbers late;
  std::string integer_side = "engine";         // "python" inside emit_host_integer
  std::optional<std::string> integer_context;  // "invalid <label>" inside emit_host_integer

  // ---- Variables ----------------------------------------------------------
  ScopedBuffers scoped_buffers;
  std::vector<std::pair<tvm::vura::BufferVar, std::string>> logical_buffers;

  // ---- Parameter codes ----------------------------------------------------
  std::vector<ScalarCode> scalar_codes;
  std::vector<PointerCode> pointer_codes;
  std::vector<std::pair<tvm::vura::BufferVar, BufferCode>> buffer_codes;
  std::vector<ShapeVarCode> shape_var_codes;

  // ---- Provenance ---------------------------------------------------------
  analyze::OpIds source_entries;  // node -> op id
  analyze::IdSet suspending_calls;
  analyze::IdSet consumed_calls;  // "vura.ptx.addr" wrappers taken by address operands

  // ---- Split state --------------------------------------------------------
  std::vector<SplitEffects> split_stack;  // open captures, outermost first
  // The bodies of the finished helpers, held until their modules are
  // written: a large kernel holds thousands of them until all are lowered.
  support::HeldTexts helper_texts;
  support::LargeVector<SplitHelper> split_helpers;
  // Persistent, so that saving them around each statement costs the same
  // at any loop depth.
  analyze::PersistentStack<std::string> loop_names;
  std::array<analyze::PersistentStack<bool>, 2> loop_flag_stacks;
  HelperCounters helper_counters;
  uint64_t write_counter = 0;
  uint64_t loop_depth = 0;

  // ---- Per-family lowering state ------------------------------------------
  std::vector<tvm::ir::Expr> call_stack;  // the calls being lowered, innermost last
  // The statements being lowered, outermost first: the loops around a
  // tensor-memory naming question give the ranges its proofs assume.
  std::vector<tvm::vura::Stmt> enclosing_stmts;
  FamilyStates families;
  diagnostics::State diagnostics;
  std::optional<NestedLoadSite> nested_load_site;
  // The one lane an expression is lowered for (the lane override), and the
  // text that stands for the active lanes in place of "ctx.active_mask()".
  std::optional<std::string> lane_context;
  std::optional<std::string> bits_context;
  // Built on the first store through a global or generic pointer; a pure
  // function of the plan, so it survives checkpoint restores.
  std::shared_ptr<const analyze::PointerTargets> pointer_targets;
  analyze::IdSet capturing_loops;
  analyze::IdSet rejected_inner_ifs;
  analyze::IdMap<bool> transfer_cache;
  analyze::IdMap<bool> run_anchor_cache;
  analyze::IdMap<std::vector<tvm::vura::Stmt>> failed_runs;
  bool lane_index_flag = false;

 private:
  // The lines written here: read for a decision only through `lines_reach`.
  LineBuffer lines_;
  // The blocks a line written opens at its end or closes at its start.
  void count_blocks(std::initializer_list<std::string_view> parts);
  // Read only through `lookup_variable`.
  analyze::PersistentIdMap<RustValue> bindings_;
  // The open nested helpers, and the places on the split stack of the
  // other open captures (stale places above the stack are dropped as it is
  // read): a lookup passes the nested helpers that take a value already in
  // one step, so that a nest of them thousands deep costs a lookup no more
  // than the helpers it gives the value to.
  size_t nested_open_ = 0;
  std::vector<size_t> unnested_captures_;
  // Where the walk of `lookup_variable` over the open captures starts, with
  // `value` and the notes and givings of the captures below as the walk
  // would leave them; 0 (nothing done) when no nested helper is open.
  size_t skip_known_captures(const tvm_ffi::ObjectRef& var, RustValue& value, size_t watch);

  Emitter(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t kernel_index,
          size_t kernel_count, const EmitOptions& options);
  std::optional<Failure> build_provenance();
  Result<RustValue> cast_materialized(RustValue v, std::string_view t, std::string_view dtype,
                                      std::string_view label);
  // The first code of each buffer variable, so that lowering finds a
  // buffer's code in constant time.
  analyze::IdMap<size_t> buffer_code_positions_;
  std::optional<Failure> build_parameter_codes();
  std::optional<Failure> build_buffer_codes();
  std::optional<Failure> build_shape_var_codes();
  void bind_parameters();
  std::string binding_name(std::string_view name) const;
};

// Whether a by-reference capture cannot take `value` as a parameter (its
// text an identifier or not).
bool refused_by_reference(const RustValue& value, bool identifier);

// Statements a run never starts at or extends over: attributes, sequences,
// scope-id definitions and bindings.
bool is_run_excluded(const tvm::vura::Stmt& stmt);
// The loop's trip count when its extent is an integer literal above 0.
std::optional<int64_t> static_positive_for_extent(const tvm::vura::For& loop);

// The element dtype of an expression of a pointer type to a primitive.
std::optional<std::string> pointer_pointee_dtype(const tvm_ffi::ObjectRef& expr);

// Lowering results that carry nothing.
using Done = Result<std::monostate>;
inline Done done() { return std::monostate(); }

// Lowers one "vura.TilePrimitiveCall" statement whose op id is `op_id`: the
// entry of the tile emitters.
Done emit_tile_call(Emitter& e, const tvm::vura::Stmt& stmt, uint64_t op_id);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_EMITTER_H_
