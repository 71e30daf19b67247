// Call results written as one expression of the operand atoms per lane: the
// pure intrinsics and the reviewed CUDA helpers that become arithmetic.
#include <utility>
#include <vector>

#include "frontend/emit/core/emitter.h"
#include "tvm/ir/call.h"

namespace frontend::emit {

// Atom i belongs to operand i, an order the templates rely on. Booleans need their own lowering;
// other operands are requested in the type they already have. The first failure ends the loop and
// drops the atoms gathered so far.
Result<std::vector<std::string>> Emitter::operand_atoms(std::span<const RustValue> operands) {
  std::vector<std::string> atoms;
  atoms.reserve(operands.size());
  for (const RustValue& operand : operands) {
    if (operand.rust_type == "bool") {
      Result<std::string> atom = boolean_lane(operand);
      if (!atom.ok()) return std::move(atom).failure();
      atoms.push_back(std::move(atom).value());
    } else {
      Result<NestedText> atom = numeric_atom(operand, operand.rust_type);
      if (!atom.ok()) return std::move(atom).failure();
      atoms.push_back(std::move(atom).value().text);
    }
  }
  return atoms;
}

// Runs parallel to `operand_atoms`: entry i is the depth of atom i, counted one level deeper than
// the operand itself.
std::vector<uint32_t> Emitter::atom_nestings(std::span<const RustValue> operands) {
  std::vector<uint32_t> nestings;
  nestings.reserve(operands.size());
  for (const RustValue& operand : operands) nestings.push_back(operand.nesting + 1);
  return nestings;
}

uint32_t template_nesting(std::string (*builder)(std::span<const std::string> atoms), std::span<const uint32_t> atoms) {
  std::vector<std::string> placeholders;
  placeholders.reserve(atoms.size());
  for (size_t i = 0; i < atoms.size(); ++i) placeholders.emplace_back(1, static_cast<char>(i + 1));
  return nesting_around(builder(placeholders), atoms);
}

// Settles where the expression ends up. When no operand varies, the text itself becomes the value,
// with its nesting; otherwise a shared call atom is tried first, and a new varying value is
// emitted only when there is none.
Result<RustValue> Emitter::finish_atom(std::string_view name, std::string text, uint32_t nesting,
                                       std::string_view rust_type, std::span<const RustValue> operands) {
  bool varying = false;
  bool elected = false;
  std::vector<const RustValue*> used;
  for (const RustValue& operand : operands) {
    varying = varying || operand.varying;
    elected = elected || operand.elected;
    // These pointers refer into the caller's span, which must stay alive until `instrument`
    // returns.
    used.push_back(&operand);
  }
  RustValue result;
  if (!varying) {
    result = RustValue::counted(std::move(text), nesting, std::string(rust_type), false);
  } else if (std::optional<RustValue> shared = emit_shared_call_atom(name, used, rust_type)) {
    result = std::move(*shared);
  } else {
    result = emit_varying_value(name, text, rust_type, elected);
  }
  // One elected operand makes the result elected, whichever branch built it.
  result.elected = result.elected || elected;
  // Without a current call there is no node to attribute the value to, so it is returned without
  // instrumentation.
  if (call_stack.empty()) return result;
  const tvm::ir::Expr node = call_stack.back();
  return instrument(node, "Call:" + std::string(name), used, std::move(result));
}

Result<RustValue> Emitter::emit_quantized_call_atom(std::string_view name, std::span<const RustValue> operands,
                                                    const AtomTemplate& builder) {
  Result<std::vector<std::string>> atoms = operand_atoms(operands);
  if (!atoms.ok()) return std::move(atoms).failure();
  const uint32_t nesting = discard_text ? 0 : template_nesting(builder.text, atom_nestings(operands));
  return finish_atom(name, builder.text(atoms.value()), nesting, builder.rust_type, operands);
}

// Anything other than a call gives an empty list rather than a failure, so callers that index the
// result must check it first.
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
  // Guards the two uses of element 0 below.
  if (arguments.value().empty()) {
    return Failure::host("ValueError", "unary atom " + std::string(atom) + " of a call without arguments");
  }
  Result<std::vector<std::string>> atoms = operand_atoms(arguments.value());
  if (!atoms.ok()) return std::move(atoms).failure();
  const uint32_t operand = arguments.value()[0].nesting + 1;
  // Follows the numbering of `template_nesting`, with "\x01" standing for the first atom.
  const uint32_t nesting = nesting_around("(\x01)" + std::string(suffix), {&operand, 1});
  // Only the first argument appears in the text, but all of them are passed on, so a varying or
  // elected later argument still marks the result.
  return finish_atom(atom, "(" + atoms.value()[0] + ")" + std::string(suffix), nesting, rust_type, arguments.value());
}

}  // namespace frontend::emit
