// Kernel IR for the tests of kernel analysis, built by the test host through
// its node creator (tvm_test::Node), and a context over a schema with the
// vector ABIs the tests use.
#ifndef TALVEX_TESTS_FRONTEND_KERNEL_VALUES_H_
#define TALVEX_TESTS_FRONTEND_KERNEL_VALUES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "ffi/map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/schema.h"

namespace frontend_test {

using tvm_ffi::Any;

Any I32(int64_t value);
// A two-operand node of "prim.<kind>": comparisons and logical kinds are
// boolean, the others take the left operand's type.
Any Bin(std::string_view kind, Any a, Any b);
// "prim.Not" or "prim.BitwiseNot".
Any Unary(std::string_view kind, Any operand);
Any CastTo(std::string_view dtype, Any value);
Any SelectOf(Any condition, Any true_value, Any false_value);
Any LetOf(Any var, Any value, Any body);
Any Ramp(Any base, Any stride, int64_t lanes, std::string_view dtype = "");
Any ShuffleOf(std::vector<Any> vectors, std::vector<Any> indices, std::string_view dtype);

Any Seq(std::vector<Any> stmts);
Any BindStmt(Any var, Any value);
Any Nop();
Any Attr(Any node, std::string_view key, Any value, Any body);
// An iteration variable with a thread tag.
Any ThreadVar(std::string_view tag, std::string_view dtype = "int32");
// A scope-id definition statement; no extents at all when `deferred`.
Any ScopeId(int32_t binding, std::vector<Any> extents, bool deferred = false);
Any Loop(Any var, Any extent, Any body, int32_t kind = 0, Any annotations = Any(),
         Any thread_binding = Any());

Any Buffer(std::string_view name, std::string_view dtype, std::vector<Any> shape,
           std::string_view scope = "global");
// Every part of a buffer's type; an offset of None is the int32 literal 0.
struct BufferParts {
  std::string_view dtype = "float32";
  std::vector<Any> shape;
  std::string_view scope = "global";
  std::vector<Any> strides = {};
  Any elem_offset = Any();
  Any layout = Any();
  std::vector<Any> allocated_addr = {};
};
Any BufferOf(std::string_view name, BufferParts parts);
Any Alloc(Any buffer);

// Layouts through the host's constructors.
Any AxisOf(std::string_view name);
Any IterOf(Any extent, Any stride, std::string_view axis);
Any IterOf(int64_t extent, int64_t stride, std::string_view axis);
Any TileOf(std::vector<Any> shard, std::vector<Any> replica = {},
           std::vector<std::pair<Any, Any>> offset = {});
// A composed layout swizzling `tile`.
Any ComposeOf(Any tile, int64_t per_element, int64_t swizzle_len, int64_t atom_len);
Any Load(Any buffer, std::vector<Any> indices, std::string_view dtype = "");
Any Store(Any buffer, Any value, std::vector<Any> indices);
Any Decl(Any buffer, Any data);
// A function of the parameters and body with the given attributes.
Any Func(std::vector<Any> params, Any body, tvm_ffi::Map attrs = tvm_ffi::Map());

// Vector ABIs for float32x4, float16x2, bfloat16x2, uint32x2 and float32x2;
// none for the extractable uint64x2.
class KernelContext {
 protected:
  KernelContext();
  frontend::schema::Schema schema_;
  frontend::analyze::Ctx ctx_;
};

}  // namespace frontend_test

#endif  // TALVEX_TESTS_FRONTEND_KERNEL_VALUES_H_
