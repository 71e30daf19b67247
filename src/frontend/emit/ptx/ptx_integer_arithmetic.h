// The PTX integer arithmetic beyond the generic arithmetic table: div, rem,
// sad, neg, mul24, mad24, mul.wide, mad.wide, dp4a and dp2a, each one
// engine call through the generic register-call writer.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_INTEGER_ARITHMETIC_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_INTEGER_ARITHMETIC_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_integer_arithmetic {

// An integer PTX type ("s32", "u16", ...) as the emitters name it.
struct TypeInfo {
  std::string dtype;      // "int32", "uint16"
  std::string rust_type;  // "i32", "u16"
  std::string marker;     // "I32", "U16"
  int64_t width = 0;
};

// The facts of `name` when it is one of `allowed`; Unsupported otherwise.
Result<TypeInfo> type_info(std::string_view name, std::span<const std::string_view> allowed);
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::ptx_integer_arithmetic

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_INTEGER_ARITHMETIC_H_
