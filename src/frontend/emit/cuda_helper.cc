/*
 * Scans a kernel's nodes and answers true at the first helper call that matches a row of a fixed
 * table. The scan confirms the operator name in two ways, then takes the row selected by the
 * call's first argument and compares operand and result dtypes with it. A call that selects no
 * row, or does not fit the one it selects, is passed over, while a failure to read an operator
 * name ends the scan. Nothing is kept between calls; the table is constant.
 */
#include "frontend/emit/cuda_helper.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/buffers.h"
#include "frontend/analyze/util.h"
#include "frontend/decode/decoded.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::cuda_helper {
namespace {

using analyze::Result;
using tvm::ir::Kind;
using tvm::ir::is_kind;

// The tensor-map helpers: the names that select them and their operand
// dtypes ("handle" for any pointer); none returns a value. A name ending in
// '#' takes one digit from 0 to the row's maximum in its place.
struct TensorMapHelper {
  std::string_view name;
  // A negative value marks a name that is compared whole, with no '#' in it.
  int max_digit;
  std::initializer_list<std::string_view> operands;
};
const TensorMapHelper kTensorMapHelpers[] = {
    {"gdn_tensormap_acquire", -1, {"handle"}},
    {"morvanta_tensormap_acquire", -1, {"handle"}},
    {"tensor_map_acquire", -1, {"handle"}},
    {"gdn_tensormap_release", -1, {}},
    {"tensor_map_release", -1, {}},
    {"gdn_tensormap_replace_global_address", -1, {"handle", "handle"}},
    {"tensor_map_replace_global_address", -1, {"handle", "handle"}},
    {"gdn_tensormap_replace_global_dim_#", 4, {"handle", "uint32"}},
    {"tensor_map_replace_global_dim", -1, {"handle", "uint32"}},
    {"gdn_tensormap_replace_global_stride_#", 3, {"handle", "uint64"}},
    {"tensor_map_replace_global_stride", -1, {"handle", "uint64"}},
};

// The '#' stands for exactly one character, so equal lengths are required: with maximum 4, a name
// ending in "dim_4" is selected, while "dim_5" and "dim_10" are not.
bool selects(const TensorMapHelper& helper, std::string_view name) {
  if (helper.max_digit < 0) return name == helper.name;
  std::string_view prefix = helper.name.substr(0, helper.name.size() - 1);
  return name.size() == helper.name.size() && name.starts_with(prefix) &&
         name.back() >= '0' && name.back() <= '0' + helper.max_digit;
}

std::optional<std::string> static_text(const tvm_ffi::ObjectRef& arg) {
  if (arg.type_index() != tvm::ir::type_index(Kind::StringImm)) return std::nullopt;
  return tvm::ir::StringImm::unchecked(arg)->value.str();
}

// "handle" for a pointer, the dtype text of a primitive, else "".
std::string helper_dtype(const tvm_ffi::ObjectRef& object) {
  std::optional<tvm::ir::Type> ty = analyze::expr_type(object);
  if (!ty) return "";
  if (is_kind(ty->type_index(), Kind::PointerType)) return "handle";
  std::optional<tvm_ffi::DataType> dtype = analyze::prim_dtype(*ty);
  return dtype ? analyze::dtype_text(*dtype) : "";
}

// The arguments are laid out as name, operands, source body. The size test comes first because
// both the last-argument lookup and the subtraction of 2 depend on it.
bool fits(const TensorMapHelper& helper, const tvm::ir::Call& call) {
  const auto& args = call->args;
  if (args.size() < 2 || !static_text(args[args.size() - 1])) return false;
  // An empty dtype stands for no result, so a call typed as a pointer or a primitive is turned
  // down here.
  if (!helper_dtype(call).empty()) return false;
  if (static_cast<size_t>(args.size() - 2) != helper.operands.size()) return false;
  size_t i = 1;
  for (std::string_view dtype : helper.operands) {
    if (helper_dtype(args[static_cast<int64_t>(i++)]) != dtype) return false;
  }
  return true;
}

bool is_tensor_map_helper(const tvm::ir::Call& call) {
  if (call->args.size() == 0) return false;
  std::optional<std::string> name = static_text(call->args[0]);
  if (!name) return false;
  for (const TensorMapHelper& helper : kTensorMapHelpers) {
    // No two rows select the same name, so the first row that matches settles the answer.
    if (selects(helper, *name)) return fits(helper, call);
  }
  return false;
}

}  // namespace

Result<bool> requires_tensor_map_registry(const tvm_ffi::Array& nodes) {
  for (const tvm_ffi::AnyView node : nodes) {
    tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    Result<std::optional<std::string>> name = decode::call_name(object);
    if (!name.ok()) return std::move(name).failure();
    if (name.value() != "vura.cuda.func_call") continue;
    Result<std::optional<std::string>> own = analyze::call_op_name(object);
    if (!own.ok()) return std::move(own).failure();
    // The unchecked cast below relies on this second test of the call's own operator name; a
    // mismatch is raised as a host ValueError instead of being skipped.
    if (own.value() != "vura.cuda.func_call") {
      return analyze::Failure::host("ValueError", "CUDA-helper lowerer received a non-helper call");
    }
    if (is_tensor_map_helper(tvm::ir::Call::unchecked(object))) return true;
  }
  return false;
}

}  // namespace frontend::emit::cuda_helper
