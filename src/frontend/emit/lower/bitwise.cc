// The host's bitwise and shift nodes on boolean or integer values.
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/arith_text.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit {

// Lowers a bitwise or shift node in two phases: the operands are lowered and coerced first, then a
// callback given to with_call_expr renders the operation from their atoms. A uniform result stays
// inline as counted text, while a varying one goes through the emitter as a mask, a shared call
// atom or a value. The first operand that fails ends the lowering with its own failure.
Result<RustValue> Emitter::emit_bitwise_node(const tvm::ir::Expr& node, std::string_view operation,
                                             const std::vector<tvm_ffi::ObjectRef>& operands) {
  Result<std::string> dtype = analyze::dtype_of(node);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string_view> type = tables::expr_rust_type(ctx.schema, dtype.value());
  if (!type.ok()) return std::move(type).failure();
  const std::string t(type.value());
  if (t != "bool" && !tables::is_integer_rust_type(t)) {
    return Failure::unsupported("Bitwise operations require a scalar boolean or integer dtype");
  }
  const bool shift = operation == "shift_left" || operation == "shift_right";
  std::vector<RustValue> values;
  for (size_t i = 0; i < operands.size(); ++i) {
    Result<RustValue> lowered = emit_expr(tvm::ir::Expr::unchecked(operands[i]));
    if (!lowered.ok()) return lowered;
    // Only a shift amount departs from the node's type: an i64 shift_left coerces operand 0 to i64
    // and operand 1 to u32.
    Result<RustValue> coerced = coerce_value(observe_pointer_bits(std::move(lowered).value()),
                                             shift && i == 1 ? "u32" : t, operation);
    if (!coerced.ok()) return coerced;
    values.push_back(std::move(coerced).value());
  }
  return with_call_expr(node, [&](Emitter& e) -> Result<RustValue> {
    bool varying = false;
    std::vector<const RustValue*> used;
    for (const RustValue& v : values) {
      varying = varying || v.varying;
      // These pointers refer into values, so that vector must not grow or be reordered from here
      // on.
      used.push_back(&v);
    }
    Result<std::vector<std::string>> atoms = e.operand_atoms(values);
    if (!atoms.ok()) return std::move(atoms).failure();
    const std::vector<uint32_t> nestings = Emitter::atom_nestings(values);
    std::vector<tables::OperandText> operand_texts;
    for (size_t i = 0; i < values.size(); ++i) operand_texts.emplace_back(atoms.value()[i], nestings[i]);
    const tables::OperationText rendered = tables::render_bitwise(operation, operand_texts);
    const std::string& text = rendered.text;
    RustValue result;
    // One varying operand is enough to leave the inline path.
    if (!varying) {
      result = RustValue::counted(text, rendered.nesting, t, false);
    } else if (t == "bool") {
      // Tested before the shared call atom, so a varying boolean becomes a mask whatever the
      // operation.
      result = e.emit_varying_mask(text);
    } else if (std::optional<RustValue> shared = e.emit_shared_call_atom(operation, used, t)) {
      result = std::move(*shared);
    } else {
      result = e.emit_varying_value(operation, text, t);
    }
    return e.instrument(node, "Call:" + std::string(operation), used, std::move(result));
  });
}

}  // namespace frontend::emit
