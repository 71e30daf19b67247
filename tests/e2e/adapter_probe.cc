// Test-only exports made with the export adapter; built into a library of
// their own so that the product never ships a throwing export.
#include <stdexcept>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/export.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"

namespace probe {

tvm_ffi::String throw_std() { throw std::runtime_error("boom from C++"); }

void raise_error(tvm_ffi::Error error) { throw error; }

int64_t add(int64_t a, int64_t b) { return a + b; }

tvm_ffi::Any echo(tvm_ffi::Any value) { return value; }

tvm_ffi::Any call_back(tvm_ffi::Function f, tvm_ffi::Any value) { return f(value); }

int64_t count_names(tvm_ffi::TypedArray<tvm_ffi::String> names,
                    tvm_ffi::TypedMap<tvm_ffi::String, tvm_ffi::Any> flags, bool twice) {
  return (names.size() + flags.size()) * (twice ? 2 : 1);
}

// The readers of an integer literal's value: the IR model's and the front
// end's two.
int64_t literal_value_i64(tvm::ir::IntImm literal) { return literal->value_i64(); }

int64_t literal_int_value(tvm::ir::IntImm literal) {
  return frontend::tvm_compat::int_value(literal);
}

tvm_ffi::Any literal_int_imm(tvm::ir::IntImm literal) {
  std::optional<int64_t> value = frontend::analyze::int_imm(literal);
  return value ? tvm_ffi::Any(*value) : tvm_ffi::Any();
}

}  // namespace probe

TALVEX_FFI_EXPORT(probe_throw_std, probe::throw_std)
TALVEX_FFI_EXPORT(probe_raise_error, probe::raise_error)
TALVEX_FFI_EXPORT(probe_add, probe::add)
TALVEX_FFI_EXPORT(probe_echo, probe::echo)
TALVEX_FFI_EXPORT(probe_call_back, probe::call_back)
TALVEX_FFI_EXPORT(probe_count_names, probe::count_names)
TALVEX_FFI_EXPORT(probe_literal_value_i64, probe::literal_value_i64)
TALVEX_FFI_EXPORT(probe_literal_int_value, probe::literal_int_value)
TALVEX_FFI_EXPORT(probe_literal_int_imm, probe::literal_int_imm)
