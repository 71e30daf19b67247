// What a pass hands the host, counted at the door every host call goes
// through while a pass net is open: the expressions and statements handed
// over once per path (a shared one at every path to it), by what the
// called function walks, and nothing outside a net.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "ssa_fixtures.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/ir/node_net.h"
#include "tvm/transform/host_work.h"
#include "tvm/transform/pass_net.h"

namespace ssa_test {
namespace host_work_test {
namespace {

using tvm::transform::handed_occurrences;
using tvm::transform::HostWalk;
using tvm::transform::host_walk_of;
using HostWork = NoLeaks;

// e_levels, e_0 = x + 1, e_k = e_{k-1} * e_{k-1}: 2^(levels + 1) - 1
// occurrences of its levels + 1 operations.
Expr Shared(const ir::Var& x, int levels) {
  Expr e = Add(x, Int(1));
  for (int k = 0; k < levels; ++k) e = Mul(e, e);
  return e;
}
uint64_t PathsOf(int levels) { return (uint64_t{2} << levels) - 1; }

TEST_F(HostWork, HandedValuesCountEveryPathToEachNode) {
  const ir::Var x = Var("x"), y = Var("y");
  const vura::BufferVar a = Buffer("A", {Int(16)});
  const Expr small = Shared(x, 3), middle = Shared(x, 5), wide = Shared(x, 20);
  const Stmt store = Store(a, wide, {small});
  struct Case {
    const char* name;
    std::vector<Any> values;
    uint64_t occurrences;
  };
  const Case cases[] = {
      {"variables and literals walk nothing", {Any(x), Any(Int(3))}, 0},
      {"a small shared expression, path by path", {Any(small)}, PathsOf(3)},
      {"a wide one, each node once", {Any(wide)}, PathsOf(20)},
      {"handed twice", {Any(wide), Any(wide)}, 2 * PathsOf(20)},
      {"in an array and a range",
       {Any(tvm_ffi::Array({Any(small), Any(small)})), Any(ir::Range::from_min_extent_with_span(small, wide, std::nullopt))},
       3 * PathsOf(3) + PathsOf(20)},
      {"under a let, a store and a map",
       {Any(Let(y, wide, Add(y, small))), Any(Store(a, wide, {small})),
        Any(tvm_ffi::Map{{Any(x), Any(ir::Range::from_min_extent_with_span(Int(0), wide, std::nullopt))}})},
       (2 + PathsOf(20) + PathsOf(3)) + (1 + PathsOf(20) + PathsOf(3)) + PathsOf(20)},
      {"a large statement handed again, as large", {Any(store), Any(Func({a}, store))},
       (1 + PathsOf(20) + PathsOf(3)) + (2 + PathsOf(20) + PathsOf(3))},
      {"a shared expression met again counts what its first walk found",
       {Any(Add(middle, middle)), Any(middle)}, 1 + 3 * PathsOf(5)},
      {"and so in a later handing", {Any(Mul(middle, Int(2))), Any(middle)}, 1 + 2 * PathsOf(5)},
      {"saturating", {Any(Shared(x, 70))}, support::checked::kMaxCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<tvm_ffi::AnyView> views(c.values.begin(), c.values.end());
    EXPECT_EQ(handed_occurrences(views), c.occurrences);
  }
}

TEST_F(HostWork, WhatEachHostFunctionWalks) {
  struct Case {
    const char* name;
    HostWalk walk;
  };
  const Case cases[] = {
      {"sym.AnalyzerSimplify", HostWalk::kEveryPath},
      {"sym.IterMapSimplify", HostWalk::kEveryPath},
      {"ffi.StructuralEqual", HostWalk::kEveryPath},
      {"s_tir.analysis.is_pure_function", HostWalk::kEveryPath},
      {"a function no table names", HostWalk::kEveryPath},
      {"", HostWalk::kEveryPath},  // a function object called without a name
      {"sym.Analyzer", HostWalk::kHandedOnly},
      {"prim._OpFloorDiv", HostWalk::kHandedOnly},
      {"ffi.Map", HostWalk::kHandedOnly},
      {"target.Target", HostWalk::kHandedOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_walk_of(c.name), c.walk);
  }
}

// Every call a pass net sees counts at the door, before the host is called:
// a query by what it hands over, whether called by name or as a function
// object, and a constructor of the same operands nothing; outside a net,
// nothing is counted.
TEST_F(HostWork, EveryHostCallCountsAtTheDoorBeforeTheHostIsCalled) {
  const ir::Var x = Var("x");
  const Expr deep = Shared(x, 40);
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  static tvm_ffi::GlobalFunction multiply("prim._OpMul");
  struct Case {
    const char* name;
    void (*call)(const Expr& e);
    bool refused;
  };
  const Case cases[] = {
      {"a query by name", [](const Expr& e) { hash(e, false, false); }, true},
      {"the same function object, unnamed",
       [](const Expr& e) { tvm_ffi::Function::get_global_required("ffi.StructuralHash")(e, false, false); }, true},
      {"an analyzer query", [](const Expr& e) { tvm::analysis::Analyzer::new_().const_int_bound(e); }, true},
      {"a constructor", [](const Expr& e) { multiply(e, e, tvm_ffi::AnyView()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    {
      const tvm::transform::PassNet net("p", {});
      error = ErrorOf([&] { c.call(deep); });
    }
    EXPECT_EQ(error.starts_with("RuntimeError: p: ") && error.find(" nodes built, more than the ") != std::string::npos,
              c.refused)
        << error;
    if (c.refused) {
      // Outside a net the host walks it (the test host each shared node once).
      EXPECT_EQ(ErrorOf([&] { c.call(deep); }), "");
    }
  }
  EXPECT_EQ(tvm::ir::current_node_net(), nullptr);
}

}  // namespace
}  // namespace host_work_test
}  // namespace ssa_test
