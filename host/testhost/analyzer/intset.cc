// Interval sets. "ir.IntervalSet" derives from "ir.IntSet" and holds two
// expressions, the least and the greatest value.
//
// "sym.AnalyzerIntSet" relaxes the variables of its domain map: each ranges
// over its interval (both ends included). The expression is simplified with
// those ranges known, then its ends follow by interval arithmetic through
// `+`, `-`, multiplication and floor division by constants, min, max and
// select; any other part that mentions a domain variable takes the constant
// bounds the analyzer proves for it. Ends are simplified; an end without a
// bound is its data type's extreme value.
#include <unordered_map>

#include "analyzer/functions.h"
#include "analyzer/mentions.h"
#include "analyzer/state.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

using build::Field;
using ffi_host::Args;
using ffi_host::CheckArgCount;

struct Interval {
  Expr lo;
  Expr hi;
};

class Relaxer {
 public:
  Relaxer(Session& s, std::unordered_map<Expr, Interval> domain, Mentions mentions)
      : s_(s), t_(s.table()), domain_(std::move(domain)), mentions_(std::move(mentions)) {}

  // Each node once, however many expressions hold it.
  Interval Of(Expr e) {
    if (auto known = memo_.find(e); known != memo_.end()) return known->second;
    Interval r = ffi_host::GuardRecursion([&] { return OfNode(e); });
    memo_.emplace(e, r);
    return r;
  }

 private:
  Interval OfNode(Expr e) {
    auto it = domain_.find(e);
    if (it != domain_.end()) return it->second;
    if (!mentions_(e)) return {e, e};
    DLDataType t = e->dtype;
    bool literal = e->ops.size() == 2 && e->ops[1]->kind == Kind::kInt;
    i128 k = literal ? e->ops[1]->value : 0;
    switch (e->kind) {
      case Kind::kAdd: {
        Interval a = Of(e->ops[0]), b = Of(e->ops[1]);
        return {Bin(Kind::kAdd, t, a.lo, b.lo), Bin(Kind::kAdd, t, a.hi, b.hi)};
      }
      case Kind::kSub: {
        Interval a = Of(e->ops[0]), b = Of(e->ops[1]);
        return {Bin(Kind::kSub, t, a.lo, b.hi), Bin(Kind::kSub, t, a.hi, b.lo)};
      }
      case Kind::kMul:
        if (literal) {
          Interval a = Of(e->ops[0]);
          Expr lo = Bin(Kind::kMul, t, a.lo, e->ops[1]);
          Expr hi = Bin(Kind::kMul, t, a.hi, e->ops[1]);
          return k >= 0 ? Interval{lo, hi} : Interval{hi, lo};
        }
        break;
      case Kind::kFloorDiv:
        if (literal && k > 0) {
          Interval a = Of(e->ops[0]);
          return {Bin(Kind::kFloorDiv, t, a.lo, e->ops[1]), Bin(Kind::kFloorDiv, t, a.hi, e->ops[1])};
        }
        break;
      case Kind::kMin:
      case Kind::kMax: {
        Interval a = Of(e->ops[0]), b = Of(e->ops[1]);
        return {Bin(e->kind, t, a.lo, b.lo), Bin(e->kind, t, a.hi, b.hi)};
      }
      case Kind::kSelect: {
        Interval a = Of(e->ops[1]), b = Of(e->ops[2]);
        return {Bin(Kind::kMin, t, a.lo, b.lo), Bin(Kind::kMax, t, a.hi, b.hi)};
      }
      default:
        break;
    }
    Bound b = s_.BoundOf(e);
    return {t_.Int(t, b.lo), t_.Int(t, b.hi)};
  }

  Expr Bin(Kind kind, DLDataType t, Expr a, Expr b) { return t_.Op(kind, t, {a, b}); }

  Session& s_;
  ExprTable& t_;
  std::unordered_map<Expr, Interval> domain_;
  Mentions mentions_;
  std::unordered_map<Expr, Interval> memo_;
};

Any IntervalSet(const Any& min, const Any& max) {
  return build::Node("ir.IntervalSet", {{"min_value", min}, {"max_value", max}});
}

Any IntSetInterval(Args args) {
  CheckArgCount(args, 2, "sym.intset_interval");
  return IntervalSet(ObjectArg(args, 0, "ir.Expr"), ObjectArg(args, 1, "ir.Expr"));
}

Any IntervalSetGetMax(Args args) {
  CheckArgCount(args, 1, "sym.IntervalSetGetMax");
  return Field(ObjectArg(args, 0, "ir.IntervalSet"), "max_value");
}

// The set of `expr`'s values with each variable of the domain map over its
// interval.
Any Relaxed(Session& s, const Any& expr, const Any& domain_map) {
  Expr e = s.Import(expr);
  if (!IsIntegral(e->dtype) || IsBool(e->dtype)) return IntervalSet(expr, expr);

  size_t since = s.Changes();
  std::unordered_map<Expr, Interval> domain;
  std::unordered_set<TVMFFIObject*> vars;
  for (const auto& [var, set] : ffi_host::MapItems(domain_map.as_obj())) {
    if (!var.is_instance(ffi_host::TypeIndexOf("ir.Var"))) {
      throw ffi_host::Error("TypeError", "sym.AnalyzerIntSet: a domain key is not an `ir.Var`");
    }
    if (!set.is_instance(ffi_host::TypeIndexOf("ir.IntervalSet"))) {
      throw ffi_host::Error("TypeError", "sym.AnalyzerIntSet: the set of a domain variable is not an "
                                         "`ir.IntervalSet`");
    }
    Expr v = s.Import(var);
    Expr lo = s.Simplify(s.Import(Field(set, "min_value")));
    Expr hi = s.Simplify(s.Import(Field(set, "max_value")));
    if (v->kind != Kind::kVar || !IsIntegral(lo->dtype) || !IsIntegral(hi->dtype)) continue;
    std::optional<Linear> llo = s.Linearize(lo, false);
    std::optional<Linear> lhi = s.Linearize(hi, false);
    Expr extent = llo && lhi ? s.Rebuild(Sum(Sum(*lhi, *llo, -1), Constant(lo->dtype, 1))) : nullptr;
    if (extent != nullptr) s.AddRange(v, lo, extent);
    domain.emplace(v, Interval{lo, hi});
    vars.insert(var.as_obj());
  }
  s.Propagate(since);
  Interval r = Relaxer(s, std::move(domain), Mentions(std::move(vars))).Of(s.Simplify(e));
  return IntervalSet(s.Export(s.Simplify(r.lo)), s.Export(s.Simplify(r.hi)));
}

Any AnalyzerIntSet(Args args) {
  CheckArgCount(args, 3, "sym.AnalyzerIntSet");
  AnalyzerState& state = StateArg(args, 0);
  return state.Ask({Arg(args, 1), Arg(args, 2)}, [&](Session& s) {
    Any expr = ObjectArg(args, 1, "ir.Expr");
    Any domain_map = ObjectArg(args, 2, "ffi.Map");
    return Relaxed(s, expr, domain_map);
  });
}

}  // namespace

const std::vector<NodeRow>& IntSetRows() {
  static const std::vector<NodeRow> rows = {
      {"ir.IntervalSet", "ir.IntSet", 40, kTree, {{"min_value", 24, FieldKind::kRef, "ir.Expr"}, {"max_value", 32, FieldKind::kRef, "ir.Expr"}}},
  };
  return rows;
}

const std::vector<HostFunctionRow>& IntSetFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"sym.intset_interval", &IntSetInterval},
      {"sym.IntervalSetGetMax", &IntervalSetGetMax},
      {"sym.AnalyzerIntSet", &AnalyzerIntSet},
  };
  return rows;
}

}  // namespace testhost::analyzer
