// Modular sets: value = coefficient * k + remainder. Through `+`, `-`, `*`,
// shifts by constants, floor division and floor modulo by constants, and
// the joins of min, max and select. An unsigned node that may wrap keeps
// only the congruence modulo the power of two its width gives.
#include "analyzer/fold.h"
#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

// Computes, for an integer expression, a congruence that each of its values satisfies. ModularOf
// answers from a cache or calls ComputeModular, which asks ModularOf about the operands in turn,
// so the two recurse together under the stack guard. Wherever a rule cannot keep a result sound or
// within range, it falls back to {1, 0}, which holds for any integer.
constexpr i128 kLimit = i128{1} << 62;

// Brings the remainder into [0, coefficient), so {4, -3} becomes {4, 1}; coefficient 0 keeps its
// exact remainder, sign included.
Modular Normalized(i128 coefficient, i128 remainder) {
  if (coefficient < 0) coefficient = -coefficient;
  if (coefficient >= kLimit || remainder >= kLimit || remainder <= -kLimit) return {1, 0};
  if (coefficient != 0) remainder = FloorModulo(remainder, coefficient);
  return {coefficient, remainder};
}

Modular Everything() { return {1, 0}; }

// The difference of remainders must join the gcd: {4, 1} and {6, 3} give gcd(4, 6, -2) = 2, hence
// {2, 1}, and the exact values 3 and 7 give {4, 3}.
Modular Join(Modular a, Modular b) {
  i128 diff = a.remainder - b.remainder;
  return Normalized(Gcd(Gcd(a.coefficient, b.coefficient), diff), a.remainder);
}

// nullopt when the product leaves the range modular sets are kept in.
std::optional<i128> Product(i128 a, i128 b) {
  i128 r;
  if (__builtin_mul_overflow(a, b, &r) || r >= kLimit || r <= -kLimit) return std::nullopt;
  return r;
}

// Expands (ak + r)(cj + s): each term but r * s is a multiple of the gcd. {4, 2} times {6, 3}
// gives gcd(24, 12, 12) = 12 and remainder 6.
Modular Multiplied(Modular a, Modular c) {
  auto cc = Product(a.coefficient, c.coefficient);
  auto cr = Product(a.coefficient, c.remainder);
  auto rc = Product(c.coefficient, a.remainder);
  auto rr = Product(a.remainder, c.remainder);
  if (!cc || !cr || !rc || !rr) return Everything();
  return Normalized(Gcd(Gcd(*cc, *cr), *rc), *rr);
}

std::optional<i128> LiteralOf(Expr e) {
  if (e->kind == Kind::kInt) return e->value;
  return std::nullopt;
}

}  // namespace

Modular Session::ModularOf(Expr e) {
  if (!IsIntegral(e->dtype) || IsBool(e->dtype)) return Everything();
  if (const Modular* known = modular_.Find(e)) return *known;
  Modular m = ffi_host::GuardRecursion([&] { return ComputeModular(e); });
  // Wrapping subtracts multiples of 2^bits, so only factors shared with it survive: for 8 bits,
  // coefficient 6 drops to 2. A literal is exact and is left alone.
  if (!IsSigned(e->dtype) && !ExactBound(MathBound(e), e->dtype) && e->kind != Kind::kInt) {
    m = Normalized(Gcd(m.coefficient, i128{1} << e->dtype.bits), m.remainder);
  }
  modular_.Insert(e, m);
  return m;
}

Modular Session::ComputeModular(Expr e) {
  Bound b = BoundOf(e);
  if (b.IsPoint()) return {0, b.lo};
  if (const Modular* fact = fact_modular_.Find(e)) return *fact;
  if (e->ops.empty()) return Everything();
  Modular a = ModularOf(e->ops[0]);
  Modular c = e->ops.size() > 1 ? ModularOf(e->ops[1]) : a;
  std::optional<i128> k = e->ops.size() > 1 ? LiteralOf(e->ops[1]) : std::nullopt;
  bool dividend_non_negative = BoundOf(e->ops[0]).lo >= 0;
  switch (e->kind) {
    case Kind::kAdd:
      return Normalized(Gcd(a.coefficient, c.coefficient), a.remainder + c.remainder);
    case Kind::kSub:
      return Normalized(Gcd(a.coefficient, c.coefficient), a.remainder - c.remainder);
    case Kind::kMul:
      return Multiplied(a, c);
    case Kind::kShl:
      if (!k || *k < 0 || *k >= e->dtype.bits) return Everything();
      return Multiplied(a, {0, i128{1} << static_cast<int>(*k)});
    case Kind::kDiv:
    case Kind::kFloorDiv:
      // Truncating division matches floor only from zero up: -5 / 4 is -1, but its floor is -2.
      if (!k || *k <= 0 || (e->kind == Kind::kDiv && !dividend_non_negative)) return Everything();
      // The quotient is regular only if the divisor divides the coefficient: 8k + 5 over 4 is 2k +
      // 1.
      if (a.coefficient % *k != 0) return Everything();
      return Normalized(a.coefficient / *k, FloorDivide(a.remainder, *k));
    case Kind::kMod:
    case Kind::kFloorMod:
      if (!k || *k <= 0 || (e->kind == Kind::kMod && !dividend_non_negative)) return Everything();
      if (a.coefficient == 0) return {0, FloorModulo(a.remainder, *k)};
      // Subtracting multiples of the divisor keeps the congruence modulo the gcd: 6k + 5 modulo 4
      // is 1 or 3, so {2, 1}.
      return Normalized(Gcd(a.coefficient, *k), a.remainder);
    case Kind::kMin:
    case Kind::kMax:
      return Join(a, c);
    case Kind::kSelect:
      // Operand 0 is the condition, so the sets in `a` and `c` are not the two branches.
      return Join(ModularOf(e->ops[1]), ModularOf(e->ops[2]));
    case Kind::kCast:
      // The set carries over only if the target type holds every value the operand's bounds allow;
      // otherwise the cast could change the value.
      if (IsIntegral(e->ops[0]->dtype) && ExactBound(BoundOf(e->ops[0]), e->dtype)) return a;
      return Everything();
    default:
      return Everything();
  }
}

}  // namespace testhost::analyzer
