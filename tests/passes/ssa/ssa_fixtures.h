// Shared pieces of the tests of the SSA, common-subexpression and unrolling
// passes: int32 IR built with the library's constructors, the host's
// printing of it, and running pass objects the way a host pipeline does.
#ifndef TALVEX_TESTS_PASSES_SSA_FIXTURES_H_
#define TALVEX_TESTS_PASSES_SSA_FIXTURES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/map.h"
#include "frame_fixtures.h"
#include "ir_values.h"
#include "tvm/ir/module.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

namespace ssa_test {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using frame_test::NoLeaks;
using tvm_ffi::Any;
using tvm_ffi::ObjectRef;
using vura::stmt::PrimFunc;
using Expr = ir::Expr;
using Stmt = vura::Stmt;

// int32 variables and literals.
ir::Var Var(std::string_view name);
Expr Int(int64_t value);
Expr Add(const Expr& a, const Expr& b);
Expr Sub(const Expr& a, const Expr& b);
Expr Mul(const Expr& a, const Expr& b);
Expr Div(const Expr& a, const Expr& b);
Expr FloorDiv(const Expr& a, const Expr& b);
Expr Less(const Expr& a, const Expr& b);
Expr Select(const Expr& cond, const Expr& a, const Expr& b);
Expr Let(const ir::Var& var, const Expr& value, const Expr& body);
// A call of the pure operator "prim.if_then_else" typed int32.
Expr IfThenElseCall(const Expr& cond, const Expr& a, const Expr& b);

// An int32 buffer of the given shape, and with explicit strides.
vura::BufferVar Buffer(std::string_view name, std::vector<Expr> shape,
                       std::string_view scope = "global");
vura::BufferVar StridedBuffer(std::string_view name, std::vector<Expr> shape,
                              std::vector<Expr> strides);
Expr Load(const vura::BufferVar& buffer, std::vector<Expr> indices);

Stmt Store(const vura::BufferVar& buffer, const Expr& value, std::vector<Expr> indices);
Stmt Eval(const Expr& value);
Stmt Seq(std::vector<Stmt> stmts);
Stmt Bind(const ir::Var& var, const Expr& value);
Stmt Loop(const ir::Var& var, const Expr& min, const Expr& extent, const Stmt& body,
          int32_t kind = vura::SERIAL, std::optional<Expr> step = std::nullopt);
Stmt If(const Expr& cond, const Stmt& then_branch, std::optional<Stmt> else_branch = std::nullopt);
Stmt Attr(Any node, std::string_view key, const Expr& value, const Stmt& body);
Stmt Alloc(const vura::BufferVar& buffer);
Stmt Decl(const vura::BufferVar& buffer, const Expr& data);
Stmt While(const Expr& cond, const Stmt& body);
// A host IterVar over `var` with the domain [0, extent) and a thread tag.
Any ThreadIterVar(const ir::Var& var, int64_t extent, std::string_view tag);

PrimFunc Func(std::vector<ir::Var> params, const Stmt& body);
// A module of the functions under "f0", "f1", ... in that order.
ir::IRModule Module(std::vector<PrimFunc> funcs);
// The module's functions in the module's order.
std::vector<Any> Functions(const ir::IRModule& module);

// The host's script-like printing.
std::string Repr(const ObjectRef& node);
std::string Repr(const Any& value);

// "testhost.RunPass" of `pass` over `value` with the config map.
Any RunPass(const tvm::transform::Pass& pass, const Any& value, tvm_ffi::Map config = {});

// The field `name` of a node, read through the host's reflection.
Any FieldOf(const ObjectRef& node, std::string_view name);
bool Same(const Any& a, const ObjectRef& b);

using tvm_test::ErrorOf;

}  // namespace ssa_test

#endif  // TALVEX_TESTS_PASSES_SSA_FIXTURES_H_
