/*
 * Turns a scalar element type and a lanes expression into a vector type plus a canonical lanes
 * expression, and converts ramp strides to a target data type. A literal lane count takes the
 * fixed path; everything else goes to the scalable path, which accepts only a product of vscale
 * and a literal. Scalable types carry the negated factor in the same signed lanes field that holds
 * a fixed count. Stride conversion folds literals into new literals, and wraps other expressions
 * in a cast. Bad lane counts and unrepresentable literals are refused by throwing.
 */
#include "tvm/prim/vector_semantic.h"

#include <cmath>
#include <optional>
#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "tvm/ir/call.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"

namespace tvm::prim::semantic {
namespace {

using tvm_ffi::DataType;
using tvm_ffi::Error;

constexpr int64_t kMinLanes = 2;
// Both powers are exact as doubles, whereas INT64_MAX and UINT64_MAX are not, so range checks use
// these as exclusive upper bounds.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

[[noreturn]] void throw_opaque_element() {
  throw Error("TypeError", "PrimType cannot represent an opaque pointer; use a pointer type");
}

// Compares the exact type index, so an object of a derived type does not match. The static_casts
// in this file rely on a successful check made first.
bool has_index(const tvm_ffi::ObjectRef& ref, int32_t index) { return ref.type_index() == index; }

// The factor f of vscale() * f or f * vscale(), the first order that matches
// deciding; nullopt when `lanes` is neither.
std::optional<int64_t> vscale_factor(const ir::Expr& lanes, const ir::Op& vscale) {
  if (!has_index(lanes, MulObj::type_index())) return std::nullopt;
  const auto* product = static_cast<const MulObj*>(static_cast<const ir::ExprObj*>(lanes.get()));
  // Each row is a (literal, call) reading of the two operands. For vscale() * 4 the first row
  // fails because its lhs is a call, and the second yields 4.
  const ir::PrimExpr* orders[2][2] = {{&product->lhs, &product->rhs},
                                      {&product->rhs, &product->lhs}};
  for (const auto& [literal, call] : orders) {
    if (has_index(*literal, ir::IntImmObj::type_index()) &&
        has_index(*call, ir::CallObj::type_index()) &&
        static_cast<const ir::CallObj*>(call->get())->op.same_as(vscale)) {
      return static_cast<const ir::IntImmObj*>(literal->get())->value_i64();
    }
  }
  return std::nullopt;
}

std::pair<ir::PrimType, ir::PrimExpr> fixed_vector(DataType element, int64_t lanes) {
  if (lanes < kMinLanes) throw Error("ValueError", "Vector lane count must be greater than one");
  // Must precede the narrowing to int16_t below: 32768 would wrap to -32768, and a negative lanes
  // field denotes a scalable vector.
  if (lanes > kMaxFixedLanes) throw_lane_count_too_large(lanes);
  if (element.code() == kDLOpaqueHandle) throw_opaque_element();
  ir::PrimType ty = ir::PrimType::from_dtype(
      DataType(element.code(), element.bits(), static_cast<int16_t>(lanes)));
  return {std::move(ty), ir::PrimExpr::unchecked(ir::IntImm::new_("int32", lanes))};
}

std::pair<ir::PrimType, ir::PrimExpr> scalable_vector(DataType element, const ir::Expr& lanes) {
  ir::Op vscale = ir::Op::get("prim.vscale");
  // The operator is compared here before it is moved into the new call further down; the two steps
  // cannot be swapped.
  std::optional<int64_t> factor = vscale_factor(lanes, vscale);
  if (!factor || *factor < kMinLanes || *factor > kMaxFixedLanes) {
    throw Error("ValueError", "Scalable lanes must be vscale() times a factor in 2..32768");
  }
  if (element.code() == kDLOpaqueHandle) throw_opaque_element();
  // The sign marks the type as scalable: vscale() * 4 gives lanes -4.
  ir::PrimType ty = ir::PrimType::from_dtype(
      DataType(element.code(), element.bits(), static_cast<int16_t>(-*factor)));
  ir::Call call = ir::Call::with_metadata(ir::PrimType::from_dtype(DataType(kDLInt, 32)),
                                          std::move(vscale), {}, {}, {}, std::nullopt);
  // The product is rebuilt rather than reused, so 4 * vscale() and vscale() * 4 both come out with
  // the call on the left and an int32 literal.
  Mul product = Mul::with_span(std::move(call), ir::IntImm::new_("int32", *factor), std::nullopt);
  return {std::move(ty), ir::PrimExpr::unchecked(std::move(product))};
}

// A literal stride's value, as the literal holds it.
struct StrideValue {
  bool is_integer;
  int64_t integer;
  double floating;
};

// Requires an IntImm or a FloatImm: whatever is not an IntImm is read as a FloatImm without a
// further check. Only the member that is_integer selects is meaningful.
StrideValue stride_value(const ir::Expr& stride) {
  if (has_index(stride, ir::IntImmObj::type_index())) {
    return {true, static_cast<const ir::IntImmObj*>(stride.get())->value_i64(), 0};
  }
  return {false, 0, static_cast<const ir::FloatImmObj*>(stride.get())->value};
}

ir::PrimExpr integer_stride(DataType dtype, int64_t value, const ir::OptionalRef<ir::Span>& span) {
  ir::validate_integer_literal(dtype, value);
  return ir::PrimExpr::unchecked(
      ir::make_node<ir::IntImm>(span, ir::PrimType::from_dtype(dtype), tvm_ffi::Any(value)));
}

// Truncation toward zero; nullopt outside [-2^63, 2^63) and for NaN.
std::optional<int64_t> truncated_i64(double value) {
  double truncated = std::trunc(value);
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected too.
  // The check must come before the conversion, since converting an out-of-range double to int64_t
  // is undefined.
  if (!(truncated >= -kTwoTo63 && truncated < kTwoTo63)) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

}  // namespace

void throw_lane_count_too_large(int64_t count) {
  throw Error("ValueError", "Vector lane count " + std::to_string(count) +
                                " exceeds the maximum of " + std::to_string(kMaxFixedLanes));
}

std::pair<ir::PrimType, ir::PrimExpr> vector_type_and_lanes(DataType element, ir::Expr lanes) {
  if (has_index(lanes, ir::IntImmObj::type_index())) {
    return fixed_vector(element, static_cast<const ir::IntImmObj*>(lanes.get())->value_i64());
  }
  // Any expression that is not an integer literal lands here, and one that is not a vscale product
  // is refused there with a ValueError.
  return scalable_vector(element, lanes);
}

ir::PrimExpr cast_ramp_stride(ir::PrimType target, ir::Expr stride) {
  if (!has_index(stride, ir::IntImmObj::type_index()) &&
      !has_index(stride, ir::FloatImmObj::type_index())) {
    return ir::PrimExpr::unchecked(Cast::with_span(std::move(target), std::move(stride), std::nullopt));
  }
  StrideValue value = stride_value(stride);
  // A reference into the stride's node, so stride must not be moved from on the literal path.
  const ir::OptionalRef<ir::Span>& span = stride->span;
  DataType dtype = target->dtype;
  // Floating literals lose their fraction here: 2.7 becomes 2 and -2.7 becomes -2.
  if (dtype.code() == kDLInt || dtype.code() == kDLBool) {
    std::optional<int64_t> integer =
        value.is_integer ? std::optional<int64_t>(value.integer) : truncated_i64(value.floating);
    if (!integer) throw Error("ValueError", "Stride literal is outside int64 range");
    return integer_stride(dtype, *integer, span);
  }
  if (dtype.code() == kDLUInt) {
    // The sign is tested before truncation, so -0.5 is refused here although it would truncate to
    // 0 for a signed target.
    bool in_range = value.is_integer ? value.integer >= 0
                                     : value.floating >= 0 && value.floating < kTwoTo64;
    if (!in_range) throw Error("ValueError", "Stride literal is outside uint64 range");
    if (value.is_integer) return integer_stride(dtype, value.integer, span);
    if (std::optional<int64_t> integer = truncated_i64(value.floating)) {
      return integer_stride(dtype, *integer, span);
    }
    // 2^63 and beyond: only the host holds such a literal.
    static tvm_ffi::GlobalFunction cast("prim._cast");
    return ir::call_host<ir::PrimExpr>(cast, target, stride, span.ref());
  }
  if (dtype.code() > 128) throw Error("TypeError", "Cannot cast a stride literal to a custom dtype");
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  double floating = value.is_integer ? static_cast<double>(value.integer) : value.floating;
  return ir::PrimExpr::unchecked(ir::FloatImm::from_dtype_with_span(dtype, span, floating));
}

}  // namespace tvm::prim::semantic
