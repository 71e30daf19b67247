#include "tvm/prim/binary.h"

#include "ffi/error.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/semantic.h"

namespace tvm::prim {
namespace detail {
namespace {

enum class ResultType : uint8_t {
  kLeftOperand,  // the left operand's own type object
  kBoolean,      // a new type: boolean code, 8 bits, the operands' lanes
};

struct BinaryRule {
  ir::Kind kind;
  ResultType result;
  // The TypeError when the operands' type code is not boolean; nullptr when
  // any type code is accepted.
  const char* non_boolean_error;
};

constexpr BinaryRule kBinaryRules[] = {
    {ir::Kind::Add, ResultType::kLeftOperand, nullptr},
    {ir::Kind::Sub, ResultType::kLeftOperand, nullptr},
    {ir::Kind::Mul, ResultType::kLeftOperand, nullptr},
    {ir::Kind::Div, ResultType::kLeftOperand, nullptr},
    {ir::Kind::FloorDiv, ResultType::kLeftOperand, nullptr},
    {ir::Kind::FloorMod, ResultType::kLeftOperand, nullptr},
    {ir::Kind::Min, ResultType::kLeftOperand, nullptr},
    {ir::Kind::Max, ResultType::kLeftOperand, nullptr},
    {ir::Kind::EQ, ResultType::kBoolean, nullptr},
    {ir::Kind::NE, ResultType::kBoolean, nullptr},
    {ir::Kind::LT, ResultType::kBoolean, nullptr},
    {ir::Kind::LE, ResultType::kBoolean, nullptr},
    {ir::Kind::GT, ResultType::kBoolean, nullptr},
    {ir::Kind::GE, ResultType::kBoolean, nullptr},
    {ir::Kind::And, ResultType::kBoolean, "logical conjunction operands must have bool type"},
};

const BinaryRule& rule_of(ir::Kind kind) {
  for (const BinaryRule& rule : kBinaryRules) {
    if (rule.kind == kind) return rule;
  }
  throw tvm_ffi::Error("InternalError", "no operator rule for " + std::string(ir::kind_key(kind)));
}

}  // namespace

BinaryFields checked_binary_fields(ir::Kind kind, ir::Expr lhs, ir::Expr rhs,
                                   const ir::OptionalRef<ir::Span>& span) {
  const BinaryRule& rule = rule_of(kind);
  ir::PrimType common = semantic::matching_binary_type(lhs, rhs);
  tvm_ffi::DataType dtype = common->dtype;
  if (rule.non_boolean_error != nullptr && dtype.code() != kDLBool) {
    throw tvm_ffi::Error("TypeError", rule.non_boolean_error);
  }
  ir::Type ty = rule.result == ResultType::kBoolean
                    ? ir::Type(ir::PrimType::from_dtype(tvm_ffi::DataType(kDLBool, 8, dtype.lanes())))
                    : ir::Type(std::move(common));
  ir::PrimExpr left = ir::narrow<ir::PrimExpr>(lhs);
  ir::PrimExpr right = ir::narrow<ir::PrimExpr>(rhs);
  return BinaryFields{span, std::move(ty), std::move(left), std::move(right)};
}

}  // namespace detail

TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Add)
TALVEX_PRIM_DEFINE_BINARY_FROM_COMPLETE_FIELDS(Add)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Sub)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Mul)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Div)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(FloorDiv)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(FloorMod)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Min)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(Max)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(EQ)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(NE)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(LT)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(LE)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(GT)
TALVEX_PRIM_DEFINE_BINARY_WITH_SPAN(GE)

}  // namespace tvm::prim
