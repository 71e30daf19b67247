// Opaque VURa lowering: thread-bound loops made launch attributes, unit
// loops removed with their variables replaced, pragma annotations made
// attribute statements, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "ffi/array.h"
#include "ffi/map.h"
#include "passes/tile/lower_vura_opaque.h"
#include "ssa/ssa_fixtures.h"
#include "tvm/ir/literal.h"

namespace lower_vura_opaque_test {
namespace {

using namespace ssa_test;  // NOLINT: the pass tests' vocabulary
using tvm_test::Field;

class LowerOpaque : public NoLeaks {};

// Wraps the body in a function without parameters, runs the lowering directly and unwraps the new
// body. Variables that the body uses from outside, such as n, are simply free in that function.
Any Lower(const Stmt& body) {
  return *passes::tile::lower_vura_opaque_prim_func(Func({}, body))->body.value();
}

Any Item(const Any& seq, int64_t index) {
  return Any(Field(seq, "stmts").as<tvm_ffi::Array>()[index]);
}

// A loop of `kind` with a span, bound to `binding` when it is given.
Stmt SpannedLoop(const ir::Var& var, const Expr& min, const Expr& extent, const Stmt& body,
                 int32_t kind, std::optional<Any> binding = std::nullopt,
                 tvm_ffi::Map annotations = {}) {
  // Without a binding the loop gets an empty optional, not a null IterVar. The fixed span is there
  // so that a test can tell whether the lowering kept it or built a new node without one.
  std::optional<vura::IterVar> iter_var;
  if (binding) iter_var = binding->as<vura::IterVar>();
  return vura::For::with_metadata(var, min, extent, kind, body, iter_var, std::move(annotations),
                                  std::nullopt, tvm_lib::SpanAt(3));
}

TEST_F(LowerOpaque, ThreadBoundLoopsBecomeLaunchAttributes) {
  struct Case {
    const char* tag;
    const char* key;
  };
  // The attribute key is chosen by the thread tag: both forms of "vthread", with and without an
  // axis suffix, give "virtual_thread", while "threadIdx.x" gives "thread_extent".
  const Case cases[] = {
      {"threadIdx.x", "thread_extent"},
      {"vthread.y", "virtual_thread"},
      {"vthread", "virtual_thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The loop runs over tx and its binding names another variable, bound. If the two were one
    // object, the test could not show which of them ends up in the launch.
    ir::Var tx = Var("tx"), bound = Var("bound");
    vura::BufferVar a = Buffer("A", {Int(128)});
    Any lowered = Lower(SpannedLoop(tx, Int(0), Int(128), Store(a, Int(1), {tx}), vura::THREAD_BINDING,
                                     ThreadIterVar(bound, 128, c.tag)));
    EXPECT_EQ(Repr(lowered), "with attr(vura.IterVar(dom=range(0, 128), var=tx, iter_type=1, thread_tag=\"" +
                                 std::string(c.tag) + "\", span=None), \"" + c.key +
                                 "\", 128):\n  A[tx] = 1");
    // The loop's own variable is launched, not the binding's.
    EXPECT_TRUE(Same(Field(Field(lowered, "node"), "var"), tx));
  }
}

TEST_F(LowerOpaque, UnitLoopsWithoutAnnotationsDisappear) {
  ir::Var i = Var("i"), n = Var("n"), tx = Var("tx");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // A loop of extent 1 gives i the single value n, so A[i] = i + 1 becomes A[n] = n + 1. The start
  // need not be a constant, and both the index and the stored value are rewritten.
  EXPECT_EQ(Repr(Lower(Loop(i, n, Int(1), Store(a, Add(i, Int(1)), {i})))), "A[n] = n + 1");
  // A start of another data type is cast to the variable's.
  Any wide_start = tvm_test::Var("m", "int64");
  // The node is assembled field by field so that the int64 start m can stand next to the int32
  // variable i. The cast in the result keeps the type that each use of i had before.
  Any loop = tvm_test::Node("vura.For", {{"loop_var", Any(i)},
                                         {"min", wide_start},
                                         {"extent", Any(Int(1))},
                                         {"kind", Any(0)},
                                         {"body", Any(Store(a, Int(0), {i}))},
                                         {"annotations", Any(tvm_ffi::Map())}});
  EXPECT_EQ(Repr(Lower(loop.as<Stmt>())), "A[cast(int32, m)] = 0");
  // An annotated unit loop stays, its variable too.
  tvm_ffi::Map annotated{{Any("note"), Any(int64_t{1})}};
  Any kept = Lower(SpannedLoop(i, n, Int(1), Store(a, Int(0), {i}), vura::SERIAL, std::nullopt, annotated));
  EXPECT_EQ(Repr(kept), "for i in range(n, n + 1):\n  A[i] = 0");
  // A thread-bound unit loop is launched, its variable replaced inside.
  Any launched = Lower(SpannedLoop(tx, n, Int(1), Store(a, Int(0), {tx}), vura::THREAD_BINDING,
                                    ThreadIterVar(tx, 1, "threadIdx.x")));
  // The launch itself remains and only the uses of tx inside become n. With the extent of 128 in
  // the first test the body keeps tx, so the replacement depends on the extent being 1.
  EXPECT_EQ(Repr(Field(launched, "body")), "A[n] = 0");
}

TEST_F(LowerOpaque, PragmaAnnotationsBecomeAttributesSmallestKeyOutermost) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(8)});
  tvm_ffi::Map annotations{{Any("pragma_b"), Any(Int(2))},
                           {Any("pragma_a"), Any("text")},
                           {Any("pragma_unroll"), Any(int64_t{1})},
                           {Any("note"), Any(int64_t{5})}};
  Any lowered = Lower(SpannedLoop(i, Int(0), Int(8), Store(a, Int(0), {i}), vura::SERIAL,
                                   std::nullopt, annotations));
  EXPECT_EQ(Repr(lowered), R"(with attr(i, "pragma_a", "text"):
  with attr(i, "pragma_b", 2):
    for i in range(8):
      A[i] = 0)");
  Any loop = Field(Field(lowered, "body"), "body");
  auto kept = Field(loop, "annotations").as<tvm_ffi::Map>();
  EXPECT_EQ(kept.size(), 2);
  EXPECT_TRUE(kept.contains(Any("pragma_unroll")) && kept.contains(Any("note")));
  // The loop was built with a span, so its absence shows that a loop whose annotations change is
  // built anew without it.
  EXPECT_TRUE(Field(loop, "span").is_none());
}

TEST_F(LowerOpaque, BuffersFollowAReplacedVariable) {
  ir::Var i = Var("i"), n = Var("n");
  // The shape of B mentions i. Replacing i by n therefore changes the buffer's type, and with it
  // the buffer variable, not only the index in the store.
  vura::BufferVar b = Buffer("B", {Add(i, Int(1))}, "local");
  Any lowered = Lower(Loop(i, n, Int(1), Seq({Alloc(b), Store(b, Int(0), {i})})));
  Any allocated = Field(Item(lowered, 0), "buffer");
  EXPECT_FALSE(Same(allocated, b));
  EXPECT_EQ(Repr(Field(Field(allocated, "ty"), "shape")), "[n + 1]");
  // The allocation and the store must share one replacement object. Two equal-looking variables
  // would leave the store writing to a buffer that was never allocated.
  EXPECT_EQ(Field(Item(lowered, 1), "buffer").object(), allocated.object());
}

TEST_F(LowerOpaque, Refusals) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(8)});
  Stmt body = Store(a, Int(0), {i});
  struct Case {
    const char* name;
    Stmt loop;
    std::string error;
  };
  const Case cases[] = {
      {"a thread-bound loop without its IterVar", Loop(i, Int(0), Int(8), body, vura::THREAD_BINDING),
       "TypeError: a thread-binding For node requires an IterVar"},
      {"an array pragma",
       SpannedLoop(i, Int(0), Int(8), body, vura::SERIAL, std::nullopt,
                   tvm_ffi::Map{{Any("pragma_x"), Any(tvm_ffi::Array())}}),
       "TypeError: VURA pragma values must be primitive expressions or strings"},
      {"a plain integer pragma",
       SpannedLoop(i, Int(0), Int(8), body, vura::SERIAL, std::nullopt,
                   tvm_ffi::Map{{Any("pragma_x"), Any(int64_t{2})}}),
       "TypeError: VURA pragma values must be primitive expressions or strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Lower(c.loop); }), c.error);
    // The pass object must let the same error through unchanged, with no text added by the runner.
    EXPECT_EQ(ErrorOf([&] { RunPass(passes::tile::lower_vura_opaque_pass(), Any(Func({}, c.loop))); }),
              c.error);
  }
}

}  // namespace
}  // namespace lower_vura_opaque_test
