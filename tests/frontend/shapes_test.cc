// Shape and Bind resolution: Bind definitions, one-element register buffers
// written once, cyclic definitions, and structural equality through the
// host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "frontend/analyze/layout/shapes.h"
#include "frontend/ir_queries.h"
#include "host_values.h"
#include "kernel_values.h"

namespace shapes_test {
namespace {

using frontend::analyze::BufferBindings;
using frontend::analyze::ExpressionBindings;
using frontend::analyze::Result;
using frontend::analyze::Scalar;
using frontend::analyze::ShapeExpressionContext;
using frontend_test::Any;
using frontend_test::Bin;
using frontend_test::BindStmt;
using frontend_test::Buffer;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Load;
using frontend_test::Obj;
using frontend_test::Seq;
using frontend_test::Store;

tvm::ir::PrimExpr Prim(const Any& e) { return tvm::ir::PrimExpr::unchecked(Obj(e)); }

// Runs small kernels through both resolvers and gives back printed text, either the resolved form
// or the failure. Kernel has to be called before Resolve or ResolveShape, since both read the
// statements and dereference the bindings it stores. It may be called again in the same test to
// start over with a new body.
class ShapeResolution : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // The kernel body's statements and their buffer bindings.
  void Kernel(std::vector<Any> statements) {
    statements_ = frontend::walk_statements(Obj(Seq(std::move(statements))));
    // emplace destroys the bindings of an earlier kernel before storing the new ones, so nothing
    // carries over between cases.
    bindings_.emplace(BufferBindings::build(statements_));
  }
  // The resolved form of `expr` through the Bind definitions, printed.
  std::string Resolve(const Any& expr) {
    // The definitions are built anew on each call, so they match the latest kernel. A failure
    // while building and one while resolving are both returned as text.
    Result<ExpressionBindings> b = ExpressionBindings::build(ctx_.analyzer, statements_, *bindings_);
    if (!b.ok()) return FailureText(b);
    Result<tvm::ir::PrimExpr> r = b.value().resolve_expression(Prim(expr));
    return r.ok() ? Printed(r.value()) : FailureText(r);
  }
  // The runtime shape form of `expr` through the shape context, printed.
  std::string ResolveShape(const Any& expr) {
    Result<ShapeExpressionContext> shapes = ShapeExpressionContext::build(ctx_.analyzer, statements_, *bindings_);
    if (!shapes.ok()) return FailureText(shapes);
    Result<Scalar> r = shapes.value().resolve(ctx_.analyzer, Scalar(Prim(expr)), *bindings_);
    if (!r.ok()) return FailureText(r);
    // Expression inputs are expected to stay expressions: std::get throws if the result holds the
    // plain integer alternative.
    return Printed(std::get<tvm::ir::PrimExpr>(r.value()));
  }
  static std::string Printed(const tvm::ir::PrimExpr& e) {
    return tvm_test::CallGlobal("ffi.ReprPrint", {Any(e)}).as<tvm_ffi::String>().str();
  }
  tvm_ffi::Array statements_;
  std::optional<BufferBindings> bindings_;
};

TEST_F(ShapeResolution, BindDefinitions) {
  Any n = tvm_test::Var("n", "int32"), m = tvm_test::Var("m", "int32"), k = tvm_test::Var("k", "int32");
  // m is n * 2 with n = 4, so m + 1 resolves through two definitions to 8 + 1 = 9.
  Kernel({BindStmt(n, I32(4)), BindStmt(m, Bin("Mul", n, I32(2)))});
  EXPECT_EQ(Resolve(Bin("Add", m, I32(1))), "9");
  EXPECT_EQ(ResolveShape(Bin("Add", m, I32(1))), "9");

  // Each variable is defined by the other, so substitution could never finish. Both resolvers
  // report this as a failure, each in its own words.
  Kernel({BindStmt(n, Bin("Add", m, I32(1))), BindStmt(m, Bin("Sub", n, I32(1)))});
  EXPECT_EQ(Resolve(n), "Unsupported: compile-time expression proof encountered cyclic Bind definitions");
  EXPECT_EQ(ResolveShape(n), "Unsupported: runtime shape expression contains cyclic scalar definitions");

  // Repeating a definition with an equal value is accepted; only differing values, as with 8 and
  // 16 below, make a conflict.
  Kernel({BindStmt(n, I32(8)), BindStmt(n, I32(8))});
  EXPECT_EQ(Resolve(n), "8");
  Kernel({BindStmt(n, I32(8)), BindStmt(n, I32(16))});
  EXPECT_EQ(Resolve(n), "Unsupported: Bind(n): one variable has conflicting definitions");

  // Without Bind statements only the simplifier runs.
  Kernel({frontend_test::Nop()});
  EXPECT_EQ(Resolve(Bin("Add", Bin("Add", k, I32(2)), I32(3))), "k + 5");
}

TEST_F(ShapeResolution, SingleElementRegisterBuffers) {
  Any k = tvm_test::Var("k", "int32"), i = tvm_test::Var("i", "int32");
  Any value = Bin("Add", k, I32(1));
  auto reg = [](std::string_view scope = "local", int64_t extent = 1) {
    return Buffer("r", "int32", {I32(extent)}, scope);
  };
  struct Case {
    const char* name;
    Any buffer;
    std::vector<Any> statements;  // every write of the buffer
    Any index;
    bool resolved;
  };
  // The buffers share the name "r" but each case has its own object, so a store in one case cannot
  // count as a write to another's buffer.
  Any r1 = reg(), r2 = reg(), r3 = reg(), r4 = reg("local", 2), r5 = reg(), r6 = reg("shared"), r7 = reg("local_scalar");
  // A load is replaced by the stored value only when the buffer has one element and one store
  // outside any loop, the read is at index 0, and the scope is not shared. Each unresolved case
  // breaks just one of these conditions. In the last case k - k has to be simplified before the
  // index is known to be 0.
  const Case cases[] = {
      {"one store outside any loop", r1, {Store(r1, value, {I32(0)})}, I32(0), true},
      {"inside a loop", r2, {frontend_test::Loop(i, I32(4), Store(r2, value, {I32(0)}))}, I32(0), false},
      {"a second store", r3, {Store(r3, value, {I32(0)}), Store(r3, k, {I32(0)})}, I32(0), false},
      {"two elements", r4, {Store(r4, value, {I32(0)})}, I32(0), false},
      {"read at 1", r5, {Store(r5, value, {I32(0)})}, I32(1), false},
      {"shared scope", r6, {Store(r6, value, {I32(0)})}, I32(0), false},
      {"scalar scope, index folding to 0", r7, {Store(r7, value, {Bin("Sub", k, k)})}, I32(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel(c.statements);
    Any shape = Bin("Mul", Load(c.buffer, {c.index}), I32(4));
    // For cases that must stay unresolved, the expected text is the same expression passed through
    // the simplifier alone. Resolved ones become (k + 1) * 4, printed as (k * 4) + 4.
    std::string unresolved = Printed(ctx_.analyzer.simplify(Prim(shape)));
    EXPECT_EQ(ResolveShape(shape), c.resolved ? "(k * 4) + 4" : unresolved);
  }
}

// A resolution may take one changing pass per binding, scalar or buffer:
// here a buffer read yields k + 1, then the Bind of k yields 4, and a budget
// that counted only the Bind statements would call it cyclic.
TEST_F(ShapeResolution, BudgetCountsScalarAndBufferBindings) {
  Any k = tvm_test::Var("k", "int32"), j = tvm_test::Var("j", "int32"), m = tvm_test::Var("m", "int32");
  Any r = Buffer("r", "int32", {I32(1)}, "local");
  // One Bind and one buffer store allow two passes: the load becomes k + 1, then k becomes 3,
  // giving (3 + 1) * 4 = 16.
  Kernel({BindStmt(k, I32(3)), Store(r, Bin("Add", k, I32(1)), {I32(0)})});
  EXPECT_EQ(ResolveShape(Bin("Mul", Load(r, {I32(0)}), I32(4))), "16");
  // A Bind chain of three needs all three passes its budget allows.
  Kernel({BindStmt(k, I32(3)), BindStmt(j, Bin("Add", k, I32(1))), BindStmt(m, Bin("Mul", j, I32(2)))});
  EXPECT_EQ(Resolve(Bin("Add", m, I32(1))), "9");
}

TEST_F(ShapeResolution, StaticScalarsPassThrough) {
  Kernel({frontend_test::Nop()});
  Result<ShapeExpressionContext> shapes = ShapeExpressionContext::build(ctx_.analyzer, statements_, *bindings_);
  ASSERT_TRUE(shapes.ok());
  // A plain integer comes back as the integer alternative, not wrapped in an expression, so
  // callers can still tell static sizes from runtime ones.
  Result<Scalar> r = shapes.value().resolve(ctx_.analyzer, Scalar(int64_t{42}), *bindings_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<int64_t>(r.value()), 42);
}

TEST(StructuralEqual, ThroughTheHost) {
  // The two variables share a name and type but are separate objects, and free variables are not
  // equal by name. Separately built constants of the same value are equal.
  Any x = tvm_test::Var("x", "int32"), other_x = tvm_test::Var("x", "int32");
  EXPECT_TRUE(frontend::analyze::structural_equal(Obj(I32(3)), Obj(I32(3))).value());
  EXPECT_FALSE(frontend::analyze::structural_equal(Obj(x), Obj(other_x)).value());
}

}  // namespace
}  // namespace shapes_test
