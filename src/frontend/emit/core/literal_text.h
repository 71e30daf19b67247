// Integer and float literals of a kernel as generated Rust literals.
#ifndef TALVEX_FRONTEND_EMIT_CORE_LITERAL_TEXT_H_
#define TALVEX_FRONTEND_EMIT_CORE_LITERAL_TEXT_H_

#include <string>

#include "frontend/analyze/base/failure.h"
#include "frontend/emit/core/value.h"
#include "frontend/schema.h"
#include "tvm/ir/literal.h"

namespace frontend::emit {

// The shortest text that reads back as `value`: positional with at least
// one fraction digit for zero and magnitudes in [1e-4, 1e16) ("0.1",
// "-3.0"), else mantissa and exponent ("1e-7", "1.5e20"). Finite values
// only.
std::string shortest_float_text(double value);

// "5_i32", "4294967295_u32", "true": lane-uniform. Host ValueErrors for a
// value beyond 64 bits, or beyond signed 64 bits for a signed dtype;
// Unsupported for a value outside its dtype's range or a dtype without an
// integer type.
analyze::Result<RustValue> int_literal(const schema::Schema& schema, const tvm::ir::IntImm& literal);

// "0.5_f32", "f64::NAN", and the storage-only dtypes rounded through
// their bit encodings; a value that rounds beyond the largest f32 is the
// f32 infinity of its sign. Unsupported for any other dtype.
analyze::Result<RustValue> float_literal(const tvm::ir::FloatImm& literal);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_LITERAL_TEXT_H_
