// JSON text over FFI values, for the runtime's own users of JSON.
#ifndef TVM_FFI_RT_JSON_H_
#define TVM_FFI_RT_JSON_H_

#include <string>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace ffirt {

// Parses JSON text (plus NaN, Infinity and -Infinity) into None, Bool, Int,
// Float, String, Array and Map values. Throws a ValueError on bad text.
ffi_host::Any JsonParse(std::string_view text);

// JSON text of a value made of None, Bool, Int, Float, String, Array, List
// and Map (string keys). `indent` 0 gives the compact form. Throws a
// ValueError for any other kind of value.
std::string JsonStringify(const ffi_host::Any& value, int indent);

// Appends the compact JSON text of `value` (as JsonStringify with indent 0)
// to `out`, `value` standing `depth` levels deep in the enclosing document.
void JsonAppend(std::string& out, const TVMFFIAny& value, int depth);
// Appends `s` as a JSON string literal.
void JsonAppendString(std::string& out, std::string_view s);

}  // namespace ffirt

#endif  // TVM_FFI_RT_JSON_H_
