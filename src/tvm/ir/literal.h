// Integer, float and string literals, with the value rules of each data type.
#ifndef TALVEX_TVM_IR_LITERAL_H_
#define TALVEX_TVM_IR_LITERAL_H_

#include <cstdint>
#include <string_view>

#include "ffi/any.h"
#include "ffi/dtype.h"
#include "ffi/string.h"
#include "tvm/ir/expr.h"

namespace tvm::ir {

// ValueError unless `value` is a valid literal of `dtype` (a scalar int, uint
// or bool type whose range holds it).
void validate_integer_literal(tvm_ffi::DataType dtype, int64_t value);
// ValueError when a finite `value` lies outside the finite range of `dtype`.
void validate_float_literal_range(tvm_ffi::DataType dtype, double value);

struct IntImmObj : ExprObj {
  TALVEX_IR_PAYLOAD(IntImm)
  // The library stores the integer kind; the host may store a big integer.
  tvm_ffi::Any value;

  // The value as a signed 64-bit integer (a boolean as 0 or 1). A big
  // integer beyond 64 bits is the ValueError "IntImm value exceeds the
  // supported signed 64-bit domain"; an object value on a runtime that
  // cannot read big integers is a RuntimeError.
  int64_t value_i64() const;
};
TALVEX_IR_ASSERT_SIZE(IntImmObj, 56);
TALVEX_IR_ASSERT_FIELD(IntImmObj, value, 40);

class IntImm : public Expr {
  TALVEX_IR_HANDLE(IntImm, Expr)
  static IntImm new_(std::string_view dtype, int64_t value);
  static IntImm from_dtype(tvm_ffi::DataType dtype, int64_t value);
};

struct FloatImmObj : ExprObj {
  TALVEX_IR_PAYLOAD(FloatImm)
  double value;
};
TALVEX_IR_ASSERT_SIZE(FloatImmObj, 48);
TALVEX_IR_ASSERT_FIELD(FloatImmObj, value, 40);

class FloatImm : public Expr {
  TALVEX_IR_HANDLE(FloatImm, Expr)
  static FloatImm new_(std::string_view dtype, double value);
  static FloatImm from_dtype_with_span(tvm_ffi::DataType dtype, const OptionalRef<Span>& span,
                                       double value);
};

struct StringImmObj : ExprObj {
  TALVEX_IR_PAYLOAD(StringImm)
  tvm_ffi::String value;
};
TALVEX_IR_ASSERT_SIZE(StringImmObj, 56);
TALVEX_IR_ASSERT_FIELD(StringImmObj, value, 40);

class StringImm : public Expr {
  TALVEX_IR_HANDLE(StringImm, Expr)
  // Each literal gets its own "ir.StringType".
  static StringImm new_(std::string_view value);
  static StringImm with_span(std::string_view value, const OptionalRef<Span>& span);
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_LITERAL_H_
