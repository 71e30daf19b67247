// Thread axis remapping: launch attributes and uses of the old thread
// variables, the launch-parameter attribute, loops, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "ffi/array.h"
#include "passes/tile/remap_thread_axis.h"
#include "ssa/ssa_fixtures.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace remap_thread_axis_test {
namespace {

using namespace ssa_test;  // NOLINT: the pass tests' vocabulary
using tvm_test::Field;
using passes::tile::ThreadAxisRemap;

class RemapThreadAxis : public NoLeaks {};


// Each row maps a thread tag to the axis that replaces it. Tags are converted to the library's
// string type because they serve as keys of a runtime map.
ThreadAxisRemap Table(std::vector<std::pair<std::string, Any>> rows) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [tag, axis] : rows) entries.emplace_back(Any(tvm_ffi::String(tag)), axis);
  return ThreadAxisRemap(tvm_ffi::Map::from(entries));
}

PrimFunc Remap(const PrimFunc& func, ThreadAxisRemap table) {
  return passes::tile::remap_thread_axis_prim_func(func, std::move(table));
}

// Launches tx (threadIdx.x, with a span) and bx (blockIdx.x) over a store
// that uses both.
struct Launch {
  // Members are initialized in the order of their declaration and each builds on earlier ones: the
  // axes need the variables, inner needs tx_axis, extent and a, and func needs body. Moving one
  // above what it uses would read an object not yet constructed.
  ir::Var tx = Var("tx"), bx = Var("bx"), ty = Var("ty");
  Any tx_axis = ThreadIterVar(tx, 64, "threadIdx.x");
  Any bx_axis = ThreadIterVar(bx, 8, "blockIdx.x");
  Any new_axis = ThreadIterVar(ty, 64, "threadIdx.y");
  vura::BufferVar a = Buffer("A", {Int(512)});
  // Kept as a member so that a test can check that this very node, and not an equal constant, is
  // still the value of the launch.
  Expr extent = Int(64);
  Stmt inner = vura::AttrStmt::with_span(tx_axis, "thread_extent", extent,
                                         Store(a, Add(tx, bx), {tx}), tvm_lib::SpanAt(4));
  Stmt body = Attr(bx_axis, "thread_extent", Int(8), inner);
  PrimFunc func = Func({}, body);
};

TEST_F(RemapThreadAxis, LaunchesOfListedTagsTakeTheNewAxis) {
  Launch l;
  // Only threadIdx.x is listed. The inner launch and the uses of tx change, while the launch over
  // blockIdx.x and the variable bx pass through.
  PrimFunc remapped = Remap(l.func, Table({{"threadIdx.x", l.new_axis}}));
  EXPECT_EQ(Repr(*remapped->body.value()),
            R"(with attr(vura.IterVar(dom=range(0, 8), var=bx, iter_type=1, thread_tag="blockIdx.x", span=None), "thread_extent", 8):
  with attr(vura.IterVar(dom=range(0, 64), var=ty, iter_type=1, thread_tag="threadIdx.y", span=None), "thread_extent", 64):
    A[ty] = ty + bx)");
  Any outer = Any(*remapped->body.value());
  Any inner = Field(outer, "body");
  // The new launch holds the axis object from the table itself, not a copy, so its variable is the
  // same ty that replaces tx in the body.
  EXPECT_TRUE(Same(Field(inner, "node"), l.new_axis.as<ObjectRef>()));
  EXPECT_TRUE(Same(Field(inner, "value"), l.extent)) << "the extent expression is kept";
  EXPECT_TRUE(Field(inner, "span").is_none());
  // The outer statement has a changed body, but its node is still the original axis object, since
  // its tag is not in the table.
  EXPECT_TRUE(Same(Field(outer, "node"), l.bx_axis.as<ObjectRef>()));
  // The host pipeline runs the pass object, which holds its table.
  auto pass = passes::tile::remap_thread_axis_pass(Table({{"threadIdx.x", l.new_axis}}));
  // The two runs produce separate functions, so they are compared by structure.
  EXPECT_TRUE(tvm_test::StructurallyEqual(RunPass(pass, Any(l.func)), Any(remapped)));
}

TEST_F(RemapThreadAxis, AnEmptyTableGivesANewFunctionWithTheSameBody) {
  Launch l;
  PrimFunc remapped = Remap(l.func, Table({}));
  EXPECT_FALSE(Same(Any(remapped), l.func));
  EXPECT_TRUE(Same(Any(*remapped->body.value()), l.body));
}

TEST_F(RemapThreadAxis, LaunchParametersAreReplacedByTag) {
  Launch l;
  // The order of this array is kept. Entry 0 has the listed tag and is replaced in place, while
  // entry 1 stays the same object.
  std::vector<Any> params{l.tx_axis, l.bx_axis};
  PrimFunc func = tvm::transform::utils::with_prim_func_attr(
      l.func, "vura.kernel_launch_params", Any(tvm_ffi::Array::from(params)));
  PrimFunc remapped = Remap(func, Table({{"threadIdx.x", l.new_axis}}));
  auto written = remapped->attrs->dict.at(Any("vura.kernel_launch_params")).as<tvm_ffi::Array>();
  ASSERT_EQ(written.size(), 2);
  EXPECT_EQ(written[0].object(), l.new_axis.object());
  EXPECT_EQ(written[1].object(), l.bx_axis.object());
}

TEST_F(RemapThreadAxis, LoopsKeepTheirVariablesAndBindings) {
  Launch l;
  ir::Var i = Var("i");
  // The old thread variable appears in the loop's extent and in the stored value, and both must
  // become ty. The loop's own variable i has no thread tag to look up and remains the same object.
  Stmt loop = Loop(i, Int(0), l.tx, Store(l.a, l.tx, {i}));
  PrimFunc func = Func({}, Attr(l.tx_axis, "thread_extent", Int(64), loop));
  Any remapped = Any(*Remap(func, Table({{"threadIdx.x", l.new_axis}}))->body.value());
  EXPECT_EQ(Repr(Field(remapped, "body")), "for i in range(ty):\n  A[i] = ty");
  EXPECT_TRUE(Same(Field(Field(remapped, "body"), "loop_var"), i));
}

TEST_F(RemapThreadAxis, Refusals) {
  Launch l;
  ir::Var other = Var("other");
  Any untagged = ThreadIterVar(l.tx, 64, "");
  Stmt store = Store(l.a, l.tx, {Int(0)});
  struct Case {
    const char* name;
    Stmt body;
    std::string error;
  };
  // In the second case tx is launched as threadIdx.x, which maps to ty, and again as blockIdx.x,
  // which maps to other. Uses of tx would then have two replacements, so the function is refused.
  const Case cases[] = {
      {"an empty tag, even without remapping", Attr(untagged, "thread_extent", Int(64), store),
       "RuntimeError: thread_extent IterVar must have a non-empty thread tag"},
      {"one variable under two tags mapped apart",
       Seq({Attr(l.tx_axis, "thread_extent", Int(64), store),
            Attr(ThreadIterVar(l.tx, 8, "blockIdx.x"), "thread_extent", Int(8), store)}),
       "RuntimeError: one thread variable cannot be remapped to two different axes"},
      {"a launch over no IterVar", Attr(Any(Int(0)), "thread_extent", Int(64), store),
       "TypeError: Cannot convert from type `ir.IntImm` to `vura.IterVar`"},
  };
  // Both tags need a row here, with different variables, for the second case to conflict at all.
  ThreadAxisRemap table =
      Table({{"threadIdx.x", l.new_axis}, {"blockIdx.x", ThreadIterVar(other, 8, "blockIdx.x")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is passed by value, so each case works on its own copy of the handle and the loop
    // can use it again.
    EXPECT_EQ(ErrorOf([&] { Remap(Func({}, c.body), table); }), c.error);
  }
  // The tag is checked even when the table has no rows, so an empty table does not skip the walk
  // over the launches.
  EXPECT_EQ(ErrorOf([&] { Remap(Func({}, cases[0].body), Table({})); }), cases[0].error);
}

}  // namespace
}  // namespace remap_thread_axis_test
