// Reading the host values a tile call carries (arguments and config
// values): a value reduced to an `AnyValue`, and static booleans, integers,
// floats and strings, each with one acceptance rule. Every refusal is
// Unsupported "TilePrimitiveCall(<label>): <reason>"; host errors pass on.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_VALUES_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_VALUES_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ffi/any.h"
#include "ffi/object.h"
#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/analysis/analyzer.h"

namespace frontend::analyze::tile_forms::parse {

struct AnyValue {
  // None, Bool, Int, Float, String, Object.
  std::variant<std::monostate, bool, int64_t, double, std::string, tvm_ffi::ObjectRef> value;

  bool is_none() const { return value.index() == 0; }
  const tvm_ffi::ObjectRef* object() const { return std::get_if<tvm_ffi::ObjectRef>(&value); }
  // "NoneType", "bool", "int", "float", "str", or the node kind of an
  // object ("Object" when the front end has no name for it).
  std::string type_name() const;
  // "None", "true"/"false", decimal, the shortest float text, the text, or
  // the host's printed object.
  Result<std::string> plain_text() const;
};

// A host value reduced; an opaque pointer, data type, device and the like
// are the host's conversion TypeError to "ffi.Object".
Result<AnyValue> any_value(tvm_ffi::AnyView value);

// The shortest text that reads back to `value`, always with a fractional
// part in fixed form; exponent form below 1e-4 and from 1e16 on.
std::string float_text(double value);

// Int, Bool (1/0), or an expression that simplifies to a 64-bit literal.
Result<int64_t> static_int_any(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView value,
                               std::string_view label);
inline Result<int64_t> static_int_expr(const tvm::analysis::Analyzer& analyzer,
                                       const tvm_ffi::ObjectRef& expr, std::string_view label) {
  return static_int_any(analyzer, tvm_ffi::AnyView(expr), label);
}
// Bool, or an "ir.IntImm" (not a plain Int).
Result<bool> literal_bool(tvm_ffi::AnyView value, std::string_view label);
// Int, or an "ir.IntImm"; never simplified.
Result<int64_t> literal_int(tvm_ffi::AnyView value, std::string_view label);
// Float, Int, or an expression that a fresh analyzer simplifies to a
// literal.
Result<double> literal_float(tvm_ffi::AnyView value, std::string_view label);
// String, or an "ir.StringImm".
Result<std::string> literal_string(tvm_ffi::AnyView value, std::string_view label);

// Ascending byte order, each text once.
std::vector<std::string> sorted_strings(std::vector<std::string> texts);

// Unsupported "TilePrimitiveCall(<label>): <reason>".
Failure tile_refusal(std::string_view label, std::string_view reason);
// Spends the call's budget on a tile call's work element by element: the
// product of `extents` (a negative one counts as none) in units of `work`
// for `what`; the call's refusal once the budget is spent.
std::optional<Failure> spend_tile_work(CallBudget& budget, std::string_view label, std::string_view what,
                                       limits::Work work, std::initializer_list<int64_t> extents);

}  // namespace frontend::analyze::tile_forms::parse

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_VALUES_H_
