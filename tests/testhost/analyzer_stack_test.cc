// The test host's analyzer called from a stack its stack guard cannot
// measure, as a library's deep walk calls it from a stack segment of its
// own: each call moves to a fresh stack once, whatever it imports, simplifies
// and exports, and answers as it does on the thread's own stack.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "../support/small_stack.h"
#include "expr_dsl.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace analyzer_stack_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

struct Case {
  const char* name;
  // Calls of the analyzer given (ranges of i, j and k bound) and their answer.
  std::function<Any(const Any& analyzer)> call;
  size_t calls;  // of the analyzer's functions that read an expression
};

Any Range(const dsl::E& var, int64_t extent) { return dsl::Range(dsl::LitLike(var, 0), dsl::LitLike(var, extent)); }

TEST(AnalyzerOnAForeignStack, EachCallMovesOnceAndAnswersAsOnItsOwnStack) {
  const dsl::E i = dsl::Var("i"), j = dsl::Var("j"), k = dsl::Var("k"), v = dsl::Var("v");
  const Case cases[] = {
      {"simplify",
       [&](const Any& an) { return CallGlobal("sym.AnalyzerSimplify", {an, ((i + j) - j + k * 2).node, Any::Int(2)}); },
       1},
      {"prove equal",
       [&](const Any& an) { return CallGlobal("sym.AnalyzerCanProveEqual", {an, (i * 4 + j).node, (j + i * 4).node}); },
       1},
      {"iteration ranges and a predicate",
       [&](const Any& an) {
         Any ranges = b::Map({{i.node, Range(i, 4)}, {j.node, Range(j, 8)}, {k.node, Range(k, 2)}});
         return CallGlobal("sym.IterMapSimplify", {b::Array({(i * 8 + j).node, dsl::FloorMod(k + 2, 2).node}), ranges,
                                                   dsl::And(dsl::Lt(i, 2), dsl::Lt(j, k + 7)).node, Any::Int(1),
                                                   Any::Bool(false), an});
       },
       1},
      {"bind, then simplify",
       [&](const Any& an) {
         CallGlobal("sym.AnalyzerBind", {an, v.node, (i + k).node});
         return CallGlobal("sym.AnalyzerSimplify", {an, (v - k).node, Any::Int(2)});
       },
       2},
      {"a constraint entered and left",
       [&](const Any& an) {
         Any exit = CallGlobal("sym.AnalyzerEnterConstraintContext", {an, dsl::Lt(i + j, 3).node});
         Any proved = CallGlobal("sym.AnalyzerCanProve", {an, dsl::Lt(i, 3).node, Any::Int(0)});
         ffi_host::Call(exit.as_obj(), std::span<const Any>());
         return proved;
       },
       2},
      {"a linear equation",
       [&](const Any&) {
         return CallGlobal("sym.DetectLinearEquation", {(i * 3 + j * 2 + k).node, b::Array({i.node, j.node})});
       },
       1},
  };
  auto analyzer = [&] {
    Any an = CallGlobal("sym.Analyzer", {});
    for (const dsl::E& var : {i, j, k}) CallGlobal("sym.AnalyzerBind", {an, var.node, Range(var, 8)});
    return an;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Any own = c.call(analyzer());
    const Any an = analyzer();
    Any foreign;
    size_t moves = 0;
    test_support::OnForeignStack([&] {
      const size_t before = ffi_host::stack_guard::FreshStacks();
      foreign = c.call(an);
      moves = ffi_host::stack_guard::FreshStacks() - before;
    });
    EXPECT_TRUE(CallGlobal("ffi.StructuralEqual", {own, foreign, Any::Bool(true), Any::Bool(false)}).as_bool())
        << dsl::Text(own) << " against " << dsl::Text(foreign);
    EXPECT_EQ(moves, c.calls);
  }
}

}  // namespace
}  // namespace analyzer_stack_test
