// The check that an integer expression evaluated outside the warp code (on
// the host side) uses only what host rendering can write: integer literals,
// available scalar variables, casts and the nine integer operations.
#ifndef TALVEX_FRONTEND_EMIT_CORE_INTEGER_VALIDATION_H_
#define TALVEX_FRONTEND_EMIT_CORE_INTEGER_VALIDATION_H_

#include <functional>
#include <optional>
#include <string_view>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"

namespace frontend::emit {

// None when every node of `expr` has an integer dtype and is a literal, a
// variable `is_available` accepts (by identity), a cast or one of "Add",
// "Sub", "Mul", "Div", "Mod", "Min", "Max", "FloorDiv", "FloorMod";
// otherwise the Unsupported failure naming the innermost offending node.
std::optional<analyze::Failure> validate_integer_expression(
    const tvm_ffi::ObjectRef& expr,
    const std::function<bool(const tvm_ffi::ObjectRef&)>& is_available, std::string_view label);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_INTEGER_VALIDATION_H_
