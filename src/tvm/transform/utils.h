// Helpers shared by the passes and the host services they use.
#ifndef TALVEX_TVM_TRANSFORM_UTILS_H_
#define TALVEX_TVM_TRANSFORM_UTILS_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/function.h"
#include "tvm/ir/expr.h"

namespace tvm::transform::utils {

// The value of an expression that is exactly an "ir.IntImm"; nullopt for
// anything else.
std::optional<int64_t> int_value(const ir::Expr& expr);

// Leaves constraint contexts: calls every exit function with no arguments,
// last entered first, even after one of them failed. Then rethrows
// `body_error` when there is one (dropping any exit error), else the first
// exit error, if any.
void finish_constraint_contexts(std::exception_ptr body_error,
                                std::vector<tvm_ffi::Function> exits);

// As above for a body that succeeded: its value comes back unless an exit
// failed, in which case the value is released and the exit error thrown.
template <class T>
T finish_constraint_contexts(T value, std::vector<tvm_ffi::Function> exits) {
  finish_constraint_contexts(std::exception_ptr(), std::move(exits));
  return value;
}

}  // namespace tvm::transform::utils

#endif  // TALVEX_TVM_TRANSFORM_UTILS_H_
