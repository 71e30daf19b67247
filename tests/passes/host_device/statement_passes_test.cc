// Device-scope decoration and assertion skipping, applied at once and run
// as a host pipeline runs their pass objects.
#include <gtest/gtest.h>

#include <string>

#include "host_device_fixtures.h"
#include "passes/host_device/decorate_device_scope.h"
#include "passes/host_device/skip_assert.h"
#include "tvm/vura/stmt_nodes.h"

namespace host_device_test {
namespace statement_passes_test {
namespace {

namespace hd = passes::host_device;

// Runs the device scope and assertion passes directly on small functions built from fixtures,
// comparing printed text for the new structure and object identity for the parts that must be
// carried over. The last test runs the pass objects on a lone function and on a module, and
// expects the same body from both.
Stmt Assert(const Expr& condition) { return vura::AssertStmt::new_(condition, "RuntimeError", "failed"); }

TEST(DecorateDeviceScope, TheWholeBodyBecomesDeviceCode) {
  ir::Var n = Var("n");
  PrimFunc func = With(Func({n}, Eval(n)), {{"global_symbol", Any("main")}});
  PrimFunc once = hd::decorate_device_scope_prim_func(func);
  EXPECT_EQ(Repr(once), R"(def prim_func(n: int32):
  with attr(None, "device_scope", 0):
    T.evaluate(n))");
  // Printing could not tell a copy from the original, so these compare objects: the wrapper must
  // hold the old body itself, and the parameters and attributes are reused.
  EXPECT_TRUE(Same(At(Any(once), "body.body"), func->body.ref()));
  EXPECT_TRUE(Same(At(Any(once), "params"), func->params));
  EXPECT_TRUE(Same(At(Any(once), "attrs"), func->attrs));
  // It wraps unconditionally.
  EXPECT_EQ(Repr(At(Any(hd::decorate_device_scope_prim_func(once)), "body")), R"(with attr(None, "device_scope", 0):
  with attr(None, "device_scope", 0):
    T.evaluate(n))");
  EXPECT_EQ(ErrorOf([&] { hd::decorate_device_scope_prim_func(WithoutBody(func)); }),
            "RuntimeError: PrimFunc has no body");
}

TEST(SkipAssert, AssertionsBecomeNoOps) {
  ir::Var n = Var("n"), i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(4)});
  Stmt store = Store(a, n, {i});
  // Assertions sit in three places: in the outer sequence, in the loop's sequence and alone as a
  // branch. The first two vanish from their sequences, while the branch must still hold a
  // statement and so becomes T.evaluate(0).
  Stmt body = Seq({Assert(Less(n, Int(4))),
                   Loop(i, Int(0), Int(4), Seq({Assert(Less(i, n)), store})),
                   If(Less(n, Int(2)), Assert(Less(n, Int(1))), Eval(n))});
  PrimFunc out = hd::skip_assert_prim_func(Func({n}, body));
  // The default rewrite keeps sequences in normal form, where Evaluate(0)
  // has no place.
  EXPECT_EQ(Repr(At(Any(out), "body")), R"(for i in range(4):
  A[i] = n
if n < 2:
  T.evaluate(0)
else:
  T.evaluate(n))");
  // With the leading assertion gone the loop is statement 0, and its sequence of one has
  // collapsed, so the loop body is the original store object.
  EXPECT_TRUE(Same(At(Any(out), "body.stmts.0.body"), store));

  // Without assertions the body is the same object.
  PrimFunc plain = Func({n}, Loop(i, Int(0), Int(4), store));
  EXPECT_TRUE(Same(At(Any(hd::skip_assert_prim_func(plain)), "body"), plain->body.ref()));
  EXPECT_EQ(ErrorOf([&] { hd::skip_assert_prim_func(WithoutBody(plain)); }), "RuntimeError: PrimFunc has no body");
}

TEST(StatementPasses, PassObjectsRunOnEveryFunction) {
  ir::Var n = Var("n");
  // Both passes have something to show here: the wrapper keeps both statements, while skipping
  // leaves one, so the sequence gives way to the bare T.evaluate(n).
  PrimFunc func = Func({n}, Seq({Assert(Less(n, Int(4))), Eval(n)}));
  const struct {
    const char* name;
    tvm::transform::Pass pass;
    std::string body;
  } cases[] = {
      {"s_tir.DecorateDeviceScope", hd::decorate_device_scope_pass(),
       "with attr(None, \"device_scope\", 0):\n  assert n < 4, \"RuntimeError\", [\"failed\"]\n  T.evaluate(n)"},
      {"vura.SkipAssert", hd::skip_assert_pass(), "T.evaluate(n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(At(Any(c.pass), "pass_info.name").as<tvm_ffi::String>().str(), c.name);
    EXPECT_EQ(At(Any(c.pass), "pass_info.opt_level").as<int64_t>(), 0);
    EXPECT_EQ(Repr(At(RunPass(c.pass, Any(func)), "body")), c.body);
    // Two names share one function object, and the rewritten body is expected under each.
    ir::IRModule module = ModuleOf({{Global("f"), func}, {Global("g"), func}});
    for (const auto& [name, out] : NamedFunctions(RunPass(c.pass, Any(module)).as<ir::IRModule>())) {
      EXPECT_EQ(Repr(At(out, "body")), c.body);
    }
  }
}

}  // namespace
}  // namespace statement_passes_test
}  // namespace host_device_test
