// Call results written as one expression of the operand atoms per lane: the
// pure intrinsics and the reviewed CUDA helpers that become arithmetic.
#include <utility>
#include <vector>

#include "frontend/emit/core/emitter.h"
#include "tvm/ir/call.h"

namespace frontend::emit {

Result<std::vector<std::string>> Emitter::operand_atoms(std::span<const RustValue> operands) {
  std::vector<std::string> atoms;
  atoms.reserve(operands.size());
  for (const RustValue& operand : operands) {
    Result<std::string> atom =
        operand.rust_type == "bool" ? boolean_lane(operand) : numeric_atom(operand, operand.rust_type);
    if (!atom.ok()) return std::move(atom).failure();
    atoms.push_back(std::move(atom).value());
  }
  return atoms;
}

Result<RustValue> Emitter::finish_atom(std::string_view name, std::string text, std::string_view rust_type,
                                       std::span<const RustValue> operands) {
  bool varying = false;
  bool elected = false;
  std::vector<const RustValue*> used;
  for (const RustValue& operand : operands) {
    varying = varying || operand.varying;
    elected = elected || operand.elected;
    used.push_back(&operand);
  }
  RustValue result;
  if (!varying) {
    result = RustValue::new_(std::move(text), std::string(rust_type), false);
  } else if (std::optional<RustValue> shared = emit_shared_call_atom(name, used, rust_type)) {
    result = std::move(*shared);
  } else {
    result = emit_varying_value(name, text, rust_type, elected);
  }
  result.elected = result.elected || elected;
  if (call_stack.empty()) return result;
  const tvm::ir::Expr node = call_stack.back();
  return instrument(node, "Call:" + std::string(name), used, std::move(result));
}

Result<RustValue> Emitter::emit_quantized_call_atom(std::string_view name, std::span<const RustValue> operands,
                                                    const AtomTemplate& builder) {
  Result<std::vector<std::string>> atoms = operand_atoms(operands);
  if (!atoms.ok()) return std::move(atoms).failure();
  return finish_atom(name, builder.text(atoms.value()), builder.rust_type, operands);
}

Result<std::vector<RustValue>> Emitter::emit_arguments(const tvm::ir::Expr& call) {
  std::vector<RustValue> values;
  if (!tvm::ir::is_kind(call.type_index(), tvm::ir::Kind::Call)) return values;
  const tvm_ffi::TypedArray<tvm::ir::Expr>& args = tvm::ir::Call::unchecked(call)->args;
  for (int64_t i = 0; i < args.size(); ++i) {
    Result<RustValue> value = emit_expr(args[i]);
    if (!value.ok()) return std::move(value).failure();
    values.push_back(std::move(value).value());
  }
  return values;
}

Result<RustValue> Emitter::emit_pure_atom(const tvm::ir::Expr& call, std::string_view atom,
                                          const AtomTemplate& builder) {
  Result<std::vector<RustValue>> arguments = emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  return emit_quantized_call_atom(atom, arguments.value(), builder);
}

Result<RustValue> Emitter::emit_unary_atom(const tvm::ir::Expr& call, std::string_view atom,
                                           std::string_view rust_type, std::string_view suffix) {
  Result<std::vector<RustValue>> arguments = emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  if (arguments.value().empty()) {
    return Failure::host("ValueError", "unary atom " + std::string(atom) + " of a call without arguments");
  }
  Result<std::vector<std::string>> atoms = operand_atoms(arguments.value());
  if (!atoms.ok()) return std::move(atoms).failure();
  return finish_atom(atom, "(" + atoms.value()[0] + ")" + std::string(suffix), rust_type, arguments.value());
}

}  // namespace frontend::emit
