/*
 * Builds small host graphs for the pass-frame tests, reads them back, and runs test code in the
 * middle of a mutation. Graph values hold references to their nodes, so NoLeaks can compare
 * live-node counts around a case. Probe's override table routes an Evaluate or an expression met
 * in a run to its methods, which call the closures a test has set.
 */
#include "frame_fixtures.h"

#include <sstream>

#include "extra/mutate_result.h"
#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/map.h"

namespace frame_test {

namespace {
int64_t LiveNodes() { return tvm_test::CallGlobal("testhost.LiveNodeCount").as<int64_t>(); }
}  // namespace

void NoLeaks::SetUp() {
  // Axes are unique instances that the host keeps once made.
  for (const char* axis : {"m", "laneid", "warpid"}) tvm_test::CallGlobal("vura.AxisGet", {Any(axis)});
  // Counted after the axes exist; otherwise the first case to make one would end with more nodes
  // than it began with.
  nodes_ = LiveNodes();
}
void NoLeaks::TearDown() { EXPECT_EQ(LiveNodes(), nodes_) << "test-host nodes left behind"; }

// The result takes its `ty` from the right operand, so `rhs` must have that field: Mul(i, two) is
// int32 because `two` is.
Any Bin(std::string_view key, const Any& lhs, const Any& rhs) {
  return tvm_test::Node(key, {{"ty", FieldOf(rhs, "ty")}, {"lhs", lhs}, {"rhs", rhs}});
}

Any Int(int64_t value) { return tvm_test::IntImm("int32", value); }

Kernel::Kernel(std::string_view var_key, std::string_view loop_key) {
  x = tvm_test::Node(var_key, {{"ty", tvm_test::PrimType("int32")}, {"name", Any("x")}});
  y = tvm_test::Var("y", "int32");
  n = tvm_test::Var("n", "int32");
  i = tvm_test::Var("i", "int32");
  buffer = tvm_test::BufferVar("B", "int32", "global");
  two = Int(2);
  mul = Bin("prim.Mul", i, two);
  store = tvm_test::Node("vura.BufferStore",
                         {{"buffer", buffer}, {"value", mul}, {"indices", tvm_test::Array({i})}});
  loop = tvm_test::Node(loop_key, {{"loop_var", i},
                                   {"min", Int(0)},
                                   {"extent", n},
                                   {"kind", Any(0)},
                                   {"body", store},
                                   {"annotations", Any(tvm_ffi::Map())}});
  bind = tvm_test::Node("vura.Bind", {{"var", x}, {"value", Bin("prim.Add", Int(1), y)}});
  evaluate = tvm_test::Evaluate(tvm_test::CallOf("vura.reinterpret", tvm_test::PrimType("int32")));
  seq = tvm_test::Node("vura.SeqStmt", {{"stmts", tvm_test::Array({bind, loop, evaluate})}});
  // `y` is neither a parameter nor bound in the body, so it stays free in the function.
  func = tvm_test::Node(
      "vura.PrimFunc",
      {{"ty", tvm_test::MissingType()},
       {"attrs", tvm_test::Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
       {"params", tvm_test::Array({n, buffer})},
       {"return_type", tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
       {"body", seq}});
}

Any FieldOf(const Any& node, std::string_view name) { return tvm_test::Field(node, name); }

Any ElementOf(const Any& array, int64_t index) {
  return Any(array.as<tvm_ffi::Array>()[index]);
}

bool Same(const Any& a, const Any& b) { return tvm_ffi::extra::identical(a.raw(), b.raw()); }
// Compares object addresses, so two nodes built separately with equal contents are not the same.
bool Same(const tvm_ffi::ObjectRef& a, const Any& b) { return a.get() == b.object(); }

std::vector<std::string> ContextKeys(const tvm_ffi::Error& error) {
  std::vector<std::string> keys;
  std::istringstream lines(error.backtrace());
  const std::string prefix = "[native structural map] object `";
  for (std::string line; std::getline(lines, line);) {
    // Only a line starting with the prefix counts, and the length drops the closing backquote: a
    // line ending in object `vura.For` yields vura.For.
    if (line.rfind(prefix, 0) == 0) keys.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  }
  return keys;
}

tvm::vura::Stmt Probe::mutate_evaluate(tvm::vura::Evaluate node, uint32_t kind) {
  if (inside) inside(*this, kind);
  return node;
}

tvm_ffi::ObjectRef Probe::mutate_expr(tvm::ir::Expr expr) {
  offered.push_back(expr);
  return on_expr ? on_expr(expr) : expr;
}

// The fresh Evaluate serves only to reach mutate_evaluate, which answers it without visiting its
// children, so the Int(0) does not land in `offered`.
void Probe::run_inside(std::function<void(Probe&, uint32_t kind)> body) {
  inside = std::move(body);
  frame::run(*this, tvm_test::Evaluate(Int(0)));
  inside = nullptr;
}

constexpr frame::Override kProbeOverrides[] = {
    frame::exact<&Probe::mutate_evaluate>,
    frame::subtype<&Probe::mutate_expr>,
};
const frame::MutatorType Probe::kType{kProbeOverrides};

}  // namespace frame_test
