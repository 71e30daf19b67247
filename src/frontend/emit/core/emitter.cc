/*
 * Sets up the emitter of one kernel and provides the line, name and integer services that lowering
 * writes through. Construction has two steps: the constructor copies options and topology, then
 * new_ numbers the nodes and builds the parameter, buffer and shape codes, which end as variable
 * bindings that read the generated buffers struct. Lowering the body fills a line buffer whose
 * text can hold marks for numbers not settled yet; emit writes those out last, in the main text
 * and in the split helpers. The emitter keeps pointers into the plan, so the plan must outlive it.
 */
#include "frontend/emit/core/emitter.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/pointer_targets.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/integer_validation.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/core/ptx_addr.h"
#include "frontend/tables.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace frontend::emit {

// Leaves the emitter incomplete: the memory plan, the codes and the bindings are filled in by
// new_. threads_per_warpgroup is computed from the member warps_per_warpgroup, which therefore has
// to be declared before it; 4 warps give 128 threads.
Emitter::Emitter(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t kernel_index,
                 size_t kernel_count, const EmitOptions& options)
    : split_cap(options.split_cap),
      ctx(ctx),
      plan(plan),
      prim_func(plan.func),
      buffer_bindings(plan.buffer_bindings),
      kernel_index(kernel_index),
      kernel_count(kernel_count),
      thresholds(options.thresholds),
      diagnostic(options.diagnostic),
      analysis_capable(options.analysis_capable),
      discard_text(options.discard_text),
      keep_declined(options.keep_declined),
      check_nesting(options.check_nesting),
      lowering_counts(options.lowering_counts),
      numeric(!options.analysis_capable),
      warps_per_cta(static_cast<uint64_t>(plan.topology.warps_per_cta)),
      warps_per_warpgroup(static_cast<uint64_t>(plan.topology.warps_per_warpgroup)),
      threads_per_warpgroup(warps_per_warpgroup * 32),
      requires_implicit_tmem(plan.requires_implicit_tmem),
      uses_dynamic_tmem_lifecycle(plan.uses_dynamic_tmem_lifecycle) {
  // Kept in declaration order, because the parameter_index of a parameter spec is used as a
  // subscript into this list.
  for (int64_t i = 0; i < plan.func->params.size(); ++i) parameters.push_back(plan.func->params[i]);
  diagnostics.enabled = options.diagnostic;
  families.tmem.implicit_tmem = requires_implicit_tmem;
  families.tmem.dynamic_tmem = uses_dynamic_tmem_lifecycle;
  // The write set is exact only where the race checker reads it; diagnostic
  // collection, and a rendering that stands in for it, record it for the
  // failures recording can meet.
  if (analysis_capable || options.diagnostic) {
    // When neither branch is taken, families.global_writes stays empty. The second branch also
    // sets a flag that tells its set apart from this one.
    families.global_writes.emplace();
  } else if (ctx.lowers_once) {
    families.global_writes.emplace();
    families.global_writes_unrendered = true;
  }
}

// The order of the steps matters. The buffer codes read memory_plan and expression_bindings, the
// shape variables are found in the finished buffer codes, and bind_parameters reads the shape,
// scalar and pointer lists. A step that fails returns its failure, and the half-built emitter is
// freed.
Result<std::unique_ptr<Emitter>> Emitter::new_(const analyze::Ctx& ctx,
                                               const analyze::KernelPlan& plan,
                                               size_t kernel_index, size_t kernel_count,
                                               const EmitOptions& options) {
  std::unique_ptr<Emitter> emitter(new Emitter(ctx, plan, kernel_index, kernel_count, options));
  Result<tvm_ffi::Map> layout_bindings = analyze::map_from_pairs(plan.statements);
  if (!layout_bindings.ok()) return std::move(layout_bindings).failure();
  emitter->layout_bindings = std::move(layout_bindings).value();
  if (auto failure = emitter->build_provenance()) return std::move(*failure);
  // Tested before the missing plans below, so that the analysis's own reason is reported and not
  // the general message.
  if (plan.memory_failure) {
    return Failure::unsupported(plan.memory_failure->first, plan.memory_failure->second);
  }
  if (!plan.memory || !plan.expressions) return Failure::not_covered("kernel analysis has no memory plan");
  // These two point into the plan and do not copy it.
  emitter->memory_plan = &*plan.memory;
  emitter->expression_bindings = &*plan.expressions;
  Result<raw_tma::State> tma = raw_tma::State::new_(plan, emitter->parameters, kernel_index,
                                                    kernel_count);
  if (!tma.ok()) return std::move(tma).failure();
  emitter->families.tma = std::move(tma).value();
  if (auto failure = emitter->build_parameter_codes()) return std::move(*failure);
  if (auto failure = emitter->build_buffer_codes()) return std::move(*failure);
  if (auto failure = emitter->build_shape_var_codes()) return std::move(*failure);
  emitter->bind_parameters();
  return emitter;
}

// The op id of every node, the calls that can suspend the warp, and the
// "vura.ptx.addr" wrappers that address operands consume.
std::optional<Failure> Emitter::build_provenance() {
  // The op id is the node's index in plan.nodes. Nodes that are not calls are counted too, so the
  // third node has id 2 whatever it is.
  int64_t position = 0;
  source_entries.reserve(static_cast<size_t>(plan.nodes.size()));
  for (const tvm_ffi::AnyView node : plan.nodes) {
    tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    Result<std::optional<std::string>> name = decode::call_name(object);
    if (!name.ok()) return std::move(name).failure();
    if (name.value()) {
      const schema::OpRow* row = ctx.schema.op(*name.value());
      // A call whose op has no schema row is left unmarked here and is not a failure.
      if (row != nullptr && row->suspends) suspending_calls.add(object);
    }
    source_entries.set(object, position++);
  }
  Result<analyze::IdSet> consumed = ptx_addr::consumed_calls(ctx, plan.nodes);
  if (!consumed.ok()) return std::move(consumed).failure();
  consumed_calls = std::move(consumed).value();
  return std::nullopt;
}

// The scalar and pointer parameter codes and their bindings, reached in
// generated code through the kernel's buffers struct.
std::optional<Failure> Emitter::build_parameter_codes() {
  for (const analyze::ParameterSpec& spec : plan.scalar_params) {
    std::optional<std::string_view> rust_type = tables::stmt_rust_scalar_by_dtype(spec.dtype);
    // Diagnostic mode goes on with u64 in place of a missing spelling, so one such parameter does
    // not hide the findings in the body. Otherwise it ends the build.
    if (!rust_type && !diagnostic) {
      return Failure::not_covered("scalar parameter dtype " + spec.dtype + " has no Rust spelling");
    }
    // The index comes from the plan and is checked before it is used as a subscript below.
    if (spec.parameter_index >= parameters.size()) {
      return Failure::not_covered("manifest parameter index is out of range");
    }
    // Numbered by the list's size before the push, so the first scalar is scalar_0; pointers are
    // numbered the same way in their own list.
    std::string code = "scalar_" + std::to_string(scalar_codes.size());
    scalar_codes.push_back(ScalarCode{spec.name, binding_name(spec.name), code, spec.dtype,
                                      std::string(rust_type.value_or("u64")),
                                      parameters[spec.parameter_index]});
  }
  for (const analyze::ParameterSpec& spec : plan.pointer_params) {
    if (spec.parameter_index >= parameters.size()) {
      return Failure::not_covered("manifest parameter index is out of range");
    }
    Result<int64_t> itemsize = tables::dtype_byte_len(ctx.schema, spec.dtype);
    if (!itemsize.ok()) return std::move(itemsize).failure();
    std::string code = "pointer_" + std::to_string(pointer_codes.size());
    pointer_codes.push_back(PointerCode{binding_name(spec.name), code, spec.dtype,
                                        parameters[spec.parameter_index], itemsize.value()});
  }
  return std::nullopt;
}

std::string Emitter::binding_name(std::string_view name) const {
  return tables::phase_binding_name(static_cast<int64_t>(kernel_index), name,
                                    static_cast<int64_t>(kernel_count));
}

// One code per buffer plan, its shape resolved through the kernel's Bind
// definitions; storages are numbered over the plans that are no
// pointer-derived views.
std::optional<Failure> Emitter::build_buffer_codes() {
  const analyze::ShapeExpressionContext& shapes = expression_bindings->shapes();
  uint64_t storages = 0;
  for (size_t i = 0; i < memory_plan->buffers.size(); ++i) {
    const analyze::BufferPlan& buffer = memory_plan->buffers[i];
    // No plan is skipped, so code i belongs to buffer plan i. buffer_code depends on this when it
    // turns a plan's index into a code.
    BufferCode code{std::nullopt, "buffer_" + std::to_string(i), {}, std::nullopt, i};
    for (const analyze::Extent& extent : buffer.layout.shape) {
      Result<analyze::Scalar> resolved = shapes.resolve(ctx.analyzer, extent, buffer_bindings);
      if (!resolved.ok()) return std::move(resolved).failure();
      code.shape.push_back(std::move(resolved).value());
    }
    if (buffer.parameter) code.binding = binding_name(buffer.name);
    // With a plain buffer, a pointer-derived view and another plain buffer, the storage indexes
    // are 0, none and 1, while the codes are still buffer_0 to buffer_2.
    if (!buffer.data_pointer) code.storage_index = storages++;
    // Taken before the append, so the size is the index the new entry is about to get.
    buffer_code_positions_.insert(buffer.buffer, buffer_codes.size());
    buffer_codes.emplace_back(buffer.buffer, std::move(code));
  }
  return std::nullopt;
}

// The variables of parameter buffers' runtime shapes, in order of first
// use, each with one integer type and every (input, axis) it comes from.
std::optional<Failure> Emitter::build_shape_var_codes() {
  for (const auto& [buffer, code] : buffer_codes) {
    if (!code.binding) continue;
    const auto& declared = buffer.ty_in_place().shape;
    for (size_t axis = 0; axis < code.shape.size(); ++axis) {
      // Only an axis that is a bare variable gives a shape variable. Constants and compound
      // extents are passed over, since a variable cannot be read straight from them.
      const auto* expr = std::get_if<tvm::ir::PrimExpr>(&code.shape[axis]);
      std::optional<tvm::ir::Var> var = expr ? analyze::as_var(*expr) : std::nullopt;
      if (!var) continue;
      std::string dtype;
      // The resolved shape may have more axes than the declared one; such an axis leaves dtype
      // without text.
      if (axis < static_cast<size_t>(declared.size())) {
        if (auto prim = analyze::expr_type(declared[static_cast<int64_t>(axis)])) {
          if (auto d = analyze::prim_dtype(*prim)) dtype = analyze::dtype_text(*d);
        }
      }
      std::optional<std::string_view> rust_type = tables::stmt_rust_scalar_by_dtype(dtype);
      if (!rust_type || !tables::is_integer_rust_type(*rust_type)) {
        Result<std::string> printed = analyze::repr_text(*var);
        if (!printed.ok()) return std::move(printed).failure();
        return Failure::unsupported("Runtime shape scalar " + printed.value() +
                                    " has unsupported dtype " + dtype);
      }
      auto same_var = [&](const ShapeVarCode& c) { return analyze::same(c.var, *var); };
      auto known = std::find_if(shape_var_codes.begin(), shape_var_codes.end(), same_var);
      // For buffers A(n, m) and B(n), n becomes shape_0 with the sources (A, 0) and (B, 0), and m
      // becomes shape_1 with (A, 1).
      if (known == shape_var_codes.end()) {
        shape_var_codes.push_back(ShapeVarCode{(*var)->name.str(),
                                               "shape_" + std::to_string(shape_var_codes.size()),
                                               std::string(*rust_type), {}, *var});
        // Appending may have moved the vector's storage, so the iterator is taken again.
        known = shape_var_codes.end() - 1;
      } else if (known->rust_type != *rust_type) {
        // A variable has one generated field, so two buffers that declare it with different
        // integer types cannot both be served.
        Result<std::string> printed = analyze::repr_text(*var);
        if (!printed.ok()) return std::move(printed).failure();
        return Failure::unsupported("Runtime shape scalar " + printed.value() + " has inconsistent dtypes");
      }
      std::pair<std::string, size_t> source{*code.binding, axis};
      if (std::find(known->sources.begin(), known->sources.end(), source) == known->sources.end()) {
        known->sources.push_back(std::move(source));
      }
    }
  }
  return std::nullopt;
}

// Shape variables, scalars, then pointers: a later binding of the same
// variable replaces an earlier one.
void Emitter::bind_parameters() {
  for (const ShapeVarCode& shape : shape_var_codes) {
    // An i64 shape variable, for example, binds to the text "buffers.shape_0 as i64".
    bind(shape.var, RustValue::new_("buffers." + shape.code + " as " + shape.rust_type,
                                            shape.rust_type, false));
  }
  for (const ScalarCode& scalar : scalar_codes) {
    bind(scalar.var, RustValue::new_("buffers." + scalar.code, scalar.rust_type, false));
  }
  for (const PointerCode& pointer : pointer_codes) {
    // The clone gives each use a value of its own and leaves the field in the buffers struct in
    // place.
    bind(pointer.var, RustValue::new_("buffers." + pointer.code + ".clone()", "PhysicalPtr", false));
  }
}

// Built on first use and kept. A failure is not kept, so the next call tries again. The returned
// pointer is owned by the emitter.
Result<const analyze::PointerTargets*> Emitter::pointer_target_analysis() {
  if (!pointer_targets) {
    Result<analyze::PointerTargets> built = analyze::PointerTargets::new_(ctx, plan);
    if (!built.ok()) return std::move(built).failure();
    pointer_targets = std::make_shared<const analyze::PointerTargets>(std::move(built).value());
  }
  return pointer_targets.get();
}

Result<const BufferCode*> Emitter::buffer_code(const tvm::vura::BufferVar& buffer) const {
  if (const size_t* position = buffer_code_positions_.get(buffer)) return &buffer_codes[*position].second;
  if (memory_plan != nullptr) {
    // Reached for a buffer variable that is not itself one of the plan's keys; the memory plan may
    // still resolve it to one of its buffers.
    Result<const analyze::BufferPlan*> resolved = memory_plan->resolve(buffer);
    if (!resolved.ok()) return std::move(resolved).failure();
    // Code i is the code of buffer plan i.
    auto plan_index = static_cast<size_t>(resolved.value() - memory_plan->buffers.data());
    if (plan_index < buffer_codes.size()) return &buffer_codes[plan_index].second;
  }
  return Failure::unsupported("Buffer is not a PrimFunc parameter: " + analyze::buffer_name(buffer));
}

Result<std::monostate> Emitter::lower_body() {
  // A function without a body gives a host failure, not an unsupported one.
  if (!prim_func->body) return Failure::host(tvm::transform::utils::missing_body_error());
  return emit_stmt(*prim_func->body.value());
}

namespace {

// The failure's messages with their numbers settled.
Failure written_out(const LateNumbers& late, Failure failure) {
  // Only these three kinds have their text rewritten; a failure of another kind passes through
  // unchanged. An unsupported failure carries both a message and a list, and marks are settled in
  // both.
  if (auto* unsupported = failure.get_if<Failure::Unsupported>()) {
    unsupported->message = late.write_out(unsupported->message);
    for (std::string& message : unsupported->unsupported) message = late.write_out(message);
  } else if (auto* unmodeled = failure.get_if<Failure::Unmodeled>()) {
    unmodeled->message = late.write_out(unmodeled->message);
  } else if (auto* not_covered = failure.get_if<Failure::NotCovered>()) {
    not_covered->message = late.write_out(not_covered->message);
  }
  return failure;
}

}  // namespace

// Can render only once, because the line buffer is moved out. Marks are resolved after the whole
// body is lowered, when no later line can change a number.
Result<support::LargeString> Emitter::emit() {
  Result<std::monostate> body = lower_body();
  if (!body.ok()) {
    // Without marks the messages hold nothing to settle, and the failure is returned as it is.
    if (!late.any_marks()) return std::move(body).failure();
    return written_out(late, std::move(body).failure());
  }
  // Rendering the kernel needs the text only.
  MarkedText text(std::move(lines_));
  write_out_helpers();
  return late.write_out(std::move(text));
}

void Emitter::write_out_helpers() {
  for (SplitHelper& helper : split_helpers) {
    if (late.any_marks()) {
      for (SplitArgument& argument : helper.arguments) {
        argument.name = late.write_out(argument.name);
        argument.type = late.write_out(argument.type);
        argument.value = late.write_out(argument.value);
      }
    }
    // The exchange below empties the marked text, so a helper already written out is skipped if
    // this runs again.
    if (!helper.marked) continue;
    // With marks, every text is held anew, in order, marks or not, so that
    // each block of the old texts is let go whole, and mapped no more, as
    // the new texts fill theirs.
    helper.held = late.write_out(*std::exchange(helper.marked, std::nullopt), helper_texts);
  }
}

// Assigns fresh empty objects instead of clearing the old ones. After this static_op_id finds no
// node, so it must not run while anything is still to be lowered.
void Emitter::release_lowering_state() {
  source_entries = analyze::OpIds();
  suspending_calls = analyze::IdSet();
  consumed_calls = analyze::IdSet();
  capturing_loops = analyze::IdSet();
  rejected_inner_ifs = analyze::IdSet();
  transfer_cache = analyze::IdMap<bool>();
  run_anchor_cache = analyze::IdMap<bool>();
  failed_runs = analyze::IdMap<std::vector<tvm::vura::Stmt>>();
}

void Emitter::emit_line(std::string_view text) { emit_line_of({text}); }

void Emitter::emit_line_of(std::initializer_list<std::string_view> parts) {
  // Charged before the text is looked at, so empty and discarded lines cost the same as written
  // ones.
  ctx.budget.lines().write(1);
  if (discard_text || std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    // An empty line still takes its place in the buffer, so lines_.size(), which lines_reach
    // tests, grows even when the text is discarded.
    lines_.push_empty();
    return;
  }
  count_blocks(parts);
  lines_.push_at(indent, parts);
}

// Follows nesting from the first and last character of a line alone. "foo(" opens one block, "});"
// closes one, "} else {" closes one and opens one, and "let x = [1, 2];" changes nothing.
void Emitter::count_blocks(std::initializer_list<std::string_view> parts) {
  auto opens = [](char c) { return c == '(' || c == '[' || c == '{'; };
  auto closes = [](char c) { return c == ')' || c == ']' || c == '}'; };
  // The line's first character past its own spaces, and its last.
  char first = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (part.front() != ' ') {
      first = part.front();
      break;
    }
    const size_t at = part.find_first_not_of(' ');
    // A part made only of spaces has no first character to offer, and the search moves on to the
    // next part.
    if (at != std::string_view::npos) {
      first = part[at];
      break;
    }
  }
  char last = 0;
  for (auto it = std::rbegin(parts); it != std::rend(parts) && last == 0; ++it) {
    // Trailing spaces are not skipped, so an opening bracket counts only as the very last
    // character of the line.
    if (!it->empty()) last = it->back();
  }
  // Closing comes before opening, and the test keeps the count from going below zero.
  if (closes(first) && blocks > 0) --blocks;
  if (opens(last)) ++blocks;
}

bool Emitter::lines_reach(uint64_t target) {
  // The target itself counts as reached: with a target of 100, 99 lines give false and 100 give
  // true. The call is no pure query, as the answer and the line count are also noted on place.
  const bool reached = lines_.size() >= target;
  place.note_run_lines(reached, lines_.size());
  return reached;
}

void Emitter::emit_capture_line(std::string_view text) {
  // Only the innermost split is pinned, unlike a suspension, which is counted on every open split.
  if (!split_stack.empty()) late.pin(split_stack.back().late_capture);
  emit_line(text);
}

void Emitter::emit_suspend_line(std::string_view text) {
  // A suspension inside a nested split also happens inside the splits around it, so with two on
  // the stack both counts go up by one.
  for (SplitEffects& capture : split_stack) ++capture.suspensions;
  emit_line(text);
}

// The added "?" makes the generated Rust hand an error on to its caller: "store(x)" is written as
// "store(x)?;".
void Emitter::emit_write_call(std::string_view call) { emit_line_of({call, "?;"}); }

std::string Emitter::control_name(std::string_view prefix) { return late.control_name(prefix); }

uint64_t Emitter::synthetic_site() { return late.synthetic_site(); }

// Numbered at once from temp_counter, while control_name and synthetic_site leave their numbering
// to late.
std::string Emitter::temp(std::string_view prefix) { return numbered_name(prefix, temp_counter++); }

Result<int64_t> Emitter::static_op_id(const tvm_ffi::ObjectRef& node) const {
  if (const int64_t* entry = source_entries.get(node)) return *entry;
  std::optional<std::string_view> kind = analyze::kind(node);
  std::string message =
      "generated Rust provenance could not resolve an exact serialized VURa source entry for " +
      std::string(kind.value_or("node"));
  // Diagnostic collection lowers statements of its own making (the calls it
  // wraps to walk them): such a node is a finding without a position, not
  // a reason to stop the collection.
  if (diagnostics.enabled) return Failure::unsupported(std::move(message));
  return Failure::host("ValueError", std::move(message));
}

Result<RustValue> Emitter::uniform_i64(const tvm::ir::Expr& expr, std::string_view label) {
  Result<RustValue> lowered = emit_expr(expr);
  if (!lowered.ok()) return lowered;
  Result<RustValue> value = as_i64(std::move(lowered).value());
  // Returns failures and values that are already uniform as they are, so the runtime check below
  // is written only for varying values.
  if (!value.ok() || !value.value().varying) return value;
  if (value.value().mask) {
    return Failure::unsupported(std::string(label) + " cannot scalarize a lane mask");
  }
  std::string name = control_name("uniform_i64");
  // The check is a line of its own in the generated code, and the result is its name, which later
  // code can use as a uniform i64. The label is written as a quoted string.
  emit_line_of({"let ", name, " = require_uniform_i64(&", value.value().code, ", ctx.active_mask(), ",
                tables::json_string(label), ")?;"});
  return RustValue::named(std::move(name), "i64", false);
}

Result<HostInteger> Emitter::emit_host_integer(const tvm::ir::Expr& expr,
                                               analyze::PersistentIdMap<RustValue> host_bindings,
                                               std::string_view label) {
  auto available = [&](const tvm_ffi::ObjectRef& var) { return host_bindings.contains(var); };
  // Runs before any state is swapped, so this return has nothing to restore, and before
  // host_bindings is moved away, since the lambda reads it.
  if (auto failure = validate_integer_expression(expr, available, label)) {
    return std::move(*failure);
  }
  LineBuffer saved_lines = std::exchange(lines_, {});
  analyze::PersistentIdMap<RustValue> saved_bindings = std::move(bindings_);
  int64_t saved_temp = temp_counter;
  unsigned saved_indent = indent;
  bindings_ = std::move(host_bindings);
  integer_side = "python";
  // The host lines form a text of their own, so their temporaries start again at 0 and their
  // indent at the margin.
  temp_counter = 0;
  indent = 0;
  integer_context = "invalid " + std::string(label);

  // The result is not tested until the emitter's state is back; an early return here would leave
  // the host bindings and line buffer in place.
  Result<RustValue> value = emit_expr(expr);

  integer_context.reset();
  indent = saved_indent;
  temp_counter = saved_temp;
  bindings_ = std::move(saved_bindings);
  // One exchange takes the host lines out and puts the caller's lines back.
  LineBuffer host_lines = std::exchange(lines_, std::move(saved_lines));
  // Set to a fixed value, as integer_context is cleared above, and not to what they held before,
  // so the call expects to start on the engine side with no context set.
  integer_side = "engine";
  if (!value.ok()) return std::move(value).failure();
  if (value.value().varying || !tables::is_integer_rust_type(value.value().rust_type)) {
    return Failure::unsupported(std::string(label) +
                                " did not lower to a uniform integer Rust value");
  }
  return HostInteger{std::move(host_lines), std::move(value).value()};
}

}  // namespace frontend::emit
