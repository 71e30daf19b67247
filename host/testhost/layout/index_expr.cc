/*
 * Computes integer indices that may be known numbers or expression nodes, folding the known ones
 * with overflow checks and building nodes for the rest. Operands enter through CoerceIndex, which
 * brings them to the data type of the IndexArith, and pass between operations as Index values.
 * Make turns a result back into a node, so a literal that folds away on the route costs no node.
 * The node makers and field readers are set up on first use and then shared by every IndexArith.
 */
#include "layout/index_expr.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kind_field.h"
#include "node_maker.h"
#include "talvex_testhost/build.h"

namespace testhost::layout {
namespace {

using ffi_host::Error;

[[noreturn]] void Overflow() { throw Error("OverflowError", "layout index arithmetic overflows int64"); }

int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) Overflow();
  return r;
}

int64_t CheckedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) Overflow();
  return r;
}

int64_t CheckedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) Overflow();
  return r;
}

int64_t FloorDivide(int64_t a, int64_t b) {
  // This is the one quotient int64 cannot hold, so it is tested before the division. Callers rule
  // out b == 0.
  if (b == -1 && a == INT64_MIN) Overflow();
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // lowered by one: -7 / 2 gives -3, then -4.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t FloorRemainder(int64_t a, int64_t b) {
  // INT64_MIN % -1 is undefined in C++, while the remainder by -1 is 0 for every a.
  if (b == -1) return 0;
  int64_t r = a % b;
  // Gives the remainder the sign of b, to match FloorDivide: for -7 and 2, r is -1 and becomes 1,
  // and -4 * 2 + 1 is -7.
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// The kinds index arithmetic builds, each made without a lookup by name.
const NodeMaker& LiteralMaker() {
  static const NodeMaker* maker = new NodeMaker("ir.IntImm", {"ty", "value"});  // lives for the process
  return *maker;
}

const NodeMaker& CastMaker() {
  static const NodeMaker* maker = new NodeMaker("prim.Cast", {"ty", "value"});  // lives for the process
  return *maker;
}

// Node accepts only these keys, so a new operator needs its kind added here.
constexpr std::string_view kBinaryKinds[] = {"prim.Add",        "prim.Sub",        "prim.Mul",
                                             "prim.FloorDiv",   "prim.FloorMod",   "prim.RShift",
                                             "prim.LShift",     "prim.BitwiseAnd", "prim.BitwiseXor"};

const NodeMaker& BinaryMaker(std::string_view key) {
  static const auto* makers = [] {
    auto* rows = new std::vector<std::pair<std::string_view, NodeMaker>>();  // lives for the process
    for (std::string_view kind : kBinaryKinds) rows->emplace_back(kind, NodeMaker(kind, {"ty", "lhs", "rhs"}));
    return rows;
  }();
  for (const auto& [kind, maker] : *makers) {
    if (kind == key) return maker;
  }
  throw Error("InternalError", "layout index arithmetic builds no `" + std::string(key) + "`");
}

}  // namespace

std::optional<int64_t> LiteralValue(const Any& expr) {
  // Looked up on the first call, so the kind must be registered by then.
  static const KindField value("ir.IntImm", "value");
  if (!expr.is_object() || expr.type_index() != value.kind()) return std::nullopt;
  return value.ReadOwn(expr).as_int();
}

DLDataType PrimDType(const Any& expr, std::string_view what) {
  static const KindField expr_type("ir.Expr", "ty");
  static const KindField prim_dtype("ir.PrimType", "dtype");
  if (!expr.is_instance(expr_type.kind())) {
    throw Error("TypeError", std::string(what) + " must be an expression, not `" +
                                 ffi_host::TypeName(expr.raw()) + "`");
  }
  Any ty = expr_type.ReadOwn(expr);
  if (!ty.is_object() || ty.type_index() != prim_dtype.kind()) {
    throw Error("TypeError", std::string(what) + " must have a primitive type");
  }
  return prim_dtype.ReadOwn(ty).as_dtype();
}

Index Index::Of(Any expr) {
  Index out;
  // Read before the move below, which may leave expr empty.
  out.value_ = LiteralValue(expr);
  out.node_ = std::move(expr);
  return out;
}

IndexArith::IndexArith(DLDataType dtype)
    : dtype_(dtype), type_(build::Node("ir.PrimType", {{"dtype", Any::DType(dtype)}})) {}

Any IndexArith::Literal(int64_t value) const { return LiteralMaker().Make({type_, Any::Int(value)}); }

Any IndexArith::Make(const Index& value) const {
  if (!value.node_.is_none()) return value.node_;
  // Without a node the value must be set; a default-constructed Index has neither and has to be
  // assigned before it gets here.
  return Literal(*value.value_);
}

Index IndexArith::CoerceIndex(const Any& expr, std::string_view what) const {
  DLDataType t = PrimDType(expr, what);
  if ((t.code != kDLInt && t.code != kDLUInt) || t.lanes != 1) {
    throw Error("TypeError", std::string(what) + " must be a scalar integer expression");
  }
  // An operand already in this type keeps its node, so identity survives.
  if (t.code == dtype_.code && t.bits == dtype_.bits) return Index::Of(expr);
  // A literal carries over by value alone: an int32 literal 8 becomes an int64 8 with no cast
  // around it.
  if (std::optional<int64_t> value = LiteralValue(expr)) return Index::Literal(*value);
  return Index::Of(CastMaker().Make({type_, expr}));
}

Index IndexArith::Node(std::string_view key, const Index& a, const Index& b) const {
  return Index::Of(BinaryMaker(key).Make({type_, Make(a), Make(b)}));
}

Index IndexArith::Add(const Index& a, const Index& b) const {
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  if (x && y) return Index::Literal(CheckedAdd(*x, *y));
  // An empty optional never equals a number, so a symbolic operand fails these tests and falls
  // through to the node.
  if (x == 0) return b;
  if (y == 0) return a;
  return Node("prim.Add", a, b);
}

Index IndexArith::Sub(const Index& a, const Index& b) const {
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  if (x && y) return Index::Literal(CheckedSub(*x, *y));
  if (y == 0) return a;
  // A zero on the left is not folded: 0 - b stays a node.
  return Node("prim.Sub", a, b);
}

Index IndexArith::Mul(const Index& a, const Index& b) const {
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  if (x && y) return Index::Literal(CheckedMul(*x, *y));
  // The symbolic operand is dropped from the result altogether.
  if (x == 0 || y == 0) return Index::Literal(0);
  if (x == 1) return b;
  if (y == 1) return a;
  return Node("prim.Mul", a, b);
}

void IndexArith::CheckFloorDiv(const Index& a, const Index& b) const {
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  if (y == 0) throw Error("ZeroDivisionError", "layout index division by zero");
  // The quotient is discarded; the call is made for the overflow error of INT64_MIN by -1.
  if (x && y) FloorDivide(*x, *y);
}

Index IndexArith::FloorDiv(const Index& a, const Index& b) const {
  // Comes before the folds so that 0 divided by a literal 0 raises instead of folding to 0.
  CheckFloorDiv(a, b);
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  if (x && y) return Index::Literal(FloorDivide(*x, *y));
  if (y == 1) return a;
  if (x == 0) return Index::Literal(0);
  return Node("prim.FloorDiv", a, b);
}

Index IndexArith::FloorMod(const Index& a, const Index& b) const {
  const std::optional<int64_t>&x = a.literal(), &y = b.literal();
  // Tests for zero itself instead of calling CheckFloorDiv, which would also refuse INT64_MIN by
  // -1; the remainder there is simply 0.
  if (y == 0) throw Error("ZeroDivisionError", "layout index division by zero");
  if (x && y) return Index::Literal(FloorRemainder(*x, *y));
  if (y == 1 || x == 0) return Index::Literal(0);
  return Node("prim.FloorMod", a, b);
}

}  // namespace testhost::layout
