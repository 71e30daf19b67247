/*
 * Evaluates an expression graph to a constant bool, 128-bit integer or double, given known values
 * for some variables. static_value starts an evaluation, and value_of and evaluate then recurse
 * through the operands, with value_of keeping the results of shared nodes. Integer work is done in
 * 128 bits, and arithmetic, bitwise and cast results are then brought to the node's dtype by
 * cast_static_scalar. Whatever cannot be reduced comes back as a failure, which the callers pass
 * up unchanged. static_launch_int adds the demand that the result be an integer.
 */
#include "frontend/analyze/kernel/static_eval.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/tvm_compat.h"
#include "support/stack_guard.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"

namespace frontend::analyze {
namespace {

using I128 = __int128;
using U128 = unsigned __int128;
using tvm::ir::Kind;
using tvm_ffi::ObjectRef;

// Shifting the all-ones pattern right by one clears the sign bit and gives 2^127 - 1. The minimum
// is built from it because 2^127 itself does not fit, so it cannot be written down and negated.
constexpr I128 kI128Max = static_cast<I128>(~U128{0} >> 1);
constexpr I128 kI128Min = -kI128Max - 1;

Failure division_by_zero() {
  return Failure::not_covered("integer division by zero in a static launch extent");
}
Failure overflow() { return Failure::not_covered("integer overflow in a static launch extent"); }

Result<I128> add(I128 a, I128 b) {
  I128 r;
  if (__builtin_add_overflow(a, b, &r)) return overflow();
  return r;
}
Result<I128> sub(I128 a, I128 b) {
  I128 r;
  if (__builtin_sub_overflow(a, b, &r)) return overflow();
  return r;
}
Result<I128> mul(I128 a, I128 b) {
  I128 r;
  if (__builtin_mul_overflow(a, b, &r)) return overflow();
  return r;
}
// Rounds toward zero, so -7 / 2 is -3, where floor_div gives -4. The most negative value divided
// by -1 would be 2^127, one past the maximum, and is refused before the division is tried.
Result<I128> truncating_div(I128 a, I128 b) {
  if (b == 0) return division_by_zero();
  if (a == kI128Min && b == -1) return overflow();
  return a / b;
}
// A remainder by -1 is 0 even for the most negative dividend.
Result<I128> truncating_mod(I128 a, I128 b) {
  if (b == 0) return division_by_zero();
  // Answered without using %, since the quotient behind that operation would overflow for the most
  // negative dividend. Otherwise the remainder takes the dividend's sign: -7 by 2 gives -1.
  if (b == -1) return I128{0};
  return a % b;
}
Result<I128> minimum(I128 a, I128 b) { return a < b ? a : b; }
Result<I128> maximum(I128 a, I128 b) { return a < b ? b : a; }

struct IntegerOp {
  std::string_view kind;
  Result<I128> (*apply)(I128, I128);
};
constexpr IntegerOp kIntegerOps[] = {
    {"Add", &add},
    {"Sub", &sub},
    {"Mul", &mul},
    {"Div", &truncating_div},
    {"Mod", &truncating_mod},
    {"FloorDiv", &floor_div},
    {"FloorMod", &floor_mod},
    {"Min", &minimum},
    {"Max", &maximum},
};

// The float forms of the integer expression operations; the others have
// none.
struct FloatOp {
  std::string_view kind;
  double (*apply)(double, double);
};
constexpr FloatOp kFloatOps[] = {
    {"Add", [](double a, double b) { return a + b; }},
    {"Sub", [](double a, double b) { return a - b; }},
    {"Mul", [](double a, double b) { return a * b; }},
    {"Div", [](double a, double b) { return a / b; }},
    {"Min", [](double a, double b) { return std::fmin(a, b); }},  // a NaN yields the other
    {"Max", [](double a, double b) { return std::fmax(a, b); }},
};

// The integer and float forms are kept apart so that integers are compared exactly in 128 bits and
// never rounded to a double. With a NaN on either side only NE holds.
struct Comparison {
  std::string_view kind;
  bool (*integers)(I128, I128);
  bool (*floats)(double, double);
};
constexpr Comparison kComparisons[] = {
    {"LT", [](I128 a, I128 b) { return a < b; }, [](double a, double b) { return a < b; }},
    {"LE", [](I128 a, I128 b) { return a <= b; }, [](double a, double b) { return a <= b; }},
    {"GT", [](I128 a, I128 b) { return a > b; }, [](double a, double b) { return a > b; }},
    {"GE", [](I128 a, I128 b) { return a >= b; }, [](double a, double b) { return a >= b; }},
    {"EQ", [](I128 a, I128 b) { return a == b; }, [](double a, double b) { return a == b; }},
    {"NE", [](I128 a, I128 b) { return a != b; }, [](double a, double b) { return !(a == b); }},
};

struct Logical {
  std::string_view kind;
  bool (*combine)(bool, bool);
};
constexpr Logical kLogicals[] = {
    {"And", [](bool a, bool b) { return a && b; }},
    {"Or", [](bool a, bool b) { return a || b; }},
};

// Compares names row by row and returns a pointer into the static table, or null when no row has
// that name.
template <class Row, size_t N>
const Row* find_row(const Row (&rows)[N], std::string_view kind) {
  for (const Row& row : rows) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// The two-operand bitwise operations by the vocabulary's operation name; a
// left shift wraps at 128 bits (the cast keeps only the dtype's low bits).
struct BitwiseOp {
  std::string_view kind;
  // The shift rows use `shift`, which the caller has already reduced below the dtype's width, and
  // ignore `b`; the other rows do the reverse.
  I128 (*apply)(I128 a, I128 b, unsigned shift);
};
constexpr BitwiseOp kBitwiseOps[] = {
    {"bitwise_and", [](I128 a, I128 b, unsigned) { return a & b; }},
    {"bitwise_or", [](I128 a, I128 b, unsigned) { return a | b; }},
    {"bitwise_xor", [](I128 a, I128 b, unsigned) { return a ^ b; }},
    {"shift_left",
     [](I128 a, I128, unsigned s) { return static_cast<I128>(static_cast<U128>(a) << s); }},
    {"shift_right", [](I128 a, I128, unsigned s) { return a >> s; }},  // sign-filling
};

// topology_operands reads a node of a kind listed here as a BinaryOpObj, so a kind may be added
// only if its nodes have that layout.
constexpr Kind kOperandKinds[] = {
    Kind::Add,      Kind::Sub, Kind::Mul, Kind::Div, Kind::Mod, Kind::FloorDiv,
    Kind::FloorMod, Kind::Min, Kind::Max, Kind::LT,  Kind::LE,  Kind::GT,
    Kind::GE,       Kind::EQ,  Kind::NE,  Kind::And, Kind::Or,
};

// If the expression cannot be printed, the printing failure is returned instead of this one.
Failure not_static(const ObjectRef& expr) {
  Result<std::string> text = repr_text(expr);
  if (!text.ok()) return std::move(text).failure();
  return Failure::unsupported("TalVex launch extent is not statically known: " + text.value());
}

// The value cast to the expression's own dtype.
Result<StaticValue> cast_to_dtype_of(const Ctx& ctx, StaticValue value, const ObjectRef& expr) {
  Result<std::string> dtype = dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  return cast_static_scalar(ctx, value, dtype.value());
}

Result<StaticValue> integer_literal(const Ctx& ctx, const ObjectRef& expr) {
  Result<int64_t> value =
      catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr)); });
  if (!value.ok()) return std::move(value).failure();
  // The literal is wrapped like a computed value: 300 with an unsigned 8-bit dtype becomes 300 -
  // 256 = 44.
  return cast_to_dtype_of(ctx, I128{value.value()}, expr);
}

// The shift amount: the low 32 bits of `amount` as unsigned, modulo the
// width of the expression's primitive dtype.
unsigned shift_amount(const ObjectRef& expr, const StaticValue& amount) {
  // For a 32-bit dtype an amount of 33 shifts by 1, and -1 reads as 4294967295 and shifts by 31.
  // Without a primitive dtype the width is 0, and the early answer of 0 avoids a remainder by
  // zero.
  auto low = static_cast<uint32_t>(static_cast<U128>(integer_view(amount)));
  std::optional<tvm::ir::Type> ty = expr_type(expr);
  std::optional<tvm_ffi::DataType> dtype = ty ? prim_dtype(*ty) : std::nullopt;
  unsigned bits = dtype ? dtype->bits() : 0;
  return bits == 0 ? 0 : low % bits;
}

// One evaluation: the known values of variables, and the values of the
// expressions the graph references from many parents, each evaluated once
// rather than once per path.
struct Evaluation {
  // Held by reference, so the caller's map must outlive the evaluation. The other member is keyed
  // by node address, which is sound while the root expression keeps its nodes alive.
  const StaticValues& known;
  std::unordered_map<const TVMFFIObject*, Result<StaticValue>> shared;
};

// Declared ahead because the helpers below recurse through it while evaluate calls them.
Result<StaticValue> value_of(const Ctx& ctx, const ObjectRef& expr, Evaluation& evaluation);

Result<StaticValue> bitwise(const Ctx& ctx, const ObjectRef& expr, const BitwiseExpr& node,
                            Evaluation& values) {
  Result<StaticValue> first = value_of(ctx, node.operands[0], values);
  if (!first.ok()) return first;
  Result<std::string> dtype = dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  I128 a = integer_view(first.value());
  if (node.operation == "bitwise_not") {
    // A bool is negated logically: ~1 is -2, which is nonzero and would be cast back to true.
    if (dtype.value() == "bool") return StaticValue(!truth(first.value()));
    return cast_static_scalar(ctx, ~a, dtype.value());
  }
  // The second operand is read only here, after the one-operand case has returned.
  Result<StaticValue> second = value_of(ctx, node.operands[1], values);
  if (!second.ok()) return second;
  const BitwiseOp* op = find_row(kBitwiseOps, node.operation);
  I128 result = op->apply(a, integer_view(second.value()), shift_amount(expr, second.value()));
  return cast_static_scalar(ctx, result, dtype.value());
}

using Operands = std::pair<tvm::ir::PrimExpr, tvm::ir::PrimExpr>;

// Both operands, left then right.
Result<std::pair<StaticValue, StaticValue>> operand_values(const Ctx& ctx, const Operands& operands,
                                                           Evaluation& values) {
  Result<StaticValue> a = value_of(ctx, operands.first, values);
  if (!a.ok()) return std::move(a).failure();
  Result<StaticValue> b = value_of(ctx, operands.second, values);
  if (!b.ok()) return std::move(b).failure();
  return std::make_pair(a.value(), b.value());
}

Result<StaticValue> arithmetic(const Ctx& ctx, const ObjectRef& expr, std::string_view kind,
                               const Operands& split, Evaluation& values) {
  auto operands = operand_values(ctx, split, values);
  if (!operands.ok()) return std::move(operands).failure();
  const auto& [a, b] = operands.value();
  Result<std::string> dtype = dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The node's own dtype selects the float or integer path, not the operand values, so integer
  // operands under a float dtype are converted first.
  if (dtype.value() == "float32" || dtype.value() == "float64") {
    const FloatOp* op = find_row(kFloatOps, kind);
    // Negative zero compares equal to 0.0 and is refused too.
    if (kind == "Div" && float_view(b) == 0.0) {
      return Failure::not_covered("float division by zero in a static launch extent");
    }
    if (op == nullptr) {
      return Failure::unsupported("TalVex static scalar " + std::string(kind) +
                                  " is not implemented for " + dtype.value());
    }
    return cast_static_scalar(ctx, op->apply(float_view(a), float_view(b)), dtype.value());
  }
  // The operation runs at full width and only its result is wrapped: in an unsigned 8-bit dtype
  // 200 + 100 gives 300 and then 44. An overflow failure therefore means that 128 bits were
  // exceeded, not the dtype.
  Result<I128> result = evaluate_integer_binary(kind, integer_view(a), integer_view(b));
  if (!result.ok()) return std::move(result).failure();
  return cast_static_scalar(ctx, result.value(), dtype.value());
}

Result<StaticValue> comparison(const Ctx& ctx, const Comparison& row, const Operands& split,
                               Evaluation& values) {
  auto operands = operand_values(ctx, split, values);
  if (!operands.ok()) return std::move(operands).failure();
  const auto& [a, b] = operands.value();
  // One float operand moves the comparison to doubles; otherwise a bool takes part as 0 or 1.
  bool any_float = std::holds_alternative<double>(a) || std::holds_alternative<double>(b);
  if (any_float) return StaticValue(row.floats(float_view(a), float_view(b)));
  return StaticValue(row.integers(integer_view(a), integer_view(b)));
}

// Both sides are always evaluated, so a failing right side fails even when
// the left one decides.
Result<StaticValue> logical(const Ctx& ctx, const Logical& row, const Operands& split,
                            Evaluation& values) {
  auto operands = operand_values(ctx, split, values);
  if (!operands.ok()) return std::move(operands).failure();
  return StaticValue(row.combine(truth(operands.value().first), truth(operands.value().second)));
}

// Only the chosen branch is evaluated.
Result<StaticValue> conditional(const Ctx& ctx, const emit::pure::ConditionalOperands& operands,
                                Evaluation& values) {
  Result<StaticValue> condition = value_of(ctx, operands.condition, values);
  if (!condition.ok()) return condition;
  // A branch that would fail, say by dividing by zero, does no harm while the condition selects
  // the other one.
  return value_of(ctx, truth(condition.value()) ? operands.true_value : operands.false_value,
                      values);
}

Result<StaticValue> evaluate(const Ctx& ctx, const ObjectRef& expr, Evaluation& values) {
  if (!expr) return not_static(expr);
  int32_t index = expr.type_index();
  if (index == tvm::ir::type_index(Kind::IntImm)) return integer_literal(ctx, expr);
  if (index == tvm::ir::type_index(Kind::FloatImm)) {
    return cast_to_dtype_of(ctx, tvm::ir::FloatImm::unchecked(expr)->value, expr);
  }
  // A known value is returned as it was supplied, without a cast to the variable's dtype. An
  // unknown variable falls through the tests below and ends in not_static.
  if (tvm::ir::is_kind(index, Kind::Var)) {
    if (const StaticValue* known = values.known.get(expr)) return *known;
  }
  if (std::optional<BitwiseExpr> node = bitwise_expr(expr)) {
    return bitwise(ctx, expr, *node, values);
  }
  if (std::optional<Operands> split = topology_operands(expr)) {
    std::string_view node_kind = kind(expr).value_or("");
    // The schema decides which kinds count as arithmetic, and it is asked before the two tables. A
    // kind that none of the three accepts falls through to the tests below.
    if (ctx.schema.arithmetic_node_kinds.contains(node_kind)) {
      return arithmetic(ctx, expr, node_kind, *split, values);
    }
    if (const Logical* row = find_row(kLogicals, node_kind)) {
      return logical(ctx, *row, *split, values);
    }
    if (const Comparison* row = find_row(kComparisons, node_kind)) {
      return comparison(ctx, *row, *split, values);
    }
  }
  if (index == tvm::ir::type_index(Kind::Not)) {
    Result<StaticValue> operand =
        value_of(ctx, tvm::prim::Not::unchecked(expr)->operand, values);
    if (!operand.ok()) return operand;
    return StaticValue(!truth(operand.value()));
  }
  if (index == tvm::ir::type_index(Kind::Select)) {
    const auto& select = *tvm::prim::Select::unchecked(expr).get();
    return conditional(ctx, {select.condition, select.true_value, select.false_value}, values);
  }
  // Besides Select nodes, a call may also express a conditional. The outer result reports a
  // failure to read it, while an empty inner value means that this is no such call, and the search
  // goes on.
  Result<std::optional<emit::pure::ConditionalOperands>> call =
      emit::pure::conditional_operands(expr);
  if (!call.ok()) return std::move(call).failure();
  if (call.value()) return conditional(ctx, *call.value(), values);
  if (index == tvm::ir::type_index(Kind::Cast)) {
    Result<StaticValue> operand =
        value_of(ctx, tvm::prim::Cast::unchecked(expr)->value, values);
    if (!operand.ok()) return operand;
    return cast_to_dtype_of(ctx, operand.value(), expr);
  }
  return not_static(expr);
}

// The value of `expr` in `evaluation`; a shared expression's is kept.
Result<StaticValue> value_of(const Ctx& ctx, const ObjectRef& expr, Evaluation& evaluation) {
  // A node with a single reference cannot be reached through a second parent, so keeping its
  // result would gain nothing. A null expression has no count to read and goes to evaluate, which
  // turns it into a failure. The recursion is as deep as the expression, which is why each step
  // passes through guard_recursion.
  if (!expr || tvm_ffi::strong_count(expr.get()) == 1) {
    return support::guard_recursion([&] { return evaluate(ctx, expr, evaluation); });
  }
  auto& results = evaluation.shared;
  if (auto found = results.find(expr.get()); found != results.end()) return found->second;
  Result<StaticValue> result = support::guard_recursion([&] { return evaluate(ctx, expr, evaluation); });
  // Stored only after the evaluation, which may itself have added entries for nodes below.
  // Failures are kept as well, so a shared node that fails is not tried again.
  results.emplace(expr.get(), result);
  return result;
}

}  // namespace

// Doubles are cut toward zero, so -2.9 gives -2. Values outside the 128-bit range stop at its ends
// instead of reaching a conversion that C++ leaves undefined.
I128 integer_view(const StaticValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (const I128* i = std::get_if<I128>(&value)) return *i;
  double d = std::get<double>(value);
  // NaN must be caught first: both range tests below are false for it, and it would reach the
  // cast.
  if (std::isnan(d)) return 0;
  // 2^127 is exact as a double; -2^127 is the most negative value itself.
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
  if (d >= kTwo127) return kI128Max;
  if (d <= -kTwo127) return kI128Min;
  return static_cast<I128>(d);
}

double float_view(const StaticValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 in magnitude may be rounded here, as a double has 53 bits of precision.
  if (const I128* i = std::get_if<I128>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

bool truth(const StaticValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const I128* i = std::get_if<I128>(&value)) return *i != 0;
  // NaN differs from 0.0 and so counts as true, while negative zero counts as false.
  return std::get<double>(value) != 0.0;
}

Result<StaticValue> static_value(const Ctx& ctx, const ObjectRef& expr,
                                 const StaticValues& values) {
  // The kept results last for this one call, because they depend on `values` and would be wrong
  // under another set.
  Evaluation evaluation{values, {}};
  return value_of(ctx, expr, evaluation);
}

Result<I128> static_launch_int(const Ctx& ctx, const ObjectRef& expr, const StaticValues& values) {
  Result<StaticValue> value = static_value(ctx, expr, values);
  if (!value.ok()) return std::move(value).failure();
  // Only the integer alternative is accepted: a bool true is not read as 1, nor a double 4.0 as 4.
  if (const I128* integer = std::get_if<I128>(&value.value())) return *integer;
  Result<std::string> text = repr_text(expr);
  if (!text.ok()) return std::move(text).failure();
  return Failure::unsupported("TalVex launch extent is not an integer: " + text.value());
}

Result<StaticValue> cast_static_scalar(const Ctx& ctx, const StaticValue& value,
                                       std::string_view dtype) {
  if (dtype == "float32" || dtype == "float64") return StaticValue(float_view(value));
  // Handled before the integer dtypes because it tests for nonzero instead of keeping low bits: 2
  // becomes true, though its lowest bit is 0.
  if (dtype == "bool") return StaticValue(truth(value));
  std::optional<schema::IntegerBits> integer = ctx.schema.integer_dtype_bits(dtype);
  if (!integer) {
    return Failure::unsupported("TalVex static scalar Cast is not implemented for " +
                                std::string(dtype));
  }
  I128 v = integer_view(value);
  // At 128 bits or more the value needs no wrapping, and shifting a 128-bit one by that many
  // places would be undefined.
  if (integer->bits <= 0 || integer->bits >= 128) return StaticValue(v);
  // For 8 bits the modulus is 256 and the mask 255. 200 has its top bit set, so a signed dtype
  // gives 200 - 256 = -56 and an unsigned one keeps 200; -1 becomes 255 when unsigned.
  const U128 modulus = U128{1} << integer->bits;
  U128 wrapped = static_cast<U128>(v) & (modulus - 1);
  if (integer->is_signed && (wrapped >> (integer->bits - 1)) != 0) {
    return StaticValue(static_cast<I128>(wrapped - modulus));  // two's complement
  }
  return StaticValue(static_cast<I128>(wrapped));
}

// The kind is matched by its exact name, and a failure of the operation itself, such as a zero
// divisor, is returned as it is.
Result<I128> evaluate_integer_binary(std::string_view kind, I128 a, I128 b) {
  const IntegerOp* op = find_row(kIntegerOps, kind);
  if (op == nullptr) {
    return Failure::unsupported("integer expression operation " + std::string(kind) +
                                " is not registered");
  }
  return op->apply(a, b);
}

Result<I128> floor_div(I128 a, I128 b) {
  if (b == 0) return division_by_zero();
  if (a == kI128Min && b == -1) return overflow();
  I128 q = a / b;
  // Division rounds toward zero, so the quotient is one too high when there is a remainder and the
  // signs differ: -7 by 2 gives -3 and is lowered to -4, while -7 by -2 stays at 3.
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

Result<I128> floor_mod(I128 a, I128 b) {
  if (b == 0) return division_by_zero();
  if (b == -1) return I128{0};
  I128 r = a % b;
  // Moves the remainder to the divisor's sign: -7 by 2 gives -1 and then 1, and 7 by -2 gives 1
  // and then -1. This agrees with floor_div, as 2 * -4 + 1 = -7.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

std::optional<std::pair<tvm::ir::PrimExpr, tvm::ir::PrimExpr>> topology_operands(
    const ObjectRef& expr) {
  if (!expr) return std::nullopt;
  for (Kind k : kOperandKinds) {
    // The type index must match exactly before the node is reinterpreted; any other node yields
    // nothing and is left to the caller.
    if (expr.type_index() != tvm::ir::type_index(k)) continue;
    // Every two-operand kind shares the BinaryOpObj payload.
    const auto& binary = *reinterpret_cast<const tvm::prim::BinaryOpObj*>(expr.get());
    return std::make_pair(binary.lhs, binary.rhs);
  }
  return std::nullopt;
}

}  // namespace frontend::analyze
