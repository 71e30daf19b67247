// Shared pieces of the host/device pass tests: modules of named functions,
// targets and function attributes made by the test host, thread-extent
// nests, calls between functions, and readers of what the passes wrote.
#ifndef TALVEX_TESTS_PASSES_HOST_DEVICE_FIXTURES_H_
#define TALVEX_TESTS_PASSES_HOST_DEVICE_FIXTURES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../ssa/ssa_fixtures.h"

namespace host_device_test {

using namespace ssa_test;  // NOLINT: the int32 IR builders
using AttrList = std::vector<std::pair<std::string, Any>>;

Any Target(std::string_view description);
// `description` with the host target `host` attached.
Any Target(std::string_view description, std::string_view host);

// `func` with the attributes set (a new function).
PrimFunc With(const PrimFunc& func, const AttrList& attrs);
// `func` without a body.
PrimFunc WithoutBody(const PrimFunc& func);
// The attributes of a function as "key=value" lines in dictionary order:
// strings quoted, integers and booleans as such, targets by their kind
// ("cuda" or "cuda/llvm" with a host), arrays of strings as [a, b].
std::string AttrsOf(const Any& func);
Any AttrOf(const Any& func, std::string_view key);

// The value at a dotted path of fields and array positions from `node`:
// At(func, "body.stmts.0.buffer").
Any At(const Any& node, std::string_view path);

ir::GlobalVar Global(std::string_view name);
// A module of the functions under their global variables, in order.
ir::IRModule ModuleOf(std::vector<std::pair<ir::GlobalVar, PrimFunc>> functions);
// The module's functions by name, in the module's order.
std::vector<std::pair<std::string, Any>> NamedFunctions(const ir::IRModule& module);
Any FunctionNamed(const ir::IRModule& module, std::string_view name);

// A call of `callee` typed as the void type (code 3, no bits or lanes), or
// as `dtype`.
Expr CallOf(const ir::GlobalVar& callee, std::vector<Expr> args, std::string_view dtype = "");
// attr(IterVar(var, tag), "thread_extent", extent): body
Stmt ThreadExtent(const ir::Var& var, std::string_view tag, int64_t extent, const Stmt& body);
Stmt ThreadExtent(const ir::Var& var, std::string_view tag, const Expr& extent, const Stmt& body);
// A float32 buffer of the given shape.
vura::BufferVar FloatBuffer(std::string_view name, std::vector<Expr> shape,
                            std::string_view scope = "global");

}  // namespace host_device_test

#endif  // TALVEX_TESTS_PASSES_HOST_DEVICE_FIXTURES_H_
