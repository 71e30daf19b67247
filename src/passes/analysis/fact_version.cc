/*
 * Numbers the states of an analyzer's facts, so that answers made under one state can be found
 * again. Entering a fact follows or records a step from the current number in steps_ and pushes an
 * entry on entered_; leave pops the entries back to a mark and restores the mark's number, unless
 * a lasting change came in between. New numbers come from next_, which only grows, so none is
 * given out twice. Marks must be left innermost first.
 */
#include "passes/analysis/fact_version.h"

#include <cstdint>
#include <optional>

#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"

namespace passes::analysis {

namespace {

uint64_t mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

size_t FactVersion::Hash::operator()(const Fact& f) const noexcept {
  uint64_t h = mix(reinterpret_cast<uintptr_t>(f.object) ^ (uint64_t{f.truth} << 2) ^ f.how);
  // Only a range fills in the bounds; a condition leaves them at their defaults. A literal bound
  // has a null object and is told apart by its value.
  if (f.how == kRangeInScope) {
    h = mix(h ^ reinterpret_cast<uintptr_t>(f.min) ^ static_cast<uint64_t>(f.min_value) * 0x9e3779b97f4a7c15ULL);
    h = mix(h ^ reinterpret_cast<uintptr_t>(f.extent) ^ static_cast<uint64_t>(f.extent_value) * 0xc2b2ae3d27d4eb4fULL);
  }
  return static_cast<size_t>(h);
}

size_t FactVersion::Hash::operator()(const Step& s) const noexcept {
  return static_cast<size_t>(mix(s.from * 0x9e3779b97f4a7c15ULL ^ (*this)(s.fact)));
}

bool FactVersion::enter(const tvm::ir::Expr& fact, uint8_t how) {
  Fact key;
  if (std::optional<int64_t> literal = tvm::transform::utils::int_value(fact)) {
    // Negation is folded into the truth: 0 entered negated is true and adds nothing, while 5
    // entered negated is false and goes on to enter_fact.
    key.truth = (*literal != 0) != ((how & kNegated) != 0);
    key.how = how & kWithBounds;
    if (key.truth) {
      // A true condition adds nothing to the facts.
      entered_.push_back(Entered{key, false});
      return false;
    }
  } else {
    key.object = fact.get();
    key.how = how;
  }
  return enter_fact(key, {&fact});
}

bool FactVersion::enter_fact(const Fact& key, std::initializer_list<const tvm::ir::Expr*> held) {
  uint32_t& holding = holding_[key];
  // A fact already in force gets an uncounted entry: the version stays, and leaving the inner
  // scope must not withdraw what the outer scope entered.
  if (holding > 0) {
    entered_.push_back(Entered{key, false});
    return false;
  }
  ++holding;
  entered_.push_back(Entered{key, true});
  // The 0 is a placeholder until a fresh step gets its number. From version 0, fact A leads to 1;
  // after leaving, fact B leads to 2; entering A at 0 again finds the old step and gives 1, with
  // next_ still 2.
  auto [step, fresh] = steps_.try_emplace(Step{current_, key}, 0);
  if (fresh) {
    step->second = ++next_;
    // Keys compare addresses, so the objects must outlive their steps: a freed address reused by
    // another expression would pass for the old fact. Literals are keyed by value and need no
    // holding.
    for (const tvm::ir::Expr* object : held) {
      if (object != nullptr && object->defined() && !tvm::transform::utils::int_value(*object)) held_.push_back(*object);
    }
  }
  current_ = step->second;
  return true;
}

bool FactVersion::literal_range(const tvm::ir::Range& range) {
  return tvm::transform::utils::int_value(range->min) && tvm::transform::utils::int_value(range->extent);
}

std::vector<tvm_ffi::Function> FactVersion::enter_range(const tvm::analysis::Analyzer& analyzer,
                                                        const tvm::ir::Var& var, const tvm::ir::Range& range,
                                                        RangeConstraints constraints) {
  std::vector<tvm_ffi::Function> exits;
  if (binds_lasting(var, range)) {
    bind_range(analyzer, var, range);
    return exits;
  }
  const tvm::ir::Expr& min = range->min;
  const tvm::ir::Expr& extent = range->extent;
  Fact key;
  key.object = var.get();
  key.how = kRangeInScope;
  const Operand low = operand(&min), size = operand(&extent);
  key.min = low.object.get();
  key.min_value = low.literal;
  key.extent = size.object.get();
  key.extent_value = size.literal;
  if (constraints == RangeConstraints::kEntered) {
    namespace prim = tvm::prim;
    // For minimum 2 and extent n this enters var >= 2, then var < 2 + n. The exits are stored in
    // that order, which is why the caller runs them last first.
    exits.push_back(analyzer.enter_constraint(prim::GE::with_span(var, min, std::nullopt)));
    tvm::ir::Expr end = prim::Add::with_span(min, extent, std::nullopt);
    exits.push_back(analyzer.enter_constraint(prim::LT::with_span(var, std::move(end), std::nullopt)));
  }
  const tvm::ir::Expr var_expr = var;
  // The result is ignored: even when the same range holds already, the constraints above were
  // entered and their exits must still reach the caller.
  enter_fact(key, {&var_expr, &min, &extent});
  return exits;
}

FactVersion::Operand FactVersion::operand(const tvm::ir::Expr* expr) {
  if (expr == nullptr || !expr->defined()) return Operand{};
  // The flag separates a literal 0 from an absent operand, which also has a null object and value
  // 0.
  if (std::optional<int64_t> literal = tvm::transform::utils::int_value(*expr)) return Operand{{}, *literal, true};
  return Operand{*expr, 0, false};
}

bool FactVersion::lasting_binding(const tvm::ir::Expr& var, const tvm::ir::Expr& first, const tvm::ir::Expr* second,
                                  uint8_t kind) {
  Binding binding{var, operand(&first), operand(second), kind};
  auto [found, fresh] = bindings_.try_emplace(var.get(), binding);
  if (!fresh) {
    Binding& last = found->second;
    if (last.kind == kind && last.first == binding.first && last.second == binding.second) return false;
    last = std::move(binding);
  }
  lasting_change();
  return true;
}

bool FactVersion::bind_range(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Var& var,
                             const tvm::ir::Range& range) {
  // The record is consulted first, so the analyzer hears of a binding only when it differs from
  // the variable's last one.
  if (!lasting_binding(var, range->min, &range->extent, kRangeBinding)) return false;
  analyzer.bind(var, range);
  return true;
}

bool FactVersion::bind_value(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Var& var,
                             const tvm::ir::PrimExpr& value) {
  if (!lasting_binding(var, value, nullptr, kValueBinding)) return false;
  analyzer.bind_expression(var, value);
  return true;
}

void FactVersion::leave(Mark mark) noexcept {
  while (entered_.size() > mark.entered) {
    const Entered& last = entered_.back();
    if (last.counted) {
      auto found = holding_.find(last.fact);
      if (found != holding_.end() && --found->second == 0) holding_.erase(found);
    }
    entered_.pop_back();
  }
  // A binding made since the mark outlives the scope. Answers kept under the mark's version were
  // made without it, so a fresh number is taken instead of going back.
  if (mark.lasting == lasting_) {
    current_ = mark.version;
  } else {
    current_ = ++next_;
  }
}

}  // namespace passes::analysis
