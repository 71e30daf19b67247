// A handle over the host's arithmetic analyzer ("sym.Analyzer"). Every
// operation is one call of a host "sym." function, whose handle each
// operation caches for the process; the analyzer's state (bindings,
// constraint contexts, settings) lives in the host object, shared by copies
// of the handle.
#ifndef TALVEX_TVM_ANALYSIS_ANALYZER_H_
#define TALVEX_TVM_ANALYSIS_ANALYZER_H_

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "tvm/analysis/kinds.h"
#include "tvm/ir/call.h"
#include "tvm/ir/services.h"
#include "tvm/ir/typed.h"
#include "tvm/ir/var.h"
#include "tvm/transform/utils.h"

namespace tvm::analysis {

class Analyzer : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Analyzer, tvm_ffi::ObjectRef)

  static Analyzer new_();

  ir::PrimExpr simplify(const ir::Expr& expr) const { return simplify_with_steps(expr, 2); }
  ir::PrimExpr simplify_with_steps(const ir::Expr& expr, int64_t steps) const;
  ir::PrimExpr rewrite_simplify(const ir::Expr& expr) const;
  ir::PrimExpr canonical_simplify(const ir::Expr& expr) const;
  ConstIntBound const_int_bound(const ir::Expr& expr) const;
  ModularSet modular_set(const ir::Expr& expr) const;
  bool can_prove_equal(const ir::Expr& a, const ir::Expr& b) const;
  bool can_prove(const ir::Expr& cond) const;
  // `domain` maps variables to integer sets (made by ir::IntSet::interval).
  ir::IntSet int_set(const ir::Expr& expr, const tvm_ffi::Map& domain) const;
  void bind(const ir::Var& var, const ir::Range& range) const;
  void bind_expression(const ir::Var& var, const ir::PrimExpr& value) const;
  void set_maximum_rewrite_steps(int64_t steps) const;
  void set_enabled_extensions(int64_t flags) const;

  // Enters `cond` as a constraint context of the host analyzer and returns
  // the function that leaves it again (called with no arguments). Callers
  // call every exit they receive, last entered first.
  tvm_ffi::Function enter_constraint(const ir::Expr& cond) const;

  // Runs `body` (no arguments, returning a value) inside the constraint
  // context of `cond` and leaves the context on every outcome. The body's
  // error wins over an error of leaving; a failed leave after a successful
  // body releases the body's value and throws the leave's error. A failed
  // entry runs nothing.
  template <class Body>
  std::invoke_result_t<Body&> with_constraint(const ir::Expr& cond, Body&& body) const {
    static_assert(!std::is_void_v<std::invoke_result_t<Body&>>,
                  "a constraint body returns the value it rewrote");
    std::vector<tvm_ffi::Function> exits;
    exits.push_back(enter_constraint(cond));
    return transform::utils::run_then_leave(body, [&] { return std::move(exits); });
  }

};

// The coefficients of `expr` as a linear form of `vars` (one per variable,
// then the constant term), as the host's linear-equation detection gives
// them.
tvm_ffi::TypedArray<ir::PrimExpr> detect_linear_equation(const ir::Expr& expr,
                                                         std::vector<ir::Var> vars);

}  // namespace tvm::analysis

#endif  // TALVEX_TVM_ANALYSIS_ANALYZER_H_
