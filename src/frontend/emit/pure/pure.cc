/*
 * Reads the dtypes of an intrinsic call, tests them against a rule and turns a mismatch into a
 * failure that quotes the call. The shared path is accepted_signature: signature collects the
 * dtypes, the rule answers with an expectation or nothing, and check_signature picks the kind of
 * failure. The address-of, conditional and shared-address checks each run that path with a rule of
 * their own. Two further readers, conditional_operands and source_text, skip dtypes and recognize
 * a call by its operator name.
 */
#include "frontend/emit/pure/pure.h"

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/tables.h"
#include "tvm/ir/call.h"

namespace frontend::emit::pure {
namespace {

using analyze::Failure;
using analyze::Result;

// The call's arguments when it is a call of the operator `op_name`.
Result<std::optional<tvm_ffi::TypedArray<tvm::ir::Expr>>> arguments_of(
    const tvm_ffi::ObjectRef& expr, std::string_view op_name) {
  using Arguments = std::optional<tvm_ffi::TypedArray<tvm::ir::Expr>>;
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  // An absent name differs from any op_name too, so the unchecked cast below runs only for a
  // matching call.
  if (name.value() != op_name) return Arguments();
  return Arguments(tvm::ir::Call::unchecked(expr)->args);
}

}  // namespace

Result<CallSignature> accepted_signature(const tvm::ir::Expr& call,
                                         const std::function<Expectation(const CallSignature&)>& rule) {
  Result<CallSignature> read = signature(call);
  if (!read.ok()) return read;
  // The rule runs only on a completely read signature, since a read failure has already returned.
  // Its answer goes straight to check_signature, which yields nothing when the rule had no
  // objection.
  if (auto failure = check_signature(read.value(), rule(read.value()))) return std::move(*failure);
  return read;
}

std::string CallSignature::render() const {
  std::string text = op + "(";
  // The separator precedes every argument but the first, so a call without arguments renders as
  // "op()->result".
  for (size_t i = 0; i < arguments.size(); ++i) text += (i > 0 ? ", " : "") + arguments[i];
  return text + ")->" + result;
}

Result<CallSignature> signature(const tvm::ir::Expr& call) {
  CallSignature sig;
  Result<std::optional<std::string>> name = analyze::call_op_name(call);
  if (!name.ok()) return std::move(name).failure();
  // The placeholder covers a callee that is no operation. The expression itself must still be a
  // call, because the cast below does not check it.
  sig.op = name.value().value_or("<missing-op>");
  const tvm_ffi::TypedArray<tvm::ir::Expr>& args = tvm::ir::Call::unchecked(call)->args;
  for (int64_t i = 0; i < args.size(); ++i) {
    Result<std::string> dtype = analyze::dtype_of(args[i]);
    // One unreadable argument fails the whole signature, so on success arguments[i] is the dtype
    // of the call's argument i.
    if (!dtype.ok()) return std::move(dtype).failure();
    sig.arguments.push_back(std::move(dtype).value());
  }
  Result<std::string> result = analyze::dtype_of(call);
  if (!result.ok()) return std::move(result).failure();
  sig.result = std::move(result).value();
  return sig;
}

Failure missing_row(std::string_view family, std::string_view op) {
  return Failure::host("ValueError", "no " + std::string(family) + " lowering for " + std::string(op));
}

bool is_scalar_dtype(const analyze::Ctx& ctx, std::string_view dtype) { return ctx.schema.scalar_dtypes.contains(dtype); }

Expectation exact(const CallSignature& signature, std::string_view result,
                  std::span<const std::string_view> arguments) {
  // Taking the op from the actual signature makes the message differ from the call in dtypes
  // alone: f(int32)->int32 checked against uint32 for both gives "expected f(uint32)->uint32".
  CallSignature expected{signature.op, std::string(result), {}};
  for (std::string_view argument : arguments) expected.arguments.emplace_back(argument);
  // Count, order and spelling of the dtypes must all agree; no conversion is considered.
  if (expected.result == signature.result && expected.arguments == signature.arguments) return std::nullopt;
  return "expected " + expected.render();
}

std::optional<Failure> check_signature(const CallSignature& signature, const Expectation& expectation) {
  if (!expectation) return std::nullopt;
  // The kind of failure hangs on the opening words of the expectation, so rewording that message
  // in a rule would turn Unmodeled into Unsupported.
  if (signature.op == "vura.reinterpret" && expectation->starts_with("raw payload reinterpret is not modeled")) {
    return Failure::unmodeled("call:" + signature.op, *expectation);
  }
  return Failure::unsupported("Call(" + signature.render() + "): " + *expectation);
}

Result<CallSignature> address_of_signature(const analyze::Ctx& ctx, const tvm::ir::Expr& call) {
  return accepted_signature(call, [&](const CallSignature& sig) -> Expectation {
    // The count comes first because the lines below index the argument; the other rules here keep
    // the same order.
    if (sig.arguments.size() != 1) return "expected one addressable operand";
    const std::string& operand = sig.arguments[0];
    // These two dtypes are accepted by name, before the item size lookup that decides for every
    // other operand.
    if (operand != "float4_e2m1fn" && operand != "handle" && !tables::dtype_itemsize(ctx.schema, operand)) {
      return "operand dtype is not addressable";
    }
    if (sig.result != "handle" && sig.result != "uint64") return "result must be handle or uint64";
    return std::nullopt;
  });
}

Result<CallSignature> prim_if_then_else_signature(const analyze::Ctx& ctx, const tvm::ir::Expr& call) {
  return accepted_signature(call, [&](const CallSignature& sig) -> Expectation {
    if (sig.arguments.size() != 3) return "expected condition, true value, and false value";
    if (sig.arguments[0] != "bool") return "condition must be bool";
    // Both branches are compared with the result, which also makes them equal to each other:
    // (bool, float32, int32)->float32 is refused for its last argument.
    if (sig.arguments[1] != sig.result || sig.arguments[2] != sig.result) {
      return "branches and result must have the same dtype";
    }
    // A handle is admitted by name, apart from the schema's scalar dtypes.
    if (sig.result != "handle" && !ctx.schema.scalar_dtypes.contains(sig.result)) {
      return "branch dtype is not a supported scalar or handle";
    }
    return std::nullopt;
  });
}

Result<CallSignature> shared_address_signature(const tvm::ir::Expr& call) {
  return accepted_signature(call, [](const CallSignature& sig) -> Expectation {
    if (sig.result != "uint32" || sig.arguments.size() != 1) return "expected one address token returning uint32";
    if (sig.arguments[0] != "handle" && sig.arguments[0] != "uint64") {
      return "source address token must be handle or uint64";
    }
    return std::nullopt;
  });
}

Result<std::string> static_string(const tvm::ir::Expr& expr, const CallSignature& signature, std::string_view what) {
  // The kind is tested here so that a non-literal is refused with the whole call quoted; a literal
  // is left to the analyzer's reader of the same name.
  if (tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::StringImm)) {
    return analyze::static_string(expr, what);
  }
  return Failure::unsupported("Call(" + signature.render() + "): " + std::string(what) + " must be static");
}

Result<std::optional<ConditionalOperands>> conditional_operands(const tvm_ffi::ObjectRef& expr) {
  auto args = arguments_of(expr, "prim.if_then_else");
  if (!args.ok()) return std::move(args).failure();
  if (!args.value()) return std::optional<ConditionalOperands>();
  const tvm_ffi::TypedArray<tvm::ir::Expr>& operands = *args.value();
  // A wrong count fails instead of giving none, which would make the call look like some other
  // expression.
  if (operands.size() != 3) {
    return Failure::not_covered("malformed if_then_else in a static launch extent");
  }
  return std::optional<ConditionalOperands>(
      ConditionalOperands{operands[0], operands[1], operands[2]});
}

Result<std::optional<std::string>> source_text(const tvm_ffi::ObjectRef& expr) {
  auto args = arguments_of(expr, "vura.address_of");
  if (!args.ok()) return std::move(args).failure();
  // Unlike the conditional reader above, a matching call with another operand count gives none,
  // not a failure. Testing the size here also keeps the element read below in range.
  if (!args.value() || args.value()->size() != 1) return std::optional<std::string>();
  tvm::ir::Expr operand = (*args.value())[0];
  if (!tvm::ir::is_kind(operand.type_index(), tvm::ir::Kind::TensorLoad)) {
    return std::optional<std::string>();
  }
  Result<std::string> printed = analyze::repr_text(operand);
  if (!printed.ok()) return std::move(printed).failure();
  return std::optional<std::string>("T.address_of(" + printed.value() + ")");
}

}  // namespace frontend::emit::pure
