#include "tvm/transform/utils.h"

#include <string>

#include "ffi/error.h"
#include "tvm/ir/call.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/stmt_nodes.h"

namespace tvm::transform::utils {
namespace {

const ir::IntImmObj* as_int_imm(const tvm_ffi::ObjectRef& ref) {
  if (ref.type_index() != ir::IntImmObj::type_index()) return nullptr;
  return reinterpret_cast<const ir::IntImmObj*>(ref.get());
}

}  // namespace

std::optional<int64_t> int_value(const ir::Expr& expr) {
  const ir::IntImmObj* literal = as_int_imm(expr);
  if (literal == nullptr) return std::nullopt;
  return literal->value_i64();
}

std::optional<std::pair<tvm_ffi::DataType, int64_t>> int_dtype_and_value(const ir::Expr& expr) {
  const ir::IntImmObj* literal = as_int_imm(expr);
  if (literal == nullptr || literal->ty.type_index() != ir::PrimTypeObj::type_index()) {
    return std::nullopt;
  }
  const auto* type = reinterpret_cast<const ir::PrimTypeObj*>(literal->ty.get());
  return std::pair(type->dtype, literal->value_i64());
}

bool is_evaluate_zero(const vura::Stmt& stmt) {
  if (stmt.type_index() != vura::EvaluateObj::type_index()) return false;
  const ir::IntImmObj* literal =
      as_int_imm(reinterpret_cast<const vura::EvaluateObj*>(stmt.get())->value);
  return literal != nullptr && literal->value_i64() == 0;
}

bool is_opaque_expr(const ir::Expr& expr) {
  return ir::is_kind(expr.type_index(), ir::Kind::OpaqueExpr);
}

bool is_pointer_type(const ir::Type& type) {
  return type.type_index() == ir::PointerTypeObj::type_index();
}

uint64_t storage_bytes(const ir::PrimType& type) {
  const tvm_ffi::DataType dtype = type->dtype;
  if (dtype.lanes() < 0) throw tvm_ffi::Error("ValueError", "scalable vector has no fixed lane count");
  return (uint64_t{dtype.bits()} * static_cast<uint64_t>(dtype.lanes()) + 7) >> 3;
}

ir::Expr const_handle(int64_t value) {
  ir::PointerType pointer = ir::PointerType::new_(ir::PrimType::from_dtype(tvm_ffi::DataType()), "");
  ir::Op reinterpret = ir::Op::get("vura.reinterpret");
  ir::IntImm literal = ir::IntImm::new_("uint64", value);
  return ir::Call::with_metadata(std::move(pointer), std::move(reinterpret), {std::move(literal)},
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

ir::unique_name_supply::UniqueNameSupply global_name_supply(const ir::IRModule& module) {
  auto supply = ir::unique_name_supply::UniqueNameSupply::new_("");
  for (const auto& [gvar, func] : module->functions.items()) {
    supply.reserve_name(gvar.as<ir::GlobalVar>()->name.view(), false);
  }
  return supply;
}

ir::PrimExpr cast_prim_expr(ir::PrimExpr expr, ir::PrimType type) {
  static tvm_ffi::GlobalFunction cast("prim._cast");
  return ir::call_host<ir::PrimExpr>(cast, type, expr, tvm_ffi::AnyView());
}

ir::PrimExpr binary_op(std::string_view function, ir::PrimExpr lhs, ir::PrimExpr rhs) {
  std::optional<tvm_ffi::Function> op = tvm_ffi::Function::get_global(function);
  if (!op) throw tvm_ffi::Error("RuntimeError", "Function " + std::string(function) + " not found");
  // An operator function builds one node over its operands.
  return tvm_ffi::convert<ir::PrimExpr>(op->call_as(tvm_ffi::handed_only(function), lhs, rhs, tvm_ffi::AnyView()).view());
}

bool structural_equal(tvm_ffi::AnyView a, tvm_ffi::AnyView b) {
  static tvm_ffi::GlobalFunction equal("ffi.StructuralEqual");
  return ir::call_host<bool>(equal, a, b, false, false);
}

void finish_constraint_contexts(std::exception_ptr body_error,
                                std::vector<tvm_ffi::Function> exits) {
  std::exception_ptr exit_error;
  while (!exits.empty()) {
    tvm_ffi::Function exit = std::move(exits.back());
    exits.pop_back();
    try {
      exit();
    } catch (...) {
      if (!exit_error) exit_error = std::current_exception();
    }
  }
  if (body_error) std::rethrow_exception(body_error);
  if (exit_error) std::rethrow_exception(exit_error);
}

}  // namespace tvm::transform::utils
