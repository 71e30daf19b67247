// Shared pieces of the tests of the legalisation passes: IR of any data
// type built with the library's constructors, functions with a target,
// intrinsic lowering applied directly and as a host pipeline runs it,
// lowering rules registered on operators for one test, and an evaluator of
// integer expressions.
#ifndef TALVEX_TESTS_PASSES_LEGALIZE_FIXTURES_H_
#define TALVEX_TESTS_PASSES_LEGALIZE_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../frame_fixtures.h"
#include "ffi/map.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

namespace legalize_test {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_test::ErrorOf;
using Expr = ir::Expr;
using Stmt = vura::Stmt;
using vura::stmt::PrimFunc;

ir::Var Var(std::string_view name, std::string_view dtype = "int32");
Expr Int(int64_t value, std::string_view dtype = "int32");
Expr Float(double value, std::string_view dtype = "float32");
// Two-operand nodes built by the library's constructors.
Expr Add(const Expr& a, const Expr& b);
Expr Sub(const Expr& a, const Expr& b);
Expr Mul(const Expr& a, const Expr& b);
Expr FloorDiv(const Expr& a, const Expr& b);
Expr FloorMod(const Expr& a, const Expr& b);
Expr Max(const Expr& a, const Expr& b);
Expr Eq(const Expr& a, const Expr& b);
Expr Ne(const Expr& a, const Expr& b);
Expr Lt(const Expr& a, const Expr& b);
Expr Ge(const Expr& a, const Expr& b);
Expr Gt(const Expr& a, const Expr& b);
Expr Le(const Expr& a, const Expr& b);
Expr And(const Expr& a, const Expr& b);
Expr Select(const Expr& cond, const Expr& a, const Expr& b);
Expr Let(const ir::Var& var, const Expr& value, const Expr& body);
Expr Cast(std::string_view dtype, const Expr& value);
Expr Broadcast(const Expr& value, int64_t lanes);
// A call of the host operator `op` of result type `dtype`.
Expr Call(std::string_view op, std::vector<Expr> args, std::string_view dtype = "int32");
Expr Load(const ir::Var& buffer, std::vector<Expr> indices);

vura::BufferVar Buffer(std::string_view name, std::string_view dtype, std::vector<Expr> shape,
                       std::string_view scope = "global");
// A variable of a pointer type to `dtype` elements in `scope`.
ir::Var Pointer(std::string_view name, std::string_view dtype, std::string_view scope);

Stmt Eval(const Expr& value);
Stmt Seq(std::vector<Stmt> stmts);
Stmt Store(const ir::Var& buffer, const Expr& value, std::vector<Expr> indices);
Stmt Bind(const ir::Var& var, const Expr& value);
Stmt Loop(const ir::Var& var, const Expr& min, const Expr& extent, const Stmt& body);
Stmt If(const Expr& cond, const Stmt& then_branch, std::optional<Stmt> else_branch = std::nullopt);
Stmt Assert(const Expr& cond);
Stmt Attr(Any node, std::string_view key, const Expr& value, const Stmt& body);
// A host IterVar of `var` with the given thread tag.
Any ThreadIterVar(const ir::Var& var, std::string_view tag);

// A function of `body` whose "target" attribute is the host's target of
// `target` (none when empty).
PrimFunc Func(const Stmt& body, std::string_view target = "cuda");
PrimFunc FuncWithAttrs(const Stmt& body, tvm_ffi::Map attrs);
Stmt BodyOf(const PrimFunc& func);
// The lowered body's host printing, and the value of its only Evaluate.
std::string Lowered(const Stmt& body, std::string_view target = "cuda");
Expr LoweredValue(const Expr& value, std::string_view target = "cuda");

// The pass applied by the library's function, and the host pipeline's run
// of the pass object with the config map.
PrimFunc Lower(const PrimFunc& func);
Any RunPass(const Any& func, tvm_ffi::Map config = {});

std::string Repr(const tvm_ffi::ObjectRef& node);
std::string Repr(const Any& value);

// Lowering rules set on operators for one test, removed at its end.
class WithRules : public frame_test::NoLeaks {
 protected:
  void TearDown() override;
  // Sets the attribute `attr` of `op` to `rule` (a function object).
  void SetRule(std::string_view op, std::string_view attr, const Any& rule);
  // The test host's rule of that behaviour ("decline", "none", "fresh",
  // "replace" by a call of `replacement`).
  static Any HostRule(std::string_view behaviour, std::string_view replacement = "");

 private:
  std::vector<std::pair<std::string, std::string>> set_;
};

// The value of an integer expression for the given values of its variables,
// computed in each node's data type (two's complement, wrapping at its
// width; vector lanes all equal): literals, variables, casts, lets,
// selects, broadcasts and the two-operand arithmetic, bitwise, shift,
// comparison and logical kinds. Anything else is a test failure.
using Env = std::map<const TVMFFIObject*, int64_t>;
int64_t Evaluate(const Any& expr, const Env& env);
// The environment of one variable.
Env ValueOf(const ir::Var& var, int64_t value);

// Floor division and remainder as mathematics defines them.
int64_t FloorDivOf(int64_t a, int64_t b);
int64_t FloorModOf(int64_t a, int64_t b);

}  // namespace legalize_test

#endif  // TALVEX_TESTS_PASSES_LEGALIZE_FIXTURES_H_
