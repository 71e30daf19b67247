/*
 * Forwards each operation to a host function through a function-local static handle, built on the
 * first call and reused by every later one. Operations with a typed result go through `call_host`,
 * which is given the C++ type to return, while the setters and binders call the handle directly
 * and drop what comes back. Results can depend on earlier calls, since bindings, settings and
 * entered constraints change the host object that later queries pass as `*this`.
 */
#include "tvm/analysis/analyzer.h"

#include "ffi/error.h"
#include "tvm/ir/host_call.h"
#include "tvm/transform/utils.h"

namespace tvm::analysis {

using tvm_ffi::GlobalFunction;
using ir::call_host;

Analyzer Analyzer::new_() {
  static GlobalFunction make("sym.Analyzer");
  return call_host<Analyzer>(make);
}

ir::PrimExpr Analyzer::simplify_with_steps(const ir::Expr& expr, int64_t steps) const {
  static GlobalFunction simplify("sym.AnalyzerSimplify");
  return call_host<ir::PrimExpr>(simplify, *this, expr, steps);
}

ir::PrimExpr Analyzer::rewrite_simplify(const ir::Expr& expr) const {
  static GlobalFunction rewrite("sym.AnalyzerRewriteSimplify");
  return call_host<ir::PrimExpr>(rewrite, *this, expr);
}

ir::PrimExpr Analyzer::canonical_simplify(const ir::Expr& expr) const {
  static GlobalFunction canonical("sym.AnalyzerCanonicalSimplify");
  return call_host<ir::PrimExpr>(canonical, *this, expr);
}

ConstIntBound Analyzer::const_int_bound(const ir::Expr& expr) const {
  static GlobalFunction bound("sym.AnalyzerConstIntBound");
  return call_host<ConstIntBound>(bound, *this, expr);
}

ModularSet Analyzer::modular_set(const ir::Expr& expr) const {
  static GlobalFunction modular("sym.AnalyzerModularSet");
  return call_host<ModularSet>(modular, *this, expr);
}

bool Analyzer::can_prove_equal(const ir::Expr& a, const ir::Expr& b) const {
  static GlobalFunction prove_equal("sym.AnalyzerCanProveEqual");
  return call_host<bool>(prove_equal, *this, a, b);
}

bool Analyzer::can_prove(const ir::Expr& cond) const {
  static GlobalFunction prove("sym.AnalyzerCanProve");
  // The third argument is fixed here, so callers cannot vary it; `int64_t{0}` gives it an explicit
  // 64-bit type.
  return call_host<bool>(prove, *this, cond, int64_t{0});
}

ir::IntSet Analyzer::int_set(const ir::Expr& expr, const tvm_ffi::Map& domain) const {
  static GlobalFunction int_set("sym.AnalyzerIntSet");
  return call_host<ir::IntSet>(int_set, *this, expr, domain);
}

void Analyzer::bind(const ir::Var& var, const ir::Range& range) const {
  static GlobalFunction bind("sym.AnalyzerBind");
  bind(*this, var, range);
}

void Analyzer::bind_expression(const ir::Var& var, const ir::PrimExpr& value) const {
  // The same host function as in `bind`: only the second argument differs, an expression here and
  // a range there.
  static GlobalFunction bind("sym.AnalyzerBind");
  bind(*this, var, value);
}

void Analyzer::set_maximum_rewrite_steps(int64_t steps) const {
  static GlobalFunction set_steps("sym.AnalyzerSetMaximumRewriteSteps");
  set_steps(*this, steps);
}

void Analyzer::set_enabled_extensions(int64_t flags) const {
  static GlobalFunction set_extensions("sym.AnalyzerSetEnabledExtensions");
  set_extensions(*this, flags);
}

tvm_ffi::Function Analyzer::enter_constraint(const ir::Expr& cond) const {
  static GlobalFunction enter("sym.AnalyzerEnterConstraintContext");
  // Held as a plain `Any` so that the kind check below can accept derived function kinds and
  // report anything else as a conversion error.
  tvm_ffi::Any exit = enter(*this, cond);
  // Any function object will do, the host's own kinds derived from it too.
  if (!exit.is_object() || !tvm_ffi::is_instance(exit.type_index(), kTVMFFIFunction)) {
    tvm_ffi::throw_conversion_error(exit.view(), "ffi.Function");
  }
  // Reached only once the value is known to be a function object, which the unchecked `Function`
  // construction relies on.
  return tvm_ffi::Function(tvm_ffi::ObjectRef::borrow(exit.object()));
}

tvm_ffi::TypedArray<ir::PrimExpr> detect_linear_equation(const ir::Expr& expr,
                                                         std::vector<ir::Var> vars) {
  static GlobalFunction detect("sym.DetectLinearEquation");
  // `vars` is this function's own copy, so its handles can be moved out. Order must be kept
  // because coefficients are matched to variables by position: for {x, y} the result holds x's
  // coefficient, y's, then the constant.
  std::vector<tvm_ffi::Any> items(std::make_move_iterator(vars.begin()),
                                  std::make_move_iterator(vars.end()));
  tvm_ffi::Array array = tvm_ffi::Array::from(std::move(items));
  return call_host<tvm_ffi::TypedArray<ir::PrimExpr>>(detect, expr, array);
}

}  // namespace tvm::analysis
