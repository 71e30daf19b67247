// Index forms.
//
// "sym.DetectLinearEquation" (expr, variables): [c_1, ..., c_n, rest] with
// expr = c_1*v_1 + ... + c_n*v_n + rest, where no c_i and not the rest
// mention any v_j; an empty array when the (simplified) expression is not
// linear in the variables. Coefficients may be expressions in other
// variables.
//
// "sym.IterMapSimplify" (indices, iteration ranges, predicate, check level,
// simplify trivial iterators, analyzer): each index simplified with the
// analyzer's facts, each iteration variable in its range and the predicate
// known. Without "simplify trivial iterators", a variable of extent 1 stays
// a variable. The check level is accepted and not used: every result is
// equal to its index wherever the ranges and the predicate hold.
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

// Coefficients per variable and the rest; nullptr stands for zero.
struct LinearIn {
  std::vector<Expr> coeffs;
  Expr rest = nullptr;
};

class Detector {
 public:
  Detector(ExprTable& table, std::vector<Expr> vars, Mentions mentions)
      : t_(table), vars_(std::move(vars)), mentions_(std::move(mentions)) {}

  // Each node once, however many expressions hold it.
  std::optional<LinearIn> Of(Expr e) {
    if (auto known = memo_.find(e); known != memo_.end()) return known->second;
    std::optional<LinearIn> r = ffi_host::GuardRecursion([&] { return OfNode(e); });
    memo_.emplace(e, r);
    return r;
  }

 private:
  std::optional<LinearIn> OfNode(Expr e) {
    LinearIn out{std::vector<Expr>(vars_.size(), nullptr), nullptr};
    if (!mentions_(e)) {
      out.rest = e;
      return out;
    }
    for (size_t i = 0; i < vars_.size(); ++i) {
      if (vars_[i] == e) {
        out.coeffs[i] = t_.Int(e->dtype, 1);
        return out;
      }
    }
    if (e->kind == Kind::kAdd || e->kind == Kind::kSub) {
      std::optional<LinearIn> a = Of(e->ops[0]);
      std::optional<LinearIn> b = Of(e->ops[1]);
      if (!a || !b) return std::nullopt;
      for (size_t i = 0; i < vars_.size(); ++i) out.coeffs[i] = Combine(e->kind, a->coeffs[i], b->coeffs[i], e);
      out.rest = Combine(e->kind, a->rest, b->rest, e);
      return out;
    }
    if (e->kind == Kind::kMul) {
      for (int side = 0; side < 2; ++side) {
        Expr factor = e->ops[side];
        if (mentions_(factor)) continue;
        std::optional<LinearIn> other = Of(e->ops[1 - side]);
        if (!other) return std::nullopt;
        for (size_t i = 0; i < vars_.size(); ++i) out.coeffs[i] = Scale(other->coeffs[i], factor);
        out.rest = Scale(other->rest, factor);
        return out;
      }
    }
    return std::nullopt;
  }

  Expr Combine(Kind kind, Expr a, Expr b, Expr like) {
    if (b == nullptr) return a;
    if (a == nullptr) a = t_.Int(like->dtype, 0);
    return t_.Op(kind, like->dtype, {a, b});
  }

  Expr Scale(Expr a, Expr factor) {
    return a == nullptr ? nullptr : t_.Op(Kind::kMul, factor->dtype, {a, factor});
  }

  ExprTable& t_;
  std::vector<Expr> vars_;
  Mentions mentions_;
  std::unordered_map<Expr, std::optional<LinearIn>> memo_;
};

Any LinearEquation(const Any& expr, const Any& array) {
  Session s;
  Expr e = s.Simplify(s.Import(expr));
  std::vector<Expr> vars;
  std::unordered_set<TVMFFIObject*> objects;
  for (int64_t i = 0; i < ffi_host::ArraySize(array.as_obj()); ++i) {
    Any var = Any::FromView(ffi_host::ArrayAt(array.as_obj(), i));
    if (!var.is_instance(ffi_host::TypeIndexOf("ir.Var"))) {
      throw ffi_host::Error("TypeError", "sym.DetectLinearEquation: element #" + std::to_string(i) +
                                             " of the variables is not an `ir.Var`");
    }
    vars.push_back(s.Import(var));
    objects.insert(var.as_obj());
  }
  std::optional<LinearIn> linear = Detector(s.table(), vars, Mentions(objects)).Of(e);
  if (!linear) return build::Array({});
  std::vector<Any> out;
  linear->coeffs.push_back(linear->rest);
  for (Expr c : linear->coeffs) out.push_back(s.Export(s.Simplify(c == nullptr ? s.table().Int(e->dtype, 0) : c)));
  return build::Array(std::move(out));
}

Any DetectLinearEquation(Args args) {
  CheckArgCount(args, 2, "sym.DetectLinearEquation");
  Any expr = ObjectArg(args, 0, "ir.Expr");
  Any array = ObjectArg(args, 1, "ffi.Array");
  return OnOneStack([&] { return LinearEquation(expr, array); });
}

// The indices simplified with the iteration ranges (and the predicate) known
// besides what the analyzer knows.
Any SimplifiedIndices(Session& s, const Any& indices, const Any& ranges, const Any& predicate,
                      bool simplify_trivial) {
  size_t since = s.Changes();
  // Found before the ranges narrow any bound: still decided after.
  bool decided = !predicate.is_none() && s.DecidedConjunction(predicate);
  for (const auto& [var, range] : ffi_host::MapItems(ranges.as_obj())) {
    if (!var.is_instance(ffi_host::TypeIndexOf("ir.Var")) || build::KeyOf(range) != "ir.Range") {
      throw ffi_host::Error("TypeError", "sym.IterMapSimplify: iteration ranges map `ir.Var` to `ir.Range`");
    }
    Expr v = s.Import(var);
    s.AddRange(v, s.Import(Field(range, "min")), s.Import(Field(range, "extent")));
    if (!simplify_trivial) s.KeepVariable(v);
  }
  if (decided) {
    s.MeetDecided(predicate);
  } else if (!predicate.is_none()) {
    s.AddCondition(s.Import(predicate));
  }
  s.Propagate(since);
  std::vector<Any> out;
  for (int64_t i = 0; i < ffi_host::ArraySize(indices.as_obj()); ++i) {
    Any index = Any::FromView(ffi_host::ArrayAt(indices.as_obj(), i));
    if (!index.is_instance(ffi_host::TypeIndexOf("ir.Expr"))) {
      throw ffi_host::Error("TypeError", "sym.IterMapSimplify: index #" + std::to_string(i) + " is not an `ir.Expr`");
    }
    out.push_back(s.Export(s.Simplify(s.Simplify(s.Import(index)))));
  }
  return build::Array(std::move(out));
}

Any IterMapSimplify(Args args) {
  CheckArgCount(args, 6, "sym.IterMapSimplify");
  Any indices = ObjectArg(args, 0, "ffi.Array");
  Any ranges = ObjectArg(args, 1, "ffi.Map");
  Any predicate = ObjectArg(args, 2, "ir.Expr", /*allow_none=*/true);
  Arg(args, 3).as_int();
  bool simplify_trivial = Arg(args, 4).as_bool();
  return StateArg(args, 5).Ask({indices, ranges, predicate}, [&](Session& s) {
    return SimplifiedIndices(s, indices, ranges, predicate, simplify_trivial);
  });
}

}  // namespace

const std::vector<HostFunctionRow>& IndexFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"sym.DetectLinearEquation", &DetectLinearEquation},
      {"sym.IterMapSimplify", &IterMapSimplify},
  };
  return rows;
}

}  // namespace testhost::analyzer
