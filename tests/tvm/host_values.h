// Host-made values for the IR model's tests. The test host is reached only
// as the library reaches any host: through TVM FFI global functions and type
// reflection, never through its C++ headers.
#ifndef TALVEX_TESTS_TVM_HOST_VALUES_H_
#define TALVEX_TESTS_TVM_HOST_VALUES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/any.h"
#include "ffi/error.h"
#include "ffi/string.h"

namespace tvm_test {

using tvm_ffi::Any;
using Fields = std::initializer_list<std::pair<std::string_view, Any>>;

Any CallGlobal(std::string_view name, std::initializer_list<Any> args = {});
int32_t HostIndexOf(std::string_view key);

// A node of `key` made by the host's creator with the named fields set.
Any Node(std::string_view key, Fields fields);
// A reflected field, read through the host's getter.
Any Field(const Any& node, std::string_view name);

template <class H>
H As(const Any& value) {
  return value.as<H>();
}

Any Array(std::initializer_list<Any> items);
Any PrimType(std::string_view dtype);
Any IntImm(std::string_view dtype, int64_t value);
Any FloatImm(std::string_view dtype, double value);
Any StringImm(std::string_view value);
Any Var(std::string_view name, std::string_view dtype);
// A node of `key` whose fields are `ty` and, for variables, a name.
Any ExprOfType(std::string_view key, Any ty);
Any VarOfType(std::string_view key, Any ty);
Any Span(int32_t line);
Any MissingType();
Any PointerType(std::string_view dtype, std::string_view scope);
Any BufferVar(std::string_view name, std::string_view dtype, std::string_view scope);
// An "ir.Call" of the host operator `op_name`, without arguments.
Any CallOf(std::string_view op_name, Any ty);
Any Evaluate(Any value);

// Fault switches of the stand-in runtime and the test host.
void HideTypeKey(std::string_view key, bool hidden);
bool RemoveGlobal(std::string_view name);
void ReinstallHostFunction(std::string_view name);
void SetGlobalFault(std::string_view name, std::string_view kind, std::string_view message);
void ClearGlobalFault(std::string_view name);
void SetWrongKind(std::string_view name, bool on);
// Writes a field as a host whose setters check no type would ("testhost.
// SetFieldUnchecked"): the way to hand the library an ill-typed node.
void SetFieldUnchecked(const Any& node, std::string_view field, const Any& value);

// "ffi.StructuralEqual" of two values (free variables mapped).
bool StructurallyEqual(const Any& lhs, const Any& rhs);

// "Kind: message" of the tvm_ffi::Error `run` throws, "" when none.
template <class F>
std::string ErrorOf(F&& run) {
  try {
    run();
  } catch (const tvm_ffi::Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "";
}

}  // namespace tvm_test

#endif  // TALVEX_TESTS_TVM_HOST_VALUES_H_
