// Conjunctions the facts decide. A query handed the conjunction of the
// branch conditions above an access (each one a constraint the analyzer
// holds already) would import and simplify the whole conjunction again for
// every access, only to find it a literal. When every part is a comparison
// of a signed variable with a literal that the variable's fact bounds
// decide, the simplified conjunction is a literal under any narrower bounds
// too, and learning it adds no fact. Each such part is an object the facts
// imported, which imports to the same node again and changes nothing; of
// what importing and simplifying the rest makes, what matters to the
// query's later work is the host nodes its boolean literals give and the
// literal a variable with a point bound folds to: those are made here, in
// their place. Its conjunction nodes and other boolean results come after
// every fact's, and no rule orders boolean nodes by their place, so leaving
// them out changes no answer.
#include <algorithm>
#include <string_view>

#include "analyzer/compare.h"
#include "analyzer/session.h"
#include "talvex_testhost/build.h"

namespace testhost::analyzer {
namespace {

using build::Field;
using build::KeyOf;

// More variables than this in one conjunction: not looked at.
constexpr size_t kMaxDecidedVars = 4;

std::optional<DLDataType> ScalarType(const Any& host) {
  Any ty = Field(host, "ty");
  if (KeyOf(ty) != "ir.PrimType") return std::nullopt;
  DLDataType t = Field(ty, "dtype").as_dtype();
  if (!IsScalar(t)) return std::nullopt;
  return t;
}

bool IsConjunction(const Any& host) {
  if (KeyOf(host) != "prim.And") return false;
  std::optional<DLDataType> t = ScalarType(host);
  return t && IsBool(*t);
}

// The highest value of sign * d + offset for d within `d`.
i128 HighestOf(Bound d, const Condition& c) {
  return (c.sign > 0 ? d.hi * c.sign : d.lo * c.sign) + c.offset;
}

bool AllHold(Bound d, const std::vector<Condition>& conditions) {
  return std::all_of(conditions.begin(), conditions.end(),
                     [&](const Condition& c) { return HighestOf(d, c) <= 0; });
}

}  // namespace

size_t Session::FactDepthAt(size_t mark) const {
  const std::vector<FactStart>& starts = fact_starts_.items();
  auto after = std::upper_bound(starts.begin(), starts.end(), mark,
                                [](size_t m, const FactStart& start) { return m < start.mark; });
  return static_cast<size_t>(after - starts.begin());
}

// Serials grow along the stack and are never given twice, so the fact at
// the entry's depth is the same one only while every fact below it is too.
bool Session::FactsHeld(const DecidedEntry& entry) const {
  if (entry.depth > fact_starts_.size()) return false;
  return entry.depth == 0 || fact_starts_[entry.depth - 1].serial == entry.serial;
}

const Session::DecidedParts* Session::KnownDecided(TVMFFIObject* obj) {
  auto it = decided_.find(obj);
  if (it == decided_.end()) return nullptr;
  if (!FactsHeld(it->second)) {
    decided_.erase(it);
    return nullptr;
  }
  return &it->second.parts;
}

void Session::KeepDecided(const Any& host, DecidedParts parts) {
  if (decided_.size() >= decided_prune_at_) {
    std::erase_if(decided_, [this](const auto& item) { return !FactsHeld(item.second); });
    decided_prune_at_ = std::max<size_t>(64, 2 * decided_.size());
  }
  size_t depth = parts.depth;
  uint64_t serial = depth == 0 ? 0 : fact_starts_[depth - 1].serial;
  decided_.insert_or_assign(host.as_obj(), DecidedEntry{host, depth, serial, std::move(parts)});
}

bool Session::DecidedLeaf(const Any& part, DecidedParts& into) {
  if (KeyOf(part) == "ir.IntImm") {
    std::optional<DLDataType> t = ScalarType(part);
    Any value = Field(part, "value");
    if (!t || !IsBool(*t) || !(value.is_int() || value.is_bool())) return false;
    Any& first = value.as_int() != 0 ? into.first_true : into.first_false;
    if (first.is_none()) first = part;
    return true;
  }
  // A part imported by the facts imports to the same node again, making
  // nothing.
  const Imported* known = imported_.Find(part.as_obj());
  if (known == nullptr) return false;
  Expr n = known->node;
  Expr c = n->kind == Kind::kNot ? n->ops[0] : n;
  if (!IsBool(n->dtype) || !IsBool(c->dtype)) return false;
  if (c->kind != Kind::kLT && c->kind != Kind::kLE && c->kind != Kind::kGT && c->kind != Kind::kGE) return false;
  bool var_left = c->ops[0]->kind == Kind::kVar;
  Expr v = var_left ? c->ops[0] : c->ops[1];
  Expr k = var_left ? c->ops[1] : c->ops[0];
  if (v->kind != Kind::kVar || k->kind != Kind::kInt || !IsIntegral(v->dtype) || !IsSigned(v->dtype) ||
      !SameType(v->dtype, k->dtype)) {
    return false;
  }
  const CompareRow* row = CompareRowOf(c->kind);
  i128 lit = k->value;
  auto decides = [&](Bound b) {
    Bound d = var_left ? Bound{b.lo - lit, b.hi - lit} : Bound{lit - b.hi, lit - b.lo};
    return AllHold(d, row->when_true) || AllHold(d, row->when_false);
  };
  const Bound* fact = fact_bounds_.Find(v);
  if (!decides(fact != nullptr ? *fact : RangeOf(v->dtype))) return false;
  // It is decided from the fact that imported it, or the one that gave the
  // first bound that decides it, on. Each bound lies within the one before,
  // so those that decide it are the last ones.
  size_t depth = FactDepthAt(known->mark);
  if (fact != nullptr && !decides(RangeOf(v->dtype))) {
    const std::vector<NarrowStep>& steps = *narrow_steps_.Find(v);
    auto first = std::partition_point(steps.begin(), steps.end(),
                                      [&](const NarrowStep& step) { return !decides(step.bound); });
    if (first == steps.end()) return false;  // the last step is the fact bound
    depth = std::max(depth, FactDepthAt(first->mark));
  }
  if (std::find(into.vars.begin(), into.vars.end(), v) == into.vars.end()) {
    if (into.vars.size() == kMaxDecidedVars) return false;
    into.vars.push_back(v);
  }
  into.depth = std::max(into.depth, depth);
  return true;
}

bool Session::DecidedConjunction(const Any& predicate) {
  if (!in_query_ || max_rewrite_steps_ > 0) return false;
  // A part it cannot read is left to learning, which reports it.
  try {
    return FindDecided(predicate);
  } catch (const ffi_host::Error&) {
    return false;
  }
}

bool Session::FindDecided(const Any& predicate) {
  if (!IsConjunction(predicate)) return false;
  // Each conjunction below the top, operands first, without recursion; one
  // whose answer is kept for facts still held is not entered.
  struct Step {
    Any node;
    bool entered;
  };
  std::vector<Step> todo{{predicate, false}};
  std::unordered_map<TVMFFIObject*, DecidedParts> found;
  auto parts_of = [&](TVMFFIObject* obj) -> const DecidedParts* {
    if (auto it = found.find(obj); it != found.end()) return &it->second;
    return KnownDecided(obj);
  };
  while (!todo.empty()) {
    Step& step = todo.back();
    Any node = step.node;
    if (!step.entered) {
      if (parts_of(node.as_obj()) != nullptr) {
        todo.pop_back();
        continue;
      }
      step.entered = true;
      for (const char* name : {"rhs", "lhs"}) {
        Any operand = Field(node, name);
        if (IsConjunction(operand)) todo.push_back({std::move(operand), false});
      }
      continue;
    }
    todo.pop_back();
    DecidedParts parts;
    for (const char* name : {"lhs", "rhs"}) {
      Any operand = Field(node, name);
      if (!IsConjunction(operand)) {
        if (!DecidedLeaf(operand, parts)) return false;
        continue;
      }
      const DecidedParts* known = parts_of(operand.as_obj());
      if (known == nullptr) return false;
      parts.depth = std::max(parts.depth, known->depth);
      if (parts.first_true.is_none()) parts.first_true = known->first_true;
      if (parts.first_false.is_none()) parts.first_false = known->first_false;
      for (Expr v : known->vars) {
        if (std::find(parts.vars.begin(), parts.vars.end(), v) != parts.vars.end()) continue;
        if (parts.vars.size() == kMaxDecidedVars) return false;
        parts.vars.push_back(v);
      }
    }
    KeepDecided(node, parts);
    found.insert_or_assign(node.as_obj(), std::move(parts));
  }
  return parts_of(predicate.as_obj()) != nullptr;
}

void Session::MeetDecided(const Any& predicate) {
  const DecidedParts* parts = KnownDecided(predicate.as_obj());
  if (parts == nullptr) throw ffi_host::Error("InternalError", "a decided conjunction is no longer known");
  // Importing gives the literal nodes their first host nodes; simplifying
  // folds each variable whose bounds allow one value.
  if (!parts->first_true.is_none()) Import(parts->first_true);
  if (!parts->first_false.is_none()) Import(parts->first_false);
  for (Expr v : parts->vars) {
    if (MentionsKept(v)) continue;
    Bound b = BoundOf(v);
    if (b.IsPoint()) table_.Int(v->dtype, b.lo);
  }
}

}  // namespace testhost::analyzer
