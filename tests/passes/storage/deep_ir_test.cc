// Deep IR through every pass of the family on a small stack: each level of
// their walks goes through the stack guard.
#include <gtest/gtest.h>

#include "../../support/small_stack.h"
#include "passes/storage/flatten_buffer.h"
#include "passes/storage/lower_warp_memory.h"
#include "passes/storage/pointer_value_type_rewrite.h"
#include "passes/storage/storage_rewrite.h"
#include "storage_fixtures.h"
#include "tvm/vura/prim_func.h"

namespace deep_ir_test {
namespace {

using namespace storage_test;  // NOLINT: the storage tests' vocabulary
using tvm::vura::stmt::PrimFunc;

class DeepIr : public StorageTest {};

// A store of a chain of `depth` additions into a warp buffer, at the bottom
// of `depth` nested conditionals, in a kernel of 32 lanes.
Any DeepKernel(int depth) {
  Any t = Var("t"), c = Var("c");
  Any w = Buffer("W", {I32(32)}, {.scope = "warp"});
  Any chain = tvm_test::FloatImm("float32", 0.0);
  for (int k = 0; k < depth; ++k) chain = Add(chain, tvm_test::FloatImm("float32", 1.0));
  Any nest = Store(w, chain, {t});
  for (int k = 0; k < depth; ++k) nest = If(Lt(c, I32(k)), nest);
  Any body = Seq({Alloc(w), ThreadExtent(IterVar(t, "threadIdx.x", 32), I32(32), nest)});
  return Func({c}, body, Target("cuda"));
}

TEST_F(DeepIr, EveryPassRunsOnASmallStack) {
  constexpr int kDepth = 600;
  test_support::OnThread(test_support::kSmallStack, [&] {
    auto func = DeepKernel(kDepth).as<PrimFunc>();
    PrimFunc flat = passes::storage::flatten_buffer_prim_func(func);
    EXPECT_FALSE(flat->body.ref().same_as(func->body.ref()));
    PrimFunc retyped = passes::storage::pointer_value_type_rewrite_prim_func(flat);
    EXPECT_TRUE(retyped->body.ref().same_as(flat->body.ref()));
    PrimFunc lowered = passes::storage::lower_warp_memory_prim_func(retyped);
    EXPECT_EQ(TypeOf(At(Item(At(At(Any(lowered), "body"), "stmts"), 0), "buffer")),
              "Buffer((1), float32, \"local\")");
    // The local buffer is used under the launch: allocated in front of it.
    PrimFunc planned = passes::storage::storage_rewrite_prim_func(lowered);
    Any stmts = At(At(Any(planned), "body"), "stmts");
    EXPECT_EQ(Size(stmts), 2);
    EXPECT_EQ(TypeOf(At(Item(stmts, 0), "buffer")), "Buffer((1), float32, \"local\")");
  });
}

}  // namespace
}  // namespace deep_ir_test
