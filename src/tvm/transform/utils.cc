#include "tvm/transform/utils.h"

#include "tvm/ir/literal.h"

namespace tvm::transform::utils {

std::optional<int64_t> int_value(const ir::Expr& expr) {
  if (expr.type_index() != ir::IntImmObj::type_index()) return std::nullopt;
  return static_cast<const ir::IntImmObj*>(expr.get())->value_i64();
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
