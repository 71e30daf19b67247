// Proof by evaluation at every point: when each variable of a condition has
// constant bounds and the points (and the work) stay within the budget, the
// condition is evaluated at every point that satisfies the facts over the
// same variables. Any point where it is false or undefined (a division by
// zero, a signed overflow, an atom or a float) means no proof.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "analyzer/fold.h"
#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

struct Instr {
  Expr node;
  std::vector<size_t> ops;
  size_t slot = 0;  // kVar: the variable's position in the point
};

// The nodes of some expressions in an order where operands come first.
class Program {
 public:
  explicit Program(const std::vector<Expr>& vars) : vars_(vars) {}

  size_t Add(Expr e) {
    auto it = index_.find(e);
    if (it != index_.end()) return it->second;
    Instr instr{e, {}};
    for (Expr op : e->ops) instr.ops.push_back(ffi_host::GuardRecursion([&] { return Add(op); }));
    if (e->kind == Kind::kVar) {
      instr.slot = static_cast<size_t>(std::find(vars_.begin(), vars_.end(), e) - vars_.begin());
    }
    code_.push_back(std::move(instr));
    index_.emplace(e, code_.size() - 1);
    return code_.size() - 1;
  }
  const std::vector<Instr>& code() const { return code_; }

 private:
  const std::vector<Expr>& vars_;
  std::vector<Instr> code_;
  std::unordered_map<Expr, size_t> index_;
};

using Value = std::optional<i128>;

Value Step(const Instr& in, const std::vector<Value>& v, const std::vector<i128>& point) {
  Expr e = in.node;
  switch (e->kind) {
    case Kind::kInt:
      return e->value;
    case Kind::kVar:
      return point[in.slot];
    case Kind::kAtom:
    case Kind::kFloat:
      return std::nullopt;
    case Kind::kSelect:
      if (!v[in.ops[0]]) return std::nullopt;
      return *v[in.ops[0]] != 0 ? v[in.ops[1]] : v[in.ops[2]];
    default:
      break;
  }
  for (size_t op : in.ops) {
    if (!v[op]) return std::nullopt;
  }
  const Value& a = v[in.ops[0]];
  DLDataType from = e->ops[0]->dtype;
  if (e->kind == Kind::kCast) {
    if (!IsIntegral(e->dtype) || !IsIntegral(from)) return std::nullopt;
    return Wrap(*a, e->dtype);
  }
  if (e->kind == Kind::kNot) return *a == 0;
  if (e->kind == Kind::kBitNot) {
    if (IsBool(e->dtype)) return *a == 0;
    return IsSigned(e->dtype) ? -*a - 1 : MaxOf(e->dtype) - *a;
  }
  Value r = IntBinary(e->kind, *a, *v[in.ops[1]], from);
  if (!r || IsBool(e->dtype)) return r;
  if (IsSigned(e->dtype)) {
    if (!Fits(*r, e->dtype)) return std::nullopt;  // signed overflow is undefined
    return r;
  }
  return Wrap(*r, e->dtype);
}

void CollectVars(Expr e, std::vector<Expr>& vars, bool& evaluable, std::unordered_set<Expr>& seen) {
  if (!seen.insert(e).second) return;
  if (e->kind == Kind::kVar) {
    vars.push_back(e);
    evaluable = evaluable && IsIntegral(e->dtype);
  }
  if (e->kind == Kind::kAtom || e->kind == Kind::kFloat) evaluable = false;
  for (Expr op : e->ops) ffi_host::GuardRecursion([&] { CollectVars(op, vars, evaluable, seen); });
}

void CollectVars(Expr e, std::vector<Expr>& vars, bool& evaluable) {
  std::unordered_set<Expr> seen;
  CollectVars(e, vars, evaluable, seen);
}

}  // namespace

void Session::AddConditionFact(Expr cond) {
  if (condition_ids_.Contains(cond)) return;
  ConditionFact fact{cond, {}, true};
  CollectVars(cond, fact.vars, fact.evaluable);
  size_t index = condition_facts_.size();
  condition_ids_.Insert(cond, index);
  if (fact.vars.empty()) closed_conditions_.PushBack(index);
  for (Expr v : fact.vars) conditions_of_var_.Append(v, index);
  condition_facts_.PushBack(std::move(fact));
}

bool Session::ProveExhaustively(Expr cond) {
  std::vector<Expr> vars;
  bool evaluable = IsIntegral(cond->dtype);
  CollectVars(cond, vars, evaluable);
  if (!evaluable) return false;

  int64_t points = 1;
  std::vector<Bound> ranges;
  for (Expr v : vars) {
    Bound b = BoundOf(v);
    i128 n = b.hi - b.lo + 1;
    if (n > kExhaustivePoints || points * static_cast<int64_t>(n) > kExhaustivePoints) return false;
    points *= static_cast<int64_t>(n);
    ranges.push_back(b);
  }

  Program program(vars);
  size_t goal = program.Add(cond);
  // The facts over these variables only: those without variables and, of
  // those listed under one of the variables, the ones within.
  std::vector<size_t> candidates(closed_conditions_.items());
  for (Expr v : vars) {
    if (const std::vector<size_t>* listed = conditions_of_var_.Find(v)) {
      candidates.insert(candidates.end(), listed->begin(), listed->end());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<size_t> facts;
  for (size_t index : candidates) {
    const ConditionFact& f = condition_facts_[index];
    bool within = std::all_of(f.vars.begin(), f.vars.end(), [&](Expr v) {
      return std::find(vars.begin(), vars.end(), v) != vars.end();
    });
    if (f.evaluable && within) facts.push_back(program.Add(f.cond));
  }
  if (points * static_cast<int64_t>(program.code().size()) > kExhaustiveWork) return false;

  std::vector<i128> point(vars.size());
  for (size_t i = 0; i < vars.size(); ++i) point[i] = ranges[i].lo;
  std::vector<Value> values(program.code().size());
  for (int64_t p = 0; p < points; ++p) {
    for (size_t i = 0; i < program.code().size(); ++i) values[i] = Step(program.code()[i], values, point);
    bool in_context = std::all_of(facts.begin(), facts.end(), [&](size_t f) {
      return !values[f] || *values[f] != 0;  // an undefined fact does not exclude the point
    });
    if (in_context && (!values[goal] || *values[goal] == 0)) return false;
    for (size_t i = 0; i < vars.size(); ++i) {  // next point
      if (point[i] < ranges[i].hi) {
        ++point[i];
        break;
      }
      point[i] = ranges[i].lo;
    }
  }
  return true;
}

}  // namespace testhost::analyzer
