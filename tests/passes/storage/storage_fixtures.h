// Shared pieces of the buffer and storage pass tests: builders of the IR the
// passes rewrite (made by the test host through reflection), readers of the
// result, and the passes run as a host pipeline runs their pass objects.
#ifndef TALVEX_TESTS_PASSES_STORAGE_STORAGE_FIXTURES_H_
#define TALVEX_TESTS_PASSES_STORAGE_STORAGE_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../frame_fixtures.h"
#include "ffi/array.h"
#include "ffi/map.h"

namespace storage_test {

using tvm_ffi::Any;
using tvm_test::ErrorOf;

Any I32(int64_t value);
Any Int(std::string_view dtype, int64_t value);
Any Var(std::string_view name, std::string_view dtype = "int32");
Any Bin(std::string_view key, const Any& lhs, const Any& rhs);
Any Add(const Any& lhs, const Any& rhs);
Any Mul(const Any& lhs, const Any& rhs);
Any Lt(const Any& lhs, const Any& rhs);
Any Ramp(const Any& base, int64_t stride, int64_t lanes);

// A buffer variable; `elem_offset` and `strides` default to 0 and none.
struct BufferSpec {
  std::string_view dtype = "float32";
  std::string_view scope = "global";
  Any elem_offset = Any();
  std::vector<Any> strides = {};
};
Any Buffer(std::string_view name, std::vector<Any> shape, BufferSpec spec = {});
Any Pointer(std::string_view name, std::string_view dtype, std::string_view scope = "global");

Any Eval(const Any& value);
Any Seq(std::vector<Any> stmts);
Any If(const Any& condition, const Any& then_branch, const Any& else_branch = Any());
Any For(const Any& var, const Any& min, const Any& extent, const Any& body);
Any Store(const Any& buffer, const Any& value, std::vector<Any> indices);
Any Load(const Any& buffer, std::vector<Any> indices, std::string_view dtype = "float32");
Any Alloc(const Any& buffer, tvm_ffi::Map annotations = tvm_ffi::Map());
Any Decl(const Any& buffer, const Any& data);
Any BindStmt(const Any& var, const Any& value);
// A call of a host operator with the given result type.
Any Call(std::string_view op, std::vector<Any> args, const Any& type);
Any CallOp(std::string_view op, std::vector<Any> args, std::string_view dtype = "int32");
// An iteration variable over [0, extent) tagged `tag`, and the
// "thread_extent" attribute binding it around `body`.
Any IterVar(const Any& var, std::string_view tag, int64_t extent);
Any ThreadExtent(const Any& iter_var, const Any& extent, const Any& body);

Any Target(std::string_view description);
// A function of `params` and `body`; "target" is set unless `target` is None.
Any Func(std::vector<Any> params, const Any& body, const Any& target = Any());

Any At(const Any& node, std::string_view field);
Any Item(const Any& array, int64_t index);
int64_t Size(const Any& array);
bool Same(const Any& a, const Any& b);
std::string Repr(const Any& value);
// The type of a buffer variable as the host prints it.
std::string TypeOf(const Any& buffer);

// A pass object's run through the host's pipeline runner, with `config` as
// the pass context's configuration (None: empty).
Any RunPass(const Any& pass, const Any& func, const Any& config = Any());

// Checks that no test-host node outlives a case.
class StorageTest : public frame_test::NoLeaks {};

}  // namespace storage_test

#endif  // TALVEX_TESTS_PASSES_STORAGE_STORAGE_FIXTURES_H_
