// Floor division and floor remainder lowered to what a target computes
// directly: shifts and masks for powers of two, truncating division where
// the analyzer proves it gives the same value, and sign corrections
// otherwise. Each form is the first row of its ladder whose condition
// holds; a maximum or an equality with zero built on a floor operation
// takes the truncating one when that cannot change its value.
//
//   FloorDiv  shr by log2 of a power of two; tdiv for a non-negative
//             divisor and dividend (or quotient); tdiv after shifting the
//             dividend into the non-negative range by a multiple of a
//             literal divisor; tdiv plus the remainder's sign; a select on
//             the remainder's sign; "vura.floor" of a float quotient; a let
//             form for a divisor of unknown sign
//   FloorMod  the same ladder for the remainder
//   Max       max(floordiv(x, y), c >= 0) with y >= 0 takes tdiv
//   EQ, NE    floormod(x, y) == 0 takes tmod
//
// Arithmetic is built by the host's operator functions, looked up at each
// use, so that the host folds and types it its own way.
#include <bit>
#include <limits>
#include <string_view>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::binary_op;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using Int128 = __int128;

PrimExpr add(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpAdd", a, b); }
PrimExpr sub(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpSub", a, b); }
PrimExpr mul(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpMul", a, b); }
PrimExpr div(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpDiv", a, b); }
PrimExpr tdiv(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpTruncDiv", a, b); }
PrimExpr tmod(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpTruncMod", a, b); }
PrimExpr shr(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim.right_shift", a, b); }
PrimExpr band(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim.bitwise_and", a, b); }
PrimExpr ge(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpGE", a, b); }
PrimExpr lt(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpLT", a, b); }
PrimExpr le(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpLE", a, b); }
PrimExpr both(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpAnd", a, b); }
PrimExpr either(const PrimExpr& a, const PrimExpr& b) { return binary_op("prim._OpOr", a, b); }

// The operands of a two-operand node.
const prim::BinaryOpObj& operands(const ir::Expr& node) {
  return *static_cast<const prim::BinaryOpObj*>(node.get());
}

// The node's operands rewritten through the injecter; it must stay primitive.
PrimExpr rebuilt(IntrinInjecter& injecter, ir::Expr node, uint32_t kind) {
  return tvm_ffi::convert<PrimExpr>(
      AnyView(defaults::mutate_expr_default(injecter, std::move(node), kind)));
}

// log2 of a literal divisor that is a power of two.
std::optional<int> power_of_two_shift(const PrimExpr& b) {
  std::optional<int64_t> v = int_value(b);
  if (!v || *v < 1 || !std::has_single_bit(static_cast<uint64_t>(*v))) return std::nullopt;
  return std::countr_zero(static_cast<uint64_t>(*v));
}

// The largest value of `dtype`'s element type, within 64 signed bits.
Int128 largest_value(tvm_ffi::DataType dtype) {
  const int bits = dtype.bits();
  if (dtype.code() == kDLUInt) return bits <= 62 ? (Int128{1} << bits) - 1 : Int128{INT64_MAX};
  if (bits == 0) return 0;
  return bits <= 63 ? (Int128{1} << (bits - 1)) - 1 : Int128{INT64_MAX};
}

bool is_scalar_int32_or_int64(tvm_ffi::DataType dtype) {
  return dtype.lanes() == 1 && dtype.code() == kDLInt && (dtype.bits() == 32 || dtype.bits() == 64);
}

// ((d >= 0) and (r >= 0)) or ((d < 0) and (r <= 0)): r has the sign a floor
// remainder by d has.
PrimExpr floor_remainder_has_correct_sign(const PrimExpr& d, const PrimExpr& r) {
  const PrimExpr zero = int_like(d, 0);
  PrimExpr d_nonneg = ge(d, zero);
  PrimExpr r_nonneg = ge(r, zero);
  PrimExpr nonneg = both(d_nonneg, r_nonneg);
  PrimExpr d_neg = lt(d, zero);
  PrimExpr r_nonpos = le(r, zero);
  PrimExpr neg = both(d_neg, r_nonpos);
  return either(nonneg, neg);
}

ir::Var fresh_var(std::string_view name, const PrimExpr& like) {
  return ir::Var::with_optional_type_and_span(name, ir::Type(like.ty()), std::nullopt);
}

PrimExpr let_in(const ir::Var& var, const PrimExpr& value, const PrimExpr& body) {
  return primitive(prim::Let::with_span(var, value, body, std::nullopt));
}

PrimExpr select(const PrimExpr& condition, const PrimExpr& t, const PrimExpr& f) {
  return primitive(prim::Select::with_span(condition, t, f, std::nullopt));
}

}  // namespace

PrimExpr int_like(const PrimExpr& like, int64_t value) {
  const ir::PrimType type = like.ty();
  const tvm_ffi::DataType dtype = type->dtype;
  auto literal = PrimExpr::unchecked(
      ir::IntImm::from_dtype(tvm_ffi::DataType(dtype.code(), dtype.bits(), 1), value));
  if (dtype.lanes() == 1) return literal;
  return tvm::transform::utils::cast_prim_expr(std::move(literal), type);
}

bool IntrinInjecter::can_prove_nonnegative(const PrimExpr& x) {
  if (std::optional<int64_t> literal = int_value(x)) return *literal >= 0;
  return analyzer_.const_int_bound(analyzer_.rewrite_simplify(x))->lower_bound >= 0;
}

std::optional<int64_t> IntrinInjecter::try_find_shift_coefficient(const PrimExpr& a, int64_t c) {
  if (c < 1) return std::nullopt;
  const tvm::analysis::ConstIntBound bound = analyzer_.const_int_bound(a);
  const Int128 lo = bound->lower_bound, hi = bound->upper_bound;
  if (lo >= 0) return std::nullopt;
  const Int128 largest = largest_value(a.dtype());
  if (largest + lo < c - 1) return std::nullopt;
  const Int128 k = ((c - 1) - lo) / c;
  if (k < 1 || k > largest / c || hi > largest - k * c) return std::nullopt;
  return static_cast<int64_t>(k);
}

// "vura.floor" of a / b, lowered by the target's rules.
PrimExpr IntrinInjecter::floor_call(const PrimExpr& a, const PrimExpr& b, uint32_t kind) {
  ir::Call call = ir::Call::with_metadata(a.ty(), floor_op_, {div(a, b)}, tvm_ffi::ObjectRef(), {},
                                          std::nullopt);
  return frame::mutate_to<PrimExpr>(*this, AnyView(call), kind);
}

ir::Expr IntrinInjecter::mutate_floor_divide(prim::FloorDiv node, uint32_t kind) {
  const OperandScope operand(*this, node);
  PrimExpr lowered = rebuilt(*this, node, kind);
  if (lowered.type_index() != prim::FloorDivObj::type_index()) return lowered;
  const PrimExpr& a = operands(lowered).lhs;
  const PrimExpr& b = operands(lowered).rhs;
  const tvm_ffi::DataType dtype = a.dtype();
  if (std::optional<int> shift = power_of_two_shift(b)) return shr(a, int_like(a, *shift));
  if (can_prove_nonnegative(b)) {
    if (can_prove_nonnegative(a) || can_prove_nonnegative(primitive(node))) return tdiv(a, b);
    if (std::optional<int64_t> v = int_value(b)) {
      if (std::optional<int64_t> k = try_find_shift_coefficient(a, *v)) {
        PrimExpr shift = int_like(a, *v * *k);
        PrimExpr shifted = add(a, shift);
        PrimExpr quotient = tdiv(shifted, b);
        PrimExpr back = int_like(a, *k);
        return sub(quotient, back);
      }
    }
    if (is_scalar_int32_or_int64(dtype)) {
      PrimExpr q = tdiv(a, b);
      PrimExpr m = tmod(a, b);
      PrimExpr sign = shr(m, int_like(a, dtype.bits() - 1));
      return add(q, sign);
    }
    PrimExpr q = tdiv(a, b);
    PrimExpr m = tmod(a, b);
    PrimExpr m_nonneg = ge(m, int_like(m, 0));
    PrimExpr q_minus_one = sub(q, int_like(a, 1));
    return select(m_nonneg, q, q_minus_one);
  }
  if (dtype.code() == kDLFloat) return floor_call(a, b, kind);
  ir::Var rmod = fresh_var("rmod", a);
  ir::Var rdiv = fresh_var("rdiv", a);
  PrimExpr correct = floor_remainder_has_correct_sign(b, primitive(rmod));
  PrimExpr rdiv_minus_one = sub(primitive(rdiv), int_like(a, 1));
  PrimExpr chosen = select(correct, primitive(rdiv), rdiv_minus_one);
  PrimExpr m = tmod(a, b);
  PrimExpr q = tdiv(a, b);
  return let_in(rmod, m, let_in(rdiv, q, chosen));
}

ir::Expr IntrinInjecter::mutate_floor_remainder(prim::FloorMod node, uint32_t kind) {
  const OperandScope operand(*this, node);
  PrimExpr lowered = rebuilt(*this, node, kind);
  if (lowered.type_index() != prim::FloorModObj::type_index()) return lowered;
  const PrimExpr& a = operands(lowered).lhs;
  const PrimExpr& b = operands(lowered).rhs;
  const tvm_ffi::DataType dtype = a.dtype();
  if (std::optional<int> shift = power_of_two_shift(b)) {
    return band(a, int_like(a, (int64_t{1} << *shift) - 1));
  }
  if (can_prove_nonnegative(b)) {
    if (can_prove_nonnegative(a)) return tmod(a, b);
    if (std::optional<int64_t> v = int_value(b)) {
      if (std::optional<int64_t> k = try_find_shift_coefficient(a, *v)) {
        return tmod(add(a, int_like(a, *v * *k)), b);
      }
    }
    PrimExpr m = tmod(a, b);
    if (is_scalar_int32_or_int64(dtype)) {
      return add(m, band(b, shr(m, int_like(a, dtype.bits() - 1))));
    }
    PrimExpr m_nonneg = ge(m, int_like(m, 0));
    return select(m_nonneg, m, add(m, b));
  }
  if (dtype.code() == kDLFloat) return sub(a, mul(floor_call(a, b, kind), b));
  ir::Var rmod = fresh_var("rmod", a);
  PrimExpr correct = floor_remainder_has_correct_sign(b, primitive(rmod));
  PrimExpr m = tmod(a, b);
  PrimExpr wrapped = add(primitive(rmod), b);
  PrimExpr chosen = select(correct, primitive(rmod), wrapped);
  return let_in(rmod, m, chosen);
}

ir::Expr IntrinInjecter::mutate_maximum(prim::Max node, uint32_t kind) {
  const OperandScope operand(*this, node);
  const prim::BinaryOpObj& ops = operands(node);
  if (ops.lhs.type_index() == prim::FloorDivObj::type_index()) {
    if (std::optional<int64_t> c = int_value(ops.rhs)) {
      const prim::BinaryOpObj& div_ops = operands(ops.lhs);
      if (can_prove_nonnegative(div_ops.rhs) && *c >= 0) {
        auto t = frame::mutate_to<PrimExpr>(*this, AnyView(tdiv(div_ops.lhs, div_ops.rhs)), kind);
        return binary_op("prim._OpMax", t, ops.rhs);
      }
    }
  }
  return rebuilt(*this, std::move(node), kind);
}

// floormod(x, y) == 0 (or != 0) as tmod(x, y) == 0: tmod is zero exactly
// when floormod is.
ir::Expr IntrinInjecter::remainder_compared_with_zero(ir::Expr node, std::string_view compare,
                                                      uint32_t kind) {
  const OperandScope operand(*this, node);
  const prim::BinaryOpObj& ops = operands(node);
  if (ops.lhs.type_index() == prim::FloorModObj::type_index() && int_value(ops.rhs) == 0) {
    const prim::BinaryOpObj& mod_ops = operands(ops.lhs);
    PrimExpr e = binary_op(compare, tmod(mod_ops.lhs, mod_ops.rhs), ops.rhs);
    return frame::mutate_to<PrimExpr>(*this, AnyView(e), kind);
  }
  return rebuilt(*this, std::move(node), kind);
}

ir::Expr IntrinInjecter::mutate_equal(prim::EQ node, uint32_t kind) {
  return remainder_compared_with_zero(std::move(node), "prim._OpEQ", kind);
}

ir::Expr IntrinInjecter::mutate_not_equal(prim::NE node, uint32_t kind) {
  return remainder_compared_with_zero(std::move(node), "prim._OpNE", kind);
}

}  // namespace passes::legalize
