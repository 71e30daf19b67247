// Building and reading IR nodes of the test host by reflection, for tests,
// examples and tools. Builders check nothing beyond what the field setters
// check; they make the node the caller describes.
#ifndef TALVEX_TESTHOST_BUILD_H_
#define TALVEX_TESTHOST_BUILD_H_

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "talvex_testhost/testhost.h"

namespace testhost::build {

using ffi_host::Any;
using Fields = std::initializer_list<std::pair<std::string_view, Any>>;

// A node of `key` with the named fields set ("ffi.MakeObjectFromPackedArgs":
// every field without a default must be given).
TALVEX_TESTHOST_API Any Node(std::string_view key, Fields fields);
// The value of a reflected field, found by name among the node's fields and
// its ancestors'.
TALVEX_TESTHOST_API Any Field(const Any& node, std::string_view name);
TALVEX_TESTHOST_API std::string_view KeyOf(const Any& value);
// Sets a reflected field through the host's setter (which converts the
// value to the field's storage or raises).
TALVEX_TESTHOST_API void SetField(const Any& node, std::string_view name, const Any& value);
// Writes `value` into a reference or value-cell field without the setter's
// conversion or type check, as a host whose setters accept any object would:
// for tests of readers that must not trust such a host.
TALVEX_TESTHOST_API void SetFieldUnchecked(const Any& node, std::string_view name, const Any& value);

TALVEX_TESTHOST_API Any Array(std::vector<Any> items);
TALVEX_TESTHOST_API Any Map(std::vector<std::pair<Any, Any>> entries);

TALVEX_TESTHOST_API Any PrimType(std::string_view dtype);
TALVEX_TESTHOST_API Any IntImm(std::string_view dtype, int64_t value);
TALVEX_TESTHOST_API Any FloatImm(std::string_view dtype, double value);
TALVEX_TESTHOST_API Any StringImm(std::string_view value);
// A primitive variable.
TALVEX_TESTHOST_API Any Var(std::string_view name, std::string_view dtype);
// A two-operand node: comparisons and logical kinds get a new boolean type
// with the operands' lanes, the others share the left operand's type.
TALVEX_TESTHOST_API Any Binary(std::string_view key, Any lhs, Any rhs);
TALVEX_TESTHOST_API Any Let(Any var, Any value, Any body);
TALVEX_TESTHOST_API Any Call(std::string_view op_name, std::vector<Any> args, Any ty);
// A buffer variable: an "ir.Var" whose type is a "vura.BufferType".
TALVEX_TESTHOST_API Any BufferVar(std::string_view name, std::string_view dtype,
                                  std::vector<Any> shape, std::string_view scope);
TALVEX_TESTHOST_API Any TensorLoad(Any buffer, std::vector<Any> indices);

TALVEX_TESTHOST_API Any Evaluate(Any value);
TALVEX_TESTHOST_API Any Seq(std::vector<Any> stmts);
TALVEX_TESTHOST_API Any Bind(Any var, Any value);
TALVEX_TESTHOST_API Any BufferStore(Any buffer, Any value, std::vector<Any> indices);
TALVEX_TESTHOST_API Any For(Any loop_var, Any min, Any extent, Any body);
TALVEX_TESTHOST_API Any IfThenElse(Any condition, Any then_branch, Any else_branch);
TALVEX_TESTHOST_API Any PrimFunc(std::vector<Any> params, Any body);

}  // namespace testhost::build

#endif  // TALVEX_TESTHOST_BUILD_H_
