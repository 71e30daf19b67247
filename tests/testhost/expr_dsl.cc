/*
 * Wraps the host's IR builders in operators for tests, and computes the value of integer
 * expressions at concrete points. The evaluator has two phases: Compile flattens an expression
 * into steps with operands ahead of their users, then the call operator runs through the steps
 * once per point, taking binary kinds from Ops(). Results are computed in 128 bits and then
 * reduced to the step's data type, so an overflow can be noticed before it is wrapped away. An
 * empty optional means undefined and spreads to the operations that need that value.
 */
#include "expr_dsl.h"

#include <functional>

namespace dsl {
namespace b = testhost::build;

namespace {

using i128 = __int128;

// Smallest value of the type: -128 for int8, 0 for the unsigned types and bool.
i128 Low(DLDataType t) { return t.code == kDLInt ? -(i128{1} << (t.bits - 1)) : 0; }
// Largest value of the type: 127 for int8, 255 for uint8. Bool is handled first, as its largest
// value is 1 whatever its storage width.
i128 High(DLDataType t) {
  if (t.code == kDLBool) return 1;
  return t.code == kDLInt ? (i128{1} << (t.bits - 1)) - 1 : (i128{1} << t.bits) - 1;
}

// Reduces modulo 2^bits into the type's range. For int8, 300 becomes 44, and 200 lies above 127 so
// it becomes -56; for uint8, -1 becomes 255. Bool is not modular: 2 becomes 1, not 0.
i128 Wrapped(i128 v, DLDataType t) {
  if (t.code == kDLBool) return v != 0;
  i128 m = i128{1} << t.bits;
  v %= m;
  if (v < 0) v += m;
  if (v > High(t)) v -= m;
  return v;
}

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// lowered by one: -7 / 2 gives -3, and the floor is -4.
i128 FloorQ(i128 a, i128 b) {
  i128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

using Op = std::function<std::optional<i128>(i128, i128, DLDataType)>;

// The binary kinds, each giving its unwrapped result, or nullopt for a zero divisor or a shift
// count outside [0, bits). Wrapping is left to the caller. The left shift multiplies by a power of
// two, so a negative `a` needs no shift of its own.
const std::map<std::string, Op, std::less<>>& Ops() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"prim.Add", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a + b; }},
      {"prim.Sub", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a - b; }},
      {"prim.Mul", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a * b; }},
      {"prim.Div", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return a / b; }},
      {"prim.Mod", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return a % b; }},
      {"prim.FloorDiv", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return FloorQ(a, b); }},
      {"prim.FloorMod", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return a - b * FloorQ(a, b); }},
      {"prim.Min", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a < b ? a : b; }},
      {"prim.Max", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a > b ? a : b; }},
      {"prim.EQ", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a == b; }},
      {"prim.NE", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != b; }},
      {"prim.LT", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a < b; }},
      {"prim.LE", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a <= b; }},
      {"prim.GT", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a > b; }},
      {"prim.GE", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a >= b; }},
      {"prim.And", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != 0 && b != 0; }},
      {"prim.Or", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != 0 || b != 0; }},
      {"prim.BitwiseAnd", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a & b; }},
      {"prim.BitwiseOr", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a | b; }},
      {"prim.BitwiseXor", [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a ^ b; }},
      {"prim.LShift", [](i128 a, i128 b, DLDataType t) -> std::optional<i128> { if (b < 0 || b >= t.bits) return std::nullopt; return a * (i128{1} << static_cast<int>(b)); }},
      {"prim.RShift", [](i128 a, i128 b, DLDataType t) -> std::optional<i128> { if (b < 0 || b >= t.bits) return std::nullopt; return a >> static_cast<int>(b); }},
  };
  return ops;
}

}  // namespace

// Reuses the type object of `a`, so the literal matches its operand without the caller naming a
// data type.
E LitLike(const E& a, int64_t v) {
  return {b::Node("ir.IntImm", {{"ty", b::Field(a.node, "ty")}, {"value", Any::Int(v)}})};
}

E Var(std::string_view name, std::string_view dtype) { return {b::Var(name, dtype)}; }
E Lit(std::string_view dtype, int64_t value) { return {b::IntImm(dtype, value)}; }
E Flt(std::string_view dtype, double value) { return {b::FloatImm(dtype, value)}; }

DLDataType TypeOf(const E& e) { return b::Field(b::Field(e.node, "ty"), "dtype").as_dtype(); }

std::string Text(const Any& node) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {node}).as_str());
}

E Bin(std::string_view key, const E& a, const E& b) { return {b::Binary(key, a.node, b.node)}; }
// The integer goes on the right, as a literal of the type of `a`: with an int64 `x`, `x - 1`
// subtracts an int64 1.
E Bin(std::string_view key, const E& a, int64_t v) { return Bin(key, a, LitLike(a, v)); }
E operator+(const E& a, const E& b) { return Bin("prim.Add", a, b); }
E operator+(const E& a, int64_t b) { return Bin("prim.Add", a, b); }
E operator-(const E& a, const E& b) { return Bin("prim.Sub", a, b); }
E operator-(const E& a, int64_t b) { return Bin("prim.Sub", a, b); }
E operator*(const E& a, const E& b) { return Bin("prim.Mul", a, b); }
E operator*(const E& a, int64_t b) { return Bin("prim.Mul", a, b); }
E FloorDiv(const E& a, const E& b) { return Bin("prim.FloorDiv", a, b); }
E FloorDiv(const E& a, int64_t b) { return Bin("prim.FloorDiv", a, b); }
E FloorMod(const E& a, const E& b) { return Bin("prim.FloorMod", a, b); }
E FloorMod(const E& a, int64_t b) { return Bin("prim.FloorMod", a, b); }
E Div(const E& a, int64_t b) { return Bin("prim.Div", a, b); }
E Mod(const E& a, int64_t b) { return Bin("prim.Mod", a, b); }
E Min(const E& a, const E& b) { return Bin("prim.Min", a, b); }
E Max(const E& a, const E& b) { return Bin("prim.Max", a, b); }
E Lt(const E& a, const E& b) { return Bin("prim.LT", a, b); }
E Lt(const E& a, int64_t b) { return Bin("prim.LT", a, b); }
E Le(const E& a, const E& b) { return Bin("prim.LE", a, b); }
E Le(const E& a, int64_t b) { return Bin("prim.LE", a, b); }
E Ge(const E& a, int64_t b) { return Bin("prim.GE", a, b); }
E Eq(const E& a, const E& b) { return Bin("prim.EQ", a, b); }
E Eq(const E& a, int64_t b) { return Bin("prim.EQ", a, b); }
E Ne(const E& a, int64_t b) { return Bin("prim.NE", a, b); }
E And(const E& a, const E& b) { return Bin("prim.And", a, b); }
E Or(const E& a, const E& b) { return Bin("prim.Or", a, b); }

E Not(const E& a) { return {b::Node("prim.Not", {{"ty", b::Field(a.node, "ty")}, {"operand", a.node}})}; }

// The result type is read from the true arm alone, so the caller must pass arms of one type.
E Select(const E& c, const E& a, const E& b) {
  return {b::Node("prim.Select", {{"ty", b::Field(a.node, "ty")},
                                  {"condition", c.node},
                                  {"true_value", a.node},
                                  {"false_value", b.node}})};
}

// Calls `prim.Cast`, which keeps a cast node even around a literal, where `prim._cast` would fold
// it.
E Cast(std::string_view dtype, const E& a) {
  return {ffi_host::CallGlobal("prim.Cast", {b::PrimType(dtype), a.node, Any()})};
}

Any Range(const E& min, const E& extent) {
  return b::Node("ir.Range", {{"min", min.node}, {"extent", extent.node}});
}

Evaluator::Evaluator(const Any& node) { Compile(node); }

// Appends the steps of `node` in post-order and returns the index of its own step, which the
// caller stores as an operand. A subexpression reached along two paths gets steps for each of
// them.
size_t Evaluator::Compile(const Any& node) {
  // Steps refer to variables by raw object pointer, so the nodes are held for as long as the
  // evaluator lives.
  keep_.push_back(node);
  Step step;
  step.key = std::string(b::KeyOf(node));
  step.dtype = b::Field(b::Field(node, "ty"), "dtype").as_dtype();
  const std::vector<const char*>* fields = nullptr;
  static const std::vector<const char*> kBinary = {"lhs", "rhs"};
  static const std::vector<const char*> kSelect = {"condition", "true_value", "false_value"};
  static const std::vector<const char*> kUnary = {"operand"};
  static const std::vector<const char*> kCast = {"value"};
  if (step.key == "ir.IntImm") {
    // The field is a signed 64-bit integer, so a uint64 literal above that range is stored as a
    // negative number; wrapping restores its value.
    step.literal = Wrapped(b::Field(node, "value").as_int(), step.dtype);
  } else if (step.key == "ir.Var") {
    step.var = node.as_obj();
  } else if (step.key == "prim.Select") {
    fields = &kSelect;
  } else if (step.key == "prim.Not") {
    fields = &kUnary;
  } else if (step.key == "prim.Cast") {
    fields = &kCast;
  } else if (Ops().count(step.key) != 0) {
    fields = &kBinary;
  }
  // A kind that matched no branch keeps an empty operand list and evaluates to nullopt later,
  // instead of failing here.
  if (fields != nullptr) {
    for (const char* f : *fields) step.operands.push_back(Compile(b::Field(node, f)));
  }
  // Pushed after the operands were compiled, which lets evaluation go through the steps front to
  // back.
  steps_.push_back(std::move(step));
  return steps_.size() - 1;
}

std::optional<i128> Evaluator::operator()(const Env& env, bool signed_overflow_undefined) const {
  std::vector<std::optional<i128>> v(steps_.size());
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    // Operand steps have smaller indices than the current one, so their slots in `v` are already
    // filled.
    auto arg = [&](size_t k) { return v[s.operands[k]]; };
    std::optional<i128> r;
    if (s.key == "ir.IntImm") {
      r = s.literal;
    } else if (s.key == "ir.Var") {
      auto it = env.find(s.var);
      // The bound value is taken as given, without wrapping, so callers must supply one that fits
      // the variable's type. An unbound variable leaves `r` empty.
      if (it != env.end()) r = it->second;
    } else if (s.key == "prim.Select") {
      // Only the condition and the chosen arm have to be defined: a division by zero in the other
      // arm does no harm.
      if (arg(0)) r = *arg(0) != 0 ? arg(1) : arg(2);
    } else if (s.key == "prim.Not") {
      if (arg(0)) r = *arg(0) == 0;
    } else if (s.key == "prim.Cast") {
      // Conversions wrap whatever `signed_overflow_undefined` says, since the flag is consulted
      // just for binary operations.
      if (arg(0)) r = Wrapped(*arg(0), s.dtype);
    } else if (auto op = Ops().find(s.key); op != Ops().end() && arg(0) && arg(1)) {
      // The lookup comes before the operands in the condition above, because a step of unknown
      // kind has no operands to index. Both sides must be defined, for `prim.And` and `prim.Or`
      // too: there is no short circuit.
      r = op->second(*arg(0), *arg(1), s.dtype);
      // Must see the exact result, before wrapping. For int32, 2147483647 + 1 is undefined with
      // the flag set and wraps to -2147483648 without it.
      if (r && signed_overflow_undefined && s.dtype.code == kDLInt && (*r < Low(s.dtype) || *r > High(s.dtype))) {
        r = std::nullopt;
      }
      if (r) r = Wrapped(*r, s.dtype);
    }
    v[i] = r;
  }
  // The root was pushed last, and the constructor compiles at least one step, so `v` is not empty.
  return v.back();
}

// Compiles anew on each call; to try many points on one expression, keep an Evaluator and call
// that.
std::optional<i128> Evaluate(const Any& node, const Env& env, bool signed_overflow_undefined) {
  return Evaluator(node)(env, signed_overflow_undefined);
}

}  // namespace dsl
