// Conversions between float formats written as unsigned-integer IR: the
// generated code needs only shifts, masks, additions, comparisons, lane-wise
// choices and bit reinterpretation, never a float conversion of the target.
#ifndef TALVEX_PASSES_LEGALIZE_DTYPE_CONVERTER_H_
#define TALVEX_PASSES_LEGALIZE_DTYPE_CONVERTER_H_

#include "tvm/ir/typed.h"

namespace passes::legalize {

struct DTypeConverter {
  // `value` converted to `target`, lane by lane: rounded to nearest, ties to
  // even; zeros and subnormals exact; a value above the target's range, or
  // an infinity, becomes the infinity of its sign where the target has one
  // and the largest finite value of its sign where it has none; a NaN
  // becomes the target's quiet NaN, keeping its sign where the target's NaN
  // has one (formats with a single NaN: 0x80 or 0xFF). float8_e8m0fnu as a
  // target holds only positive powers of two: zeros and values below 2^-127
  // give 0x00, a tie between two powers rounds up, a negative value or a NaN
  // gives its NaN 0xFF, and +Inf its largest value 0xFE.
  //
  // TypeError "dtype conversion requires matching lane counts", and
  // "unsupported floating-point dtype " + the text of a type that is no
  // float16/32/64, bfloat16 or float8 format (the source is checked first).
  static tvm::ir::PrimExpr convert(const tvm::ir::PrimExpr& value, const tvm::ir::PrimType& target);
};

// Whether `convert` knows `dtype`'s format (code and bits; lanes do not
// count).
bool has_float_format(tvm_ffi::DataType dtype) noexcept;
// The TypeError "unsupported floating-point dtype " + `dtype`'s text.
[[noreturn]] void unsupported_float_type(tvm_ffi::DataType dtype);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_DTYPE_CONVERTER_H_
