// Statement lowering: launch coordinates, sequences, bindings, evaluated
// calls, assertions and scope-id definitions are written here, and buffer
// declarations, conditionals, loops, transfers, returns, stores and tile
// calls are handed on; every other statement kind is refused as unsupported
// until its own lowering exists, so that a kernel using one is never
// reported as one that can be lowered.
#include <array>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/topology.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/diagnostics.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/type.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// The value of a launch coordinate, by thread tag.
struct LaunchCoordinate {
  std::string_view tag;
  std::string_view uniform_text;  // empty: the per-lane thread index
};
// The two texts that are filled in hold one value for the whole warp, while the thread index
// differs by lane and is written as a WarpValue. The texts yield i32, which is why emit_attr
// accepts int32 variables only.
constexpr std::array<LaunchCoordinate, 3> kLaunchCoordinates = {{
    {"threadIdx.x", ""},
    {"blockIdx.x", "ctx.global_cta_id() as i32"},
    {"clusterCtaIdx.x", "ctx.cta_id_in_cluster() as i32"},
}};

// Only a "thread_extent" attribute binds anything. Any other key is passed over, and its body is
// lowered in place with the same `previous`, as if the attribute were not there.
[[gnu::noinline]] Result<std::monostate> emit_attr(Emitter& e, const tvm::vura::AttrStmt& attr,
                                                   const tvm::vura::Stmt* previous) {
  if (attr->attr_key.str() != "thread_extent") return e.emit_stmt(attr->body, previous);
  std::optional<tvm::vura::IterVar> iter = analyze::iter_var_of(attr->node);
  if (!iter) return Failure::not_covered("thread_extent without an IterVar node");
  // Tag and variable are read together inside catch_host, so a failure of either one returns
  // before a line is written or a name is bound.
  Result<std::pair<std::string, tvm::ir::PrimVar>> read =
      analyze::catch_host([&] { return std::make_pair((*iter)->thread_tag().str(), (*iter)->var()); });
  if (!read.ok()) return std::move(read).failure();
  const auto& [tag, var] = read.value();
  // The table's texts are i32 expressions, so a variable of another dtype would be bound to a
  // value of the wrong Rust type.
  if (analyze::prim_dtype_text(var) != "int32") {
    return Failure::unsupported("direct launch coordinate " + frontend::quoted(tag) + " must have int32 dtype");
  }
  const LaunchCoordinate* coordinate = nullptr;
  // The tags in the table are distinct, so at most one row matches and the scan needs no early
  // exit. A tag without a row leaves the pointer null and is refused below.
  for (const LaunchCoordinate& row : kLaunchCoordinates) {
    if (row.tag == tag) coordinate = &row;
  }
  if (coordinate == nullptr) {
    return Failure::unsupported("direct launch thread tag " + frontend::quoted(tag) + " is not implemented");
  }
  RustValue value;
  // The per-lane index is written once as a `let`, and the variable is bound to that name, so uses
  // in the body read the name instead of building the WarpValue again. With a WARP_SIZE of 32,
  // lane 5 of warp 2 gets 2 * 32 + 5 = 69.
  if (coordinate->uniform_text.empty()) {
    std::string name = e.control_name("direct_thread_idx");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32);");
    value = RustValue::named(std::move(name), "i32", true);
  } else {
    value = RustValue::new_(std::string(coordinate->uniform_text), "i32", false);
  }
  // The snapshot comes before the bind, so restoring it drops the coordinate once the body is
  // done. The body's result is held rather than returned at once, so the scope is put back after a
  // failure too.
  ScopeSnapshot scope = e.scope_snapshot();
  e.bind(var, std::move(value));
  Result<std::monostate> body = e.emit_stmt(attr->body, previous);
  e.restore_scope(std::move(scope));
  return body;
}

// The items of the kernel's top-level sequence, in runs where runs form.
Result<std::monostate> emit_root_sequence(Emitter& e, std::span<const tvm::vura::Stmt> items,
                                          const tvm::vura::Stmt* previous) {
  // The loop header has no increment: `i` moves by the number of items taken, which is at least 1
  // on each pass, because a run of 0 falls back to a single statement.
  for (size_t i = 0; i < items.size();) {
    Result<size_t> run = e.emit_root_run(items, i, previous, false);
    // The second attempt, with the last argument true, is made only when the first succeeded and
    // took nothing. A failed first attempt is not retried, since `run.ok()` is tested before the
    // value is read, and it is returned by the next line.
    if (run.ok() && run.value() == 0) run = e.emit_root_run(items, i, previous, true);
    if (!run.ok()) return std::move(run).failure();
    size_t taken = run.value();
    if (taken == 0) {
      Result<std::monostate> item = e.emit_stmt(items[i], previous);
      if (!item.ok()) return item;
      taken = 1;
    }
    // `previous` becomes the last item consumed, not the first of the run. A run of 3 starting at
    // i = 2 gives i = 5 and previous = &items[4].
    i += taken;
    previous = &items[i - 1];
  }
  return done();
}

// Every path gives the sequence its own scope: what its items bind or
// declare is gone after it.
[[gnu::noinline]] Result<std::monostate> emit_sequence(Emitter& e, const tvm::vura::SeqStmt& seq,
                                                       const tvm::vura::Stmt* previous) {
  const tvm_ffi::TypedArray<tvm::vura::Stmt>& stmts = seq->stmts;
  // The items are copied into one contiguous vector because the sequence functions take a span,
  // and `previous` pointers refer to its elements. The vector must not grow once lowering starts,
  // and it has to live until the last item is done.
  std::vector<tvm::vura::Stmt> items;
  items.reserve(static_cast<size_t>(stmts.size()));
  for (int64_t i = 0; i < stmts.size(); ++i) items.push_back(stmts[i]);
  const bool nested = e.place.nesting_at_least(1);
  // This path returns before the snapshot below is taken, so the scope of these items is left to
  // emit_inner_sequence.
  if (nested && e.place.level_at_least(1)) return e.emit_inner_sequence(items, previous);
  bool guarded = false;
  // The question is asked only with a loop open, because a guard matters only to a transfer that
  // can leave one. Asking can also fail on a statement kind the traversal does not know, so
  // outside loops that failure cannot arise here.
  if (nested && !e.loop_names.empty()) {
    Result<bool> transfers = e.contains_current_loop_transfer(seq);
    if (!transfers.ok()) return std::move(transfers).failure();
    guarded = transfers.value();
  }
  // From here on there is a single exit: the three ways below store their result instead of
  // returning it, so the scope is restored whether or not they succeed.
  ScopeSnapshot scope = e.scope_snapshot();
  Result<std::monostate> result = done();
  if (!nested) {
    result = emit_root_sequence(e, items, previous);
  } else if (guarded) {
    result = e.emit_loop_sequence_items(items, previous);
  } else {
    // The first item sees the caller's `previous`, later ones see their left neighbour. The loop
    // stops at the first failure, which is then returned after the scope is restored.
    for (size_t i = 0; i < items.size() && result.ok(); ++i) {
      result = e.emit_stmt(items[i], i == 0 ? previous : &items[i - 1]);
    }
  }
  e.restore_scope(std::move(scope));
  return result;
}

// No snapshot is taken here, so the binding outlives this call and lasts until an enclosing
// statement, such as the sequence that holds it, restores its scope.
[[gnu::noinline]] Result<std::monostate> emit_bind(Emitter& e, const tvm::vura::Bind& bind) {
  Result<RustValue> lowered = e.emit_expr(bind->value);
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> bound = e.materialize(std::move(lowered).value(), "bound");
  if (!bound.ok()) return std::move(bound).failure();
  RustValue value = std::move(bound).value();
  // A pointer gets a `let` of its own with a clone, so the new variable holds a separate value and
  // the source expression's value is not moved away in the generated Rust.
  if (value.rust_type == "PhysicalPtr") {
    std::string pointer = "(" + value.code + ").clone()";
    // The item size comes from the type of the variable being bound, not from the value. A
    // variable whose type names no primitive pointee keeps the plain clone. A byte length of 4
    // appends ".with_pointee_itemsize(4_usize)".
    if (std::optional<std::string> pointee = pointer_pointee_dtype(bind->var); pointee && !pointee->empty()) {
      Result<int64_t> bytes = tables::dtype_byte_len(e.ctx.schema, *pointee);
      if (!bytes.ok()) return std::move(bytes).failure();
      pointer += ".with_pointee_itemsize(" + std::to_string(bytes.value()) + "_usize)";
    }
    std::string name = e.control_name("pointer_binding");
    e.emit_line("let " + name + " = " + pointer + ";");
    // The code is now a bare name already written as a statement, so the nesting and the
    // needs_statement flag that described the old expression must be reset with it.
    value.code = std::move(name);
    value.nesting = 0;
    value.needs_statement = false;
  }
  e.bind(bind->var, std::move(value));
  return done();
}

// An evaluated call is lowered, and a value it gives is bound and dropped;
// an integer, a buffer-data projection or any other expression without
// calls writes nothing. Another expression that holds a call is refused:
// writing nothing would silently drop what the call does.
[[gnu::noinline]] Result<std::monostate> emit_evaluate(Emitter& e, const tvm::vura::Evaluate& evaluate) {
  const tvm::ir::Expr& value = evaluate->value;
  if (!is_kind(value.type_index(), Kind::Call)) {
    // The integer test comes first so that the common constant does not need a walk over its
    // calls.
    if (is_kind(value.type_index(), Kind::IntImm) || diagnostics::expression_calls(value).calls.empty()) {
      return done();
    }
    return Failure::unsupported("Evaluate of an expression that is not a call but contains one is not lowered");
  }
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(value);
  if (!projected.ok()) return std::move(projected).failure();
  // This test has to come before emit_call: a projection reaches this point as a Call node too,
  // and would otherwise be lowered like an ordinary call.
  if (projected.value()) return done();
  Result<std::optional<RustValue>> call = e.emit_call(tvm::ir::Call::unchecked(value));
  if (!call.ok()) return std::move(call).failure();
  // An empty optional is a success without a value, so there is nothing left to bind. It differs
  // from a failure, which was returned just above.
  if (!call.value()) return done();
  const RustValue& v = *call.value();
  std::string name = e.control_name("evaluate");
  // A pointer is borrowed, not bound by value, since a plain `let` in Rust would move a value that
  // is not Copy out of the place it was read from. The `let _` that follows counts as a use of the
  // name, so it is not reported as an unused variable.
  e.emit_line("let " + name + " = " + (v.rust_type == "PhysicalPtr" ? "&(" + v.code + ")" : v.code) + ";");
  e.emit_line("let _ = " + name + ";");
  return done();
}

// The lanes of a varying boolean as a mask.
Result<RustValue> as_mask(Emitter& e, RustValue value) {
  // A value that is already a mask passes through unchanged. Otherwise the boolean is turned into
  // its text for one lane, from which the mask is written, and `elected` is carried over to the
  // new value.
  if (value.mask) return value;
  Result<std::string> lane = e.boolean_lane(value);
  if (!lane.ok()) return std::move(lane).failure();
  return e.emit_varying_mask(lane.value(), value.elected);
}

// Ends the warp function with `message` (a Rust string literal) when the
// condition fails on any active lane. A varying failure formats the lanes
// that failed after `lanes_format`: the format string and the arguments
// before the lanes.
Result<std::monostate> emit_runtime_check(Emitter& e, RustValue condition, std::string_view failed_prefix,
                                          const std::string& message, const std::string& lanes_format) {
  // A uniform condition has one answer for the whole warp, so a plain `if` is enough and the error
  // carries no list of lanes.
  if (!condition.varying) {
    e.emit_line("if !(" + condition.code + ") {");
    e.emit_line("    return Err(EngineError::message(" + message + "));");
    e.emit_line("}");
    return done();
  }
  Result<RustValue> mask = as_mask(e, std::move(condition));
  if (!mask.ok()) return std::move(mask).failure();
  std::string failed = e.control_name(failed_prefix);
  // Subtracting from the active mask keeps inactive lanes out of the failure. With lanes 0 to 3
  // active and the condition true on 0, 1 and 3, `failed` holds only lane 2, whatever the
  // condition gives on lanes 4 and up.
  e.emit_line("let " + failed + " = ctx.active_mask() - " + mask.value().code + ";");
  e.emit_line("if !" + failed + ".is_empty() {");
  // `lanes_format` must end in a comma and a space, because the list of failed lanes is appended
  // right after it as the last argument of `format!`.
  e.emit_line("    return Err(EngineError::message(format!(" + lanes_format + failed +
              ".iter().collect::<Vec<_>>() )));");
  e.emit_line("}");
  return done();
}

// `text` is a Rust expression of type i64. When `varying` is set it mentions `lane`, so it is
// valid only inside a closure with a parameter of that name.
struct ScopeBase {
  std::string text;
  bool varying;
};

// Maps a binding number to the Rust text of its coordinate, or to nothing for a number without a
// case. With 4 warps per warpgroup, warp 6 gives 6 / 4 = 1 for case 3 and 6 % 4 = 2 for case 5.
// With a WARP_SIZE of 32, its lane 3 gives 2 * 32 + 3 = 67 for case 8.
std::optional<ScopeBase> scope_base(int32_t binding, uint64_t warps_per_warpgroup) {
  const std::string w = std::to_string(warps_per_warpgroup);
  switch (binding) {
    case 0: return ScopeBase{"ctx.cluster_id() as i64", false};
    case 1: return ScopeBase{"ctx.global_cta_id() as i64", false};
    case 2: return ScopeBase{"ctx.cta_id_in_cluster() as i64", false};
    case 3: return ScopeBase{"(ctx.warp_id_in_cta() / " + w + ") as i64", false};
    case 4: return ScopeBase{"ctx.warp_id_in_cta() as i64", false};
    case 5: return ScopeBase{"(ctx.warp_id_in_cta() % " + w + ") as i64", false};
    case 6: return ScopeBase{"lane as i64", true};
    case 7: return ScopeBase{"(ctx.warp_id_in_cta() * WARP_SIZE + lane) as i64", true};
    case 8: return ScopeBase{"((ctx.warp_id_in_cta() % " + w + ") * WARP_SIZE + lane) as i64", true};
    case 9: return ScopeBase{"(ctx.cta_id_in_cluster() % 2) as i64", false};
    default: return std::nullopt;
  }
}

}  // namespace

// Gives nothing when the expression has no type, when the type is not a pointer, or when the
// element is not a primitive type. None of these is an error: emit_bind then leaves the pointer's
// item size as it is.
std::optional<std::string> pointer_pointee_dtype(const tvm_ffi::ObjectRef& expr) {
  std::optional<tvm::ir::Type> ty = analyze::expr_type(expr);
  if (!ty || !is_kind(ty->type_index(), Kind::PointerType)) return std::nullopt;
  tvm::ir::Type element = tvm::ir::PointerType::unchecked(*ty)->element_type;
  std::optional<tvm_ffi::DataType> dtype = analyze::prim_dtype(element);
  if (!dtype) return std::nullopt;
  return analyze::dtype_text(*dtype);
}

Result<std::monostate> Emitter::emit_assert(const tvm::vura::AssertStmt& stmt) {
  Result<RustValue> condition = emit_expr(stmt->condition);
  if (!condition.ok()) return std::move(condition).failure();
  // An assertion must already be boolean. Unlike emit_trap_assert, nothing is coerced here, so an
  // integer condition is refused.
  if (condition.value().rust_type != "bool") return Failure::unsupported("AssertStmt condition must be boolean");
  Result<std::string> printed = analyze::repr_text(stmt);
  if (!printed.ok()) return std::move(printed).failure();
  const std::string message = rust_string_literal(printed.value());
  // The printed statement is passed as an argument for "{}" and is not pasted into the format
  // string, since braces in its text would be read there as placeholders. The uniform form does
  // not go through `format!` and takes the literal directly.
  return emit_runtime_check(*this, std::move(condition).value(), "assert_failed", message,
                            "\"{}; failed lanes={:?}\", " + message + ", ");
}

Result<std::monostate> Emitter::emit_trap_assert(const tvm::ir::Expr& predicate) {
  Result<RustValue> lowered = emit_expr(predicate);
  if (!lowered.ok()) return std::move(lowered).failure();
  // A trap predicate may be of another type, so it is coerced to bool before the check. The
  // messages below are fixed and hold no stray braces, so the varying one can serve as the format
  // string itself.
  Result<RustValue> condition = coerce_value(std::move(lowered).value(), "bool", "trap_predicate");
  if (!condition.ok()) return std::move(condition).failure();
  return emit_runtime_check(*this, std::move(condition).value(), "trap_failed",
                            "\"GPU assertion condition failed\"",
                            "\"GPU assertion condition failed; lanes={:?}\", ");
}

// Splits one coordinate into digits of mixed radix, with the first variable changing fastest. With
// extents 4 and 8 and a base of 13, the first variable gets 13 % 4 = 1 and the second (13 / 4) % 8
// = 3.
Result<std::monostate> Emitter::emit_scope_id(const tvm::vura::ScopeIdDef& def) {
  const tvm_ffi::TypedArray<tvm::ir::PrimVar>& vars = def->vars;
  std::vector<std::optional<int64_t>> extents;
  if (vars.size() == 1) {
    // A lone variable takes the whole base. Its extent stays empty, and one given in the
    // definition is not read, so no division or modulo is written.
    extents.emplace_back();
  } else {
    std::optional<tvm_ffi::TypedArray<tvm::ir::PrimExpr>> given = def->extent_array();
    if (!given) {
      return Failure::unsupported(vars.size() == 0 ? "Extent-free scope IDs require at least one coordinate"
                                                   : "Multi-coordinate scope IDs require explicit static extents");
    }
    for (int64_t i = 0; i < given->size(); ++i) {
      std::optional<int64_t> extent = analyze::int_imm((*given)[i]);
      if (!extent) return Failure::unsupported("Scope ID extents must be static integers");
      // A coordinate taken modulo 0 or less has no meaning and would not
      // compile or would trap at run time.
      if (*extent <= 0) return Failure::unsupported("Scope ID extents must be positive");
      extents.push_back(extent);
    }
    // The test for zero variables is needed beside the size comparison: no variables with an empty
    // extent array would compare equal and pass.
    if (extents.size() != static_cast<size_t>(vars.size()) || vars.size() == 0) {
      return Failure::unsupported("Scope ID variables/extents are inconsistent");
    }
  }
  std::optional<ScopeBase> base = scope_base(def->binding, warps_per_warpgroup);
  if (!base) {
    return Failure::unsupported("Bootstrap scope binding " + std::to_string(def->binding) + " is not implemented");
  }
  // `stride` is the product of the extents of the variables before the current one, so it is 1 for
  // the first and is multiplied only after that variable's text has been built.
  int64_t stride = 1;
  for (int64_t i = 0; i < vars.size(); ++i) {
    tvm::ir::PrimVar var = vars[i];
    const std::string name = var->name.str();
    const std::string dtype = analyze::prim_dtype_text(var);
    std::optional<std::string_view> t = tables::stmt_rust_scalar_by_dtype(dtype);
    // The text is integer arithmetic followed by an `as` cast, so only dtypes that map to a Rust
    // integer type are accepted.
    if (!t || !tables::is_integer_rust_type(*t)) {
      return Failure::unsupported("Scope ID variable " + name + " has unsupported dtype " + dtype);
    }
    const std::optional<int64_t>& extent = extents[static_cast<size_t>(i)];
    std::string text = extent ? "((" + base->text + ") / " + std::to_string(stride) + "_i64) % " +
                                    std::to_string(*extent) + "_i64"
                              : "(" + base->text + ")";
    // The cast goes around the finished expression, so the division and modulo are done in i64 and
    // a narrower dtype receives only the resulting coordinate.
    if (*t != "i64") text = "(" + text + ") as " + std::string(*t);
    // A varying base mentions `lane`, so its text has to stand inside a from_fn closure and is
    // bound by name. A uniform text is bound directly as an expression and writes no line.
    if (base->varying) {
      std::string temp_name = control_name(name.empty() ? "scope" : "scope_" + name);
      emit_line("let " + temp_name + " = WarpValue::from_fn(|lane| " + text + ");");
      bind(var, RustValue::named(std::move(temp_name), std::string(*t), true));
    } else {
      bind(var, value_of(std::move(text), std::string(*t), false));
    }
    if (extent) stride *= *extent;
  }
  return done();
}

// Each kind is lowered by a function of its own, never inlined here: every
// level of a statement nest keeps this frame while its body is lowered.
Result<std::monostate> Emitter::emit_stmt_inner(const tvm::vura::Stmt& stmt, const tvm::vura::Stmt* previous) {
  Result<std::string> kind = analyze::kind_or_bail(stmt);
  if (!kind.ok()) return std::move(kind).failure();
  const int32_t index = stmt.type_index();
  // A statement that opens blocks past what one function holds goes on in
  // a helper, where its blocks count from the start again.
  if ((is_kind(index, Kind::For) || is_kind(index, Kind::While) || is_kind(index, Kind::IfThenElse)) &&
      needs_nested_helper()) {
    // The same statement is entered again inside the helper, where the block count starts over, so
    // the test above does not send it on a second time.
    return emit_nested_helper([&] { return emit_stmt_inner(stmt, previous); });
  }
  if (is_kind(index, Kind::AttrStmt)) return emit_attr(*this, tvm::vura::AttrStmt::unchecked(stmt), previous);
  if (is_kind(index, Kind::SeqStmt)) return emit_sequence(*this, tvm::vura::SeqStmt::unchecked(stmt), previous);
  if (is_kind(index, Kind::Bind)) return emit_bind(*this, tvm::vura::Bind::unchecked(stmt));
  // An allocation writes nothing. It still has to be accepted here, or it would reach the refusal
  // at the end.
  if (kind.value() == "AllocBuffer") return done();
  if (is_kind(index, Kind::DeclBuffer)) return emit_decl_buffer(tvm::vura::DeclBuffer::unchecked(stmt));
  if (is_kind(index, Kind::ScopeIdDefStmt)) return emit_scope_id(tvm::vura::ScopeIdDefStmt::unchecked(stmt)->def);
  if (is_kind(index, Kind::Evaluate)) return emit_evaluate(*this, tvm::vura::Evaluate::unchecked(stmt));
  if (is_kind(index, Kind::AssertStmt)) return emit_assert(tvm::vura::AssertStmt::unchecked(stmt));
  // A conditional is handed `previous`, like attributes and sequences, while the loops below are
  // lowered without it.
  if (is_kind(index, Kind::IfThenElse)) return emit_if(tvm::vura::IfThenElse::unchecked(stmt), previous);
  if (is_kind(index, Kind::For)) return emit_for_statement(tvm::vura::For::unchecked(stmt));
  if (is_kind(index, Kind::While)) return emit_while(tvm::vura::While::unchecked(stmt));
  if (is_kind(index, Kind::Break)) return emit_break();
  if (is_kind(index, Kind::Continue)) return emit_continue();
  if (is_kind(index, Kind::Return)) return emit_return(tvm::vura::Return::unchecked(stmt));
  if (is_kind(index, Kind::BufferStore)) return emit_store(*this, tvm::vura::BufferStore::unchecked(stmt));
  if (is_kind(index, Kind::TilePrimitiveCall)) {
    // The operation number must be known statically, and it is settled before the tile emitter
    // runs, so a tile call without one is refused before that emitter writes anything.
    Result<int64_t> op_id = static_op_id(stmt);
    if (!op_id.ok()) return std::move(op_id).failure();
    return emit_tile_call(*this, stmt, static_cast<uint64_t>(op_id.value()));
  }
  return Failure::unsupported("Rust statement codegen is not implemented for " + kind.value());
}

// Raises the nesting around one statement, so a sequence directly inside it takes one of the
// nested paths of emit_sequence and not the root one. Both the scope and the nesting are put back
// even when the statement fails, in the reverse of the order they were set.
Result<std::monostate> Emitter::emit_scoped(const tvm::vura::Stmt& stmt, const tvm::vura::Stmt* previous) {
  place.nest();
  ScopeSnapshot scope = scope_snapshot();
  Result<std::monostate> result = emit_stmt(stmt, previous);
  restore_scope(std::move(scope));
  place.unnest();
  return result;
}

}  // namespace frontend::emit
