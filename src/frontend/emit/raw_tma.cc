/*
 * Recognises a call that takes the address of a TensorMap pointer variable, testing in turn the op
 * name, the form of the call, the variable's type and, when a list is given, its membership in
 * that list. A test that does not hold answers false; a failure comes back only when the op name
 * or the dtype cannot be read.
 */
#include "frontend/emit/raw_tma.h"

#include <algorithm>

#include "frontend/analyze/buffers.h"
#include "frontend/analyze/util.h"

namespace frontend::emit::raw_tma {
namespace {

using analyze::Result;
using tvm::ir::Kind;
using tvm::ir::is_kind;

// The address-of form whose address is a TensorMap's: one operand, a
// "handle" or "uint64" result. Any other form is not one.
Result<bool> is_address_of_form(const tvm::ir::Call& call) {
  if (call->args.size() != 1) return false;
  Result<std::string> dtype = analyze::dtype_of(call);
  if (!dtype.ok()) return std::move(dtype).failure();
  return dtype.value() == "handle" || dtype.value() == "uint64";
}

bool is_tensor_map_pointer(const tvm::ir::Var& var) {
  const tvm::ir::Type& ty = var->ty;
  // The kind must be tested first, because the cast on the next line is unchecked.
  if (!is_kind(ty.type_index(), Kind::PointerType)) return false;
  const tvm::ir::Type& element = tvm::ir::PointerType::unchecked(ty)->element_type;
  return is_kind(element.type_index(), Kind::TensorMapType);
}

}  // namespace

Result<bool> is_tensor_map_address_call(const analyze::Ctx& /*ctx*/, const tvm::ir::Call& call,
                                        std::optional<std::span<const tvm::ir::Var>> params) {
  Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
  if (!name.ok()) return std::move(name).failure();
  if (!name.value() || *name.value() != "vura.address_of") return false;
  Result<bool> form = is_address_of_form(call);
  if (!form.ok()) return std::move(form).failure();
  // Past this point the call has exactly one argument, so `args[0]` exists.
  if (!form.value()) return false;
  std::optional<tvm::ir::Var> var = analyze::as_var(call->args[0]);
  if (!var || !is_tensor_map_pointer(*var)) return false;
  // No list and an empty list differ: without one the variable is accepted, while an empty one
  // matches nothing and gives false.
  if (!params) return true;
  return std::any_of(params->begin(), params->end(),
                     [&](const tvm::ir::Var& p) { return analyze::same(p, *var); });
}

}  // namespace frontend::emit::raw_tma
