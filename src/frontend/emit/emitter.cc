/*
 * Turns one planned kernel into lines of Rust text. Creation first indexes the plan's nodes, then
 * builds the raw TMA state and the parameter bindings, and any failure along the way prevents an
 * emitter from being returned. Emission then lowers the function body, with statements appending
 * to a shared line buffer that is joined at the end. The buffer, indentation, variable bindings
 * and name counters are common state, which host integer lowering swaps out and puts back so that
 * its lines stay apart from the kernel's.
 */
#include "frontend/emit/emitter.h"

#include "frontend/analyze/node_kind.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/integer_validation.h"
#include "frontend/emit/ptx_addr.h"
#include "frontend/tables.h"

namespace frontend::emit {

// The thread count is computed from the member warps_per_warpgroup, not from a constructor
// argument, so that member has to be declared earlier in the class. Four warps give 4 * 32 = 128
// threads.
Emitter::Emitter(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t kernel_index,
                 size_t kernel_count, const EmitOptions& options)
    : ctx(ctx),
      plan(plan),
      prim_func(plan.func),
      buffer_bindings(plan.buffer_bindings),
      kernel_index(kernel_index),
      kernel_count(kernel_count),
      thresholds(options.thresholds),
      diagnostic(options.diagnostic),
      analysis_capable(options.analysis_capable),
      numeric(!options.analysis_capable),
      warps_per_cta(static_cast<uint64_t>(plan.topology.warps_per_cta)),
      warps_per_warpgroup(static_cast<uint64_t>(plan.topology.warps_per_warpgroup)),
      threads_per_warpgroup(warps_per_warpgroup * 32),
      requires_implicit_tmem(plan.requires_implicit_tmem),
      uses_dynamic_tmem_lifecycle(plan.uses_dynamic_tmem_lifecycle) {
  for (int64_t i = 0; i < plan.func->params.size(); ++i) parameters.push_back(plan.func->params[i]);
  diagnostics.enabled = options.diagnostic;
  // The optional global_writes is engaged only for analysis-capable output; in numeric mode this
  // constructor leaves it untouched.
  if (analysis_capable) families.global_writes.emplace();
}

// Creation is split from the constructor because these steps can fail and a constructor cannot
// return a Failure. On an early return the unique_ptr frees the half-built emitter.
Result<std::unique_ptr<Emitter>> Emitter::new_(const analyze::Ctx& ctx,
                                               const analyze::KernelPlan& plan,
                                               size_t kernel_index, size_t kernel_count,
                                               const EmitOptions& options) {
  std::unique_ptr<Emitter> emitter(new Emitter(ctx, plan, kernel_index, kernel_count, options));
  if (auto failure = emitter->build_provenance()) return std::move(*failure);
  // A memory failure recorded in the plan is reported only here, so a provenance failure takes
  // precedence over it.
  if (plan.memory_failure) {
    return Failure::unsupported(plan.memory_failure->first, plan.memory_failure->second);
  }
  Result<raw_tma::State> tma = raw_tma::State::new_(plan, emitter->parameters, kernel_index,
                                                    kernel_count);
  if (!tma.ok()) return std::move(tma).failure();
  emitter->families.tma = std::move(tma).value();
  if (auto failure = emitter->build_parameter_codes()) return std::move(*failure);
  return emitter;
}

// The op id of every node, the calls that can suspend the warp, and the
// "vura.ptx.addr" wrappers that address operands consume.
std::optional<Failure> Emitter::build_provenance() {
  // The position advances for every node, call or not, so an op id is the node's index in
  // plan.nodes. Skipping nodes here would shift the ids of all later ones.
  int64_t position = 0;
  for (const tvm_ffi::AnyView node : plan.nodes) {
    tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    Result<std::optional<std::string>> name = decode::call_name(object);
    if (!name.ok()) return std::move(name).failure();
    if (name.value()) {
      const schema::OpRow* row = ctx.schema.op(*name.value());
      if (row != nullptr && row->suspends) suspending_calls.add(object);
    }
    // This has to stay last in the loop body, since it moves the object that the name lookup and
    // suspending_calls use above.
    source_entries.set(std::move(object), position++);
  }
  Result<analyze::IdSet> consumed = ptx_addr::consumed_calls(ctx, plan.nodes);
  if (!consumed.ok()) return std::move(consumed).failure();
  consumed_calls = std::move(consumed).value();
  return std::nullopt;
}

// The scalar and pointer parameter codes and their bindings, reached in
// generated code through the kernel's buffers struct.
std::optional<Failure> Emitter::build_parameter_codes() {
  auto binding_name = [&](std::string_view name) {
    return tables::phase_binding_name(static_cast<int64_t>(kernel_index), name,
                                      static_cast<int64_t>(kernel_count));
  };
  for (const analyze::ParameterSpec& spec : plan.scalar_params) {
    std::optional<std::string_view> rust_type = tables::stmt_rust_scalar_by_dtype(spec.dtype);
    // In diagnostic mode an unknown dtype does not stop the work: the parameter is recorded with
    // the type u64 so that collection can go on.
    if (!rust_type && !diagnostic) {
      return Failure::not_covered("scalar parameter dtype " + spec.dtype + " has no Rust spelling");
    }
    if (spec.parameter_index >= parameters.size()) {
      return Failure::not_covered("manifest parameter index is out of range");
    }
    // The number is the list's size before the push, so names run scalar_0, scalar_1 and so on in
    // plan order. Pointers are numbered the same way on their own.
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
  for (const ScalarCode& scalar : scalar_codes) {
    bindings.set(scalar.var, RustValue::new_("buffers." + scalar.code, scalar.rust_type, false));
  }
  for (const PointerCode& pointer : pointer_codes) {
    // The clone is part of the bound code, so each use of the pointer in generated Rust takes its
    // own handle and does not move the field out of buffers.
    bindings.set(pointer.var, RustValue::new_("buffers." + pointer.code + ".clone()", "PhysicalPtr", false));
  }
  return std::nullopt;
}

Result<std::string> Emitter::emit() {
  if (!prim_func->body) return Failure::host("ValueError", "PrimFunc has no body");
  Result<std::monostate> body = emit_stmt(*prim_func->body.value());
  if (!body.ok()) return std::move(body).failure();
  std::string text;
  // Newlines go between lines only, so the text has no trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

void Emitter::emit_line(std::string_view text) {
  // Blank lines are stored without indentation. Other lines get four spaces per level, eight at
  // indent 2.
  if (text.empty()) {
    lines.emplace_back();
    return;
  }
  std::string line(4 * static_cast<size_t>(indent), ' ');
  line += text;
  lines.push_back(std::move(line));
}

void Emitter::emit_suspend_line(std::string_view text) {
  // Every open capture is counted, not just the innermost, because a suspension inside a nested
  // split also lies within the outer ones.
  for (SplitEffects& capture : split_stack) ++capture.suspensions;
  emit_line(text);
}

void Emitter::emit_write_call(std::string_view call) { emit_line(std::string(call) + "?;"); }

std::string Emitter::control_name(std::string_view prefix) {
  return std::string(prefix) + "_" + std::to_string(control_counter++);
}

// One counter serves all prefixes, so "a" followed by "b" gives a_0 and b_1. Control names have a
// counter of their own, which host integer lowering does not reset.
std::string Emitter::temp(std::string_view prefix) {
  return std::string(prefix) + "_" + std::to_string(temp_counter++);
}

// Finds a node only if it was among plan.nodes when the index was built. A node created during
// lowering has no entry and takes the failure path.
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
  // Failures and values that are already uniform return here with no check emitted; only a varying
  // value needs the run-time test below.
  if (!value.ok() || !value.value().varying) return value;
  if (value.value().mask) {
    return Failure::unsupported(std::string(label) + " cannot scalarize a lane mask");
  }
  std::string name = control_name("uniform_i64");
  // The generated call tests uniformity over the active lanes at run time, and its "?" passes a
  // failure on. The label is written as a quoted string literal.
  emit_line("let " + name + " = require_uniform_i64(&" + value.value().code +
            ", ctx.active_mask(), " + tables::json_string(label) + ")?;");
  return RustValue::new_(std::move(name), "i64", false);
}

Result<HostInteger> Emitter::emit_host_integer(const tvm::ir::Expr& expr,
                                               analyze::PersistentIdMap<RustValue> host_bindings,
                                               std::string_view label) {
  auto available = [&](const tvm_ffi::ObjectRef& var) { return host_bindings.contains(var); };
  // Validation comes before any emitter state is touched, so this return has nothing to restore.
  // It also has to precede the move of host_bindings, which the lambda reads by reference.
  if (auto failure = validate_integer_expression(expr, available, label)) {
    return std::move(*failure);
  }
  std::vector<std::string> saved_lines = std::move(lines);
  analyze::PersistentIdMap<RustValue> saved_bindings = std::move(bindings);
  int64_t saved_temp = temp_counter;
  unsigned saved_indent = indent;
  lines.clear();
  bindings = std::move(host_bindings);
  integer_side = "python";
  // Host lines form a separate fragment, so their temporaries start again from 0 and indentation
  // from the margin, whatever the kernel has used so far.
  temp_counter = 0;
  indent = 0;
  integer_context = "invalid " + std::string(label);

  Result<RustValue> value = emit_expr(expr);

  // State is restored before the result is examined, so a failed lowering leaves the kernel's
  // lines, bindings and counter as they were.
  integer_context.reset();
  indent = saved_indent;
  temp_counter = saved_temp;
  bindings = std::move(saved_bindings);
  // A single exchange takes out the host lines and puts the kernel's lines back.
  std::vector<std::string> host_lines = std::exchange(lines, std::move(saved_lines));
  integer_side = "engine";
  if (!value.ok()) return std::move(value).failure();
  // Even a successful lowering is refused if the value differs between lanes or is not an integer
  // type, since the result must be one integer for the whole kernel.
  if (value.value().varying || !tables::is_integer_rust_type(value.value().rust_type)) {
    return Failure::unsupported(std::string(label) +
                                " did not lower to a uniform integer Rust value");
  }
  return HostInteger{std::move(host_lines), std::move(value).value()};
}

}  // namespace frontend::emit
