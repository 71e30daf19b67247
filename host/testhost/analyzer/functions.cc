// "sym.Analyzer" and the queries, bindings, constraint contexts and
// settings of an analyzer. Each query runs on the analyzer's session, which
// forgets what the query added, so a query never changes what the analyzer
// knows.
//
// Simplification: "sym.AnalyzerSimplify" runs the simplifier up to its step
// count of rounds (at least one, fewer when a round changes nothing);
// "sym.AnalyzerRewriteSimplify" and "sym.AnalyzerCanonicalSimplify" run one
// round of the same simplifier. The maximum rewrite steps bound the rule
// applications of one call (0 or less: no bound); past it, the rest of the
// expression is only folded. "sym.AnalyzerSetEnabledExtensions" checks its
// arguments and changes nothing: every rule is always on. The strength argument of
// "sym.AnalyzerCanProve" is accepted and ignored.
#include <limits>

#include "analyzer/functions.h"
#include "analyzer/state.h"
#include "talvex_testhost/build.h"

namespace testhost::analyzer {
namespace {

using ffi_host::Args;
using ffi_host::CheckArgCount;

int64_t ToInt64(i128 v) {
  constexpr i128 kMin = std::numeric_limits<int64_t>::min();
  constexpr i128 kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v < kMin ? kMin : (v > kMax ? kMax : v));
}

Any Simplified(AnalyzerState& state, const Any& expr, int64_t rounds) {
  return state.Ask({expr}, [&](Session& s) {
    Expr e = s.Import(expr);
    for (int64_t i = 0; i < (rounds > 1 ? rounds : 1); ++i) {
      Expr next = s.Simplify(e);
      if (next == e) break;
      e = next;
    }
    return s.Export(e);
  });
}

Any AnalyzerNew(Args args) {
  CheckArgCount(args, 0, "sym.Analyzer");
  return NewAnalyzer();
}

Any AnalyzerSimplify(Args args) {
  CheckArgCount(args, 3, "sym.AnalyzerSimplify");
  return Simplified(StateArg(args, 0), ObjectArg(args, 1, "ir.Expr"), Arg(args, 2).as_int());
}

Any AnalyzerRewriteSimplify(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerRewriteSimplify");
  return Simplified(StateArg(args, 0), ObjectArg(args, 1, "ir.Expr"), 1);
}

Any AnalyzerCanonicalSimplify(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerCanonicalSimplify");
  return Simplified(StateArg(args, 0), ObjectArg(args, 1, "ir.Expr"), 1);
}

// The bounds of the expression and of its simplified form both hold; the
// result is their intersection. Unbounded ends are the int64 extremes.
Any AnalyzerConstIntBound(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerConstIntBound");
  AnalyzerState& state = StateArg(args, 0);
  Any expr = ObjectArg(args, 1, "ir.Expr");
  Bound b = state.Ask({expr}, [&](Session& s) {
    Expr e = s.Import(expr);
    Bound whole = s.BoundOf(e);
    Bound simplified = s.BoundOf(s.Simplify(e));
    if (simplified.lo > whole.lo) whole.lo = simplified.lo;
    if (simplified.hi < whole.hi) whole.hi = simplified.hi;
    return whole;
  });
  return build::Node("sym.ConstIntBound",
                     {{"lower_bound", Any::Int(ToInt64(b.lo))}, {"upper_bound", Any::Int(ToInt64(b.hi))}});
}

Any AnalyzerModularSet(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerModularSet");
  AnalyzerState& state = StateArg(args, 0);
  Any expr = ObjectArg(args, 1, "ir.Expr");
  Modular m = state.Ask({expr}, [&](Session& s) {
    Expr e = s.Import(expr);
    Modular of_simplified = s.ModularOf(s.Simplify(e));
    return of_simplified.coefficient == 1 ? s.ModularOf(e) : of_simplified;
  });
  if (ToInt64(m.remainder) != m.remainder) m = {1, 0};
  return build::Node("sym.ModularSet", {{"coeff", Any::Int(ToInt64(m.coefficient))},
                                        {"base", Any::Int(ToInt64(m.remainder))}});
}

Any AnalyzerCanProveEqual(Args args) {
  CheckArgCount(args, 3, "sym.AnalyzerCanProveEqual");
  AnalyzerState& state = StateArg(args, 0);
  return Any::Bool(state.Ask({Arg(args, 1), Arg(args, 2)}, [&](Session& s) {
    Expr a = s.Import(ObjectArg(args, 1, "ir.Expr"));
    Expr b = s.Import(ObjectArg(args, 2, "ir.Expr"));
    return s.CanProveEqual(a, b);
  }));
}

Any AnalyzerCanProve(Args args) {
  CheckArgCount(args, 3, "sym.AnalyzerCanProve");
  AnalyzerState& state = StateArg(args, 0);
  return Any::Bool(state.Ask({Arg(args, 1)}, [&](Session& s) {
    Expr cond = s.Import(ObjectArg(args, 1, "ir.Expr"));
    Arg(args, 2).as_int();
    return s.CanProve(cond);
  }));
}

Any AnalyzerBind(Args args) {
  CheckArgCount(args, 3, "sym.AnalyzerBind");
  AnalyzerState& state = StateArg(args, 0);
  Any var = ObjectArg(args, 1, "ir.Var");
  Any value = Arg(args, 2);
  if (build::KeyOf(value) != "ir.Range") value = ObjectArg(args, 2, "ir.Expr");
  state.Bind(var, value);
  return Any();
}

Any AnalyzerEnterConstraintContext(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerEnterConstraintContext");
  Any analyzer = ObjectArg(args, 0, "sym.Analyzer");
  uint64_t id = StateArg(args, 0).Enter(ObjectArg(args, 1, "ir.Expr"));
  // The exit function keeps the analyzer alive until it is released.
  return Any::Object(ffi_host::MakeFunction([analyzer, id](Args exit_args) {
    CheckArgCount(exit_args, 0, "constraint context exit");
    TVMFFIAny view = analyzer.raw();
    StateArg(Args(&view, 1), 0).Exit(id);
    return Any();
  }));
}

Any AnalyzerSetMaximumRewriteSteps(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerSetMaximumRewriteSteps");
  StateArg(args, 0).SetMaximumRewriteSteps(Arg(args, 1).as_int());
  return Any();
}

Any AnalyzerSetEnabledExtensions(Args args) {
  CheckArgCount(args, 2, "sym.AnalyzerSetEnabledExtensions");
  StateArg(args, 0);
  Arg(args, 1).as_int();
  return Any();
}

}  // namespace

const std::vector<HostFunctionRow>& AnalyzerFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"sym.Analyzer", &AnalyzerNew},
      {"sym.AnalyzerSimplify", &AnalyzerSimplify},
      {"sym.AnalyzerRewriteSimplify", &AnalyzerRewriteSimplify},
      {"sym.AnalyzerCanonicalSimplify", &AnalyzerCanonicalSimplify},
      {"sym.AnalyzerConstIntBound", &AnalyzerConstIntBound},
      {"sym.AnalyzerModularSet", &AnalyzerModularSet},
      {"sym.AnalyzerCanProveEqual", &AnalyzerCanProveEqual},
      {"sym.AnalyzerCanProve", &AnalyzerCanProve},
      {"sym.AnalyzerBind", &AnalyzerBind},
      {"sym.AnalyzerEnterConstraintContext", &AnalyzerEnterConstraintContext},
      {"sym.AnalyzerSetMaximumRewriteSteps", &AnalyzerSetMaximumRewriteSteps},
      {"sym.AnalyzerSetEnabledExtensions", &AnalyzerSetEnabledExtensions},
  };
  return rows;
}

}  // namespace testhost::analyzer
