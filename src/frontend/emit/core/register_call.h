// Register-ABI instructions: the engine executes them as a lane-level call
// "reg::<name>" on register operands typed by a variant marker, whose raw
// result `v2_register_out` turns into a register value. The PTX register
// emitters validate their operands here, then write through one writer so
// that every such call has the same form.
#ifndef TALVEX_FRONTEND_EMIT_CORE_REGISTER_CALL_H_
#define TALVEX_FRONTEND_EMIT_CORE_REGISTER_CALL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"

namespace frontend::emit::register_call {

// The register operands of a decoded PTX call, in operand and lane order;
// an "rw" operand gives each lane to both lists.
struct RegisterOperands {
  std::vector<tvm::ir::Expr> destinations;  // each an "ir.TensorLoad"
  std::vector<tvm::ir::Expr> sources;
};

// Validates the "reg" operands of a void PTX call: lane counts, one carrier
// dtype per operand, accepted dtypes (a read "pred" register takes bool,
// int32 or uint32), lvalue destinations and, only with `allow_sinks`,
// discarded written lanes. Every refusal is Unsupported.
Result<RegisterOperands> require_register_call(const decode::Decoded& call, bool allow_sinks);

std::string marker(std::string_view name);  // "v2::reg::variant::<name>"
// "v2::reg::variant::<name><v2::reg::variant::<a>, ...>"
std::string generic_marker(std::string_view name, std::span<const std::string_view> arguments);
using MarkerTable = std::span<const std::pair<std::string_view, std::string_view>>;
// The marker of the first entry whose key is `key`.
std::optional<std::string_view> table_marker(MarkerTable table, std::string_view key);

// One register instruction ready to write.
struct RegisterCall {
  std::vector<tvm::ir::Expr> sources;     // lowered in this order
  std::string marker;                     // the call's one type argument
  std::vector<std::string> operand_types; // what each lowered source must be
  std::string result_type;
  // (label, message): written inside a region of the call's predicate;
  // `message` refuses a predicate that is no boolean or integer mask.
  std::optional<std::pair<std::string, std::string>> predication;
  tvm::ir::Expr destination;
  std::string function;  // after "reg::"

  static RegisterCall new_(tvm::ir::Expr destination, std::vector<tvm::ir::Expr> sources, std::string function,
                           std::string marker, std::vector<std::string> operand_types, std::string result_type);
};

// The instruction, in its predicated region when it has one, its result
// stored into the destination; lanes outside the predicate get zero or
// keep their value as the call's preserve flag says.
Done emit_register_call(Emitter& e, const decode::Decoded& call, const RegisterCall& instruction, uint64_t site);
Done emit_register_call_body(Emitter& e, const decode::Decoded& call, const RegisterCall& instruction,
                             uint64_t site);
// "let decoded_<name>_raw_N = v2::<function>::<marker>(v2_context(ctx),
// site, operands)?;" and its register value "decoded_<name>_<N+1>"; returns
// the value's name. `function` begins with "reg::".
std::string emit_register_result(Emitter& e, std::string_view function, std::string_view marker,
                                 std::span<const RustValue> operands, uint64_t site);
// A pure call as the register operation `op`: its arguments coerced to
// `operand_types`, a lane-varying value of `result_type`, instrumented
// under the call being lowered. Host ValueError when the call does not
// have `operand_types.size()` arguments.
Result<RustValue> emit_v2_register_call_expr(Emitter& e, const tvm::ir::Expr& call, std::string_view op,
                                             std::string_view marker, std::span<const std::string_view> operand_types,
                                             std::string_view result_type);

}  // namespace frontend::emit::register_call

#endif  // TALVEX_FRONTEND_EMIT_CORE_REGISTER_CALL_H_
