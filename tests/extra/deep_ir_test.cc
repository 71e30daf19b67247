// Deep IR through the structural framework: walks, visits and rewrites of
// 100,000 nesting levels on a 256 KiB thread, the depth limit's error as the
// host sees it, and releasing graphs a million levels deep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/small_stack.h"
#include "ffi/export.h"
#include "frontend/ir_queries.h"
#include "mutate_fixtures.h"
#include "support/stack_guard.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"

namespace mutate_test {
namespace deep_ir_test {
namespace {

using test_support::kSmallStack;
using test_support::OnThread;

constexpr int64_t kDepth = 100000;

// x + 1 + 1 + ...: `depth` additions nested on the left, all of one literal.
Any DeepSum(const Any& x, int64_t depth) {
  Any one = Int(1);
  Any sum = x;
  for (int64_t i = 0; i < depth; ++i) sum = Add(sum, one);
  return sum;
}

// `depth` sequences, each the only statement of the next, around the
// evaluation of x: walked and rebuilt through the host's array hooks.
Any DeepSequences(const Any& x, int64_t depth) {
  Any stmt = tvm_test::Evaluate(x);
  for (int64_t i = 0; i < depth; ++i) stmt = tvm_test::Node("vura.SeqStmt", {{"stmts", tvm_test::Array({stmt})}});
  return stmt;
}

// A nest of kDepth levels of one kind around the variable x.
struct Nest {
  const char* kind;
  Any (*build)(const Any& x, int64_t depth);
  Any (*inner)(const Any& level);  // the next level down
};
const Nest kNests[] = {
    {"prim.Add", &DeepSum, [](const Any& add) { return FieldOf(add, "lhs"); }},
    {"vura.SeqStmt", &DeepSequences,
     [](const Any& seq) { return Any(FieldOf(seq, "stmts").as<tvm_ffi::Array>()[0]); }},
};

// Counts the objects of one kind it meets.
struct KindCounter {
  std::string_view kind;
  int64_t* count;
  WalkDecision dispatch_walk(AnyView value, uint32_t) {
    if (value.type_name() == kind) ++*count;
    return WalkDecision::descend();
  }
};

class DepthLimit {
 public:
  explicit DepthLimit(size_t limit) : saved_(support::set_depth_limit(limit)) {}
  DepthLimit(const DepthLimit&) = delete;
  DepthLimit& operator=(const DepthLimit&) = delete;
  ~DepthLimit() { support::set_depth_limit(saved_); }

 private:
  size_t saved_;
};

std::string LimitMessage(size_t limit) {
  return "IR nesting reached " + std::to_string(limit + 1) + " levels, beyond the walk depth limit of " +
         std::to_string(limit) + " levels";
}

using DeepIr = NoLeaks;

TEST_F(DeepIr, WalksAndNumbersEveryLevelOnASmallStack) {
  SKIP_DEEP_WALKS();
  for (const Nest& nest : kNests) {
    SCOPED_TRACE(nest.kind);
    Any x = Var("x");
    Any root = nest.build(x, kDepth);
    OnThread(kSmallStack, [&] {
      for (bool post_order : {false, true}) {
        SCOPED_TRACE(post_order ? "post-order" : "pre-order");
        int64_t levels = 0;
        EXPECT_FALSE(structural_walk(Ref(root), KindCounter{nest.kind, &levels}, post_order).has_value());
        EXPECT_EQ(levels, kDepth);
      }
    });
  }
  Any x = Var("x");
  Any sum = DeepSum(x, kDepth);
  OnThread(kSmallStack, [&] {
    tvm_ffi::Array nodes = frontend::post_order_nodes(Ref(sum));
    ASSERT_EQ(nodes.size(), kDepth + 2);  // the variable, the literal, every addition
    EXPECT_TRUE(Same(Any(nodes[0]), x));
    EXPECT_EQ(nodes[1].type_name(), "ir.IntImm");
    EXPECT_TRUE(Same(Any(nodes[kDepth + 1]), sum));
  });
  EXPECT_EQ(support::current_depth(), 0u);
}

TEST_F(DeepIr, RewritingTheInnermostLeafRebuildsEveryLevel) {
  SKIP_DEEP_WALKS();
  for (const Nest& nest : kNests) {
    Any x = Var("x"), z = Var("z");
    Any root = nest.build(x, kDepth);
    OnThread(kSmallStack, [&] {
      for (bool children_first : {true, false}) {
        SCOPED_TRACE(std::string(nest.kind) + (children_first ? ", children first" : ", node first"));
        Any rewritten = Substitute(Any(root), x, z, children_first);
        Any old_level = root, new_level = rewritten;
        int64_t rebuilt = 0;
        for (; new_level.type_name() == nest.kind && !Same(new_level, old_level); ++rebuilt) {
          new_level = nest.inner(new_level);
          old_level = nest.inner(old_level);
        }
        EXPECT_EQ(rebuilt, kDepth);
        EXPECT_FALSE(Same(new_level, old_level));
      }
    });
  }
}

TEST_F(DeepIr, BeyondTheLimitAWalkFailsWithTheLimitAndItsContext) {
  constexpr size_t kLimit = 1000;
  DepthLimit limit(kLimit);
  Any x = Var("x");
  Any sum = DeepSum(x, 2 * kLimit);
  int64_t adds = 0;
  EXPECT_FALSE(structural_walk(Ref(DeepSum(x, kLimit - 2)), KindCounter{"prim.Add", &adds}, false).has_value());
  try {
    structural_walk(Ref(sum), KindCounter{"prim.Add", &adds}, false);
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_EQ(e.message(), LimitMessage(kLimit));
    // A field line and an object line for each addition the walk entered,
    // innermost first, as any error of a visit gets them.
    std::vector<std::string> lines = ContextLines(e);
    ASSERT_EQ(lines.size(), 2 * kLimit);
    // The last level open is the type of an addition (its first field).
    EXPECT_EQ(lines[0], "[native structural visit] field `ty`");
    EXPECT_EQ(lines[1], "[native structural visit] object `prim.Add`");
    EXPECT_EQ(lines[2], "[native structural visit] field `lhs`");
    EXPECT_EQ(lines.back(), "[native structural visit] object `prim.Add`");
    // The failing path starts at the innermost addition entered.
    Any innermost = sum;
    for (size_t level = 1; level < kLimit; ++level) innermost = FieldOf(innermost, "lhs");
    std::vector<Any> path = ContextPath(e, nullptr);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(Same(path[0], innermost));
  }
  try {
    Substitute(Any(sum), x, Var("z"));
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind() + ": " + e.message(), "RuntimeError: " + LimitMessage(kLimit));
    std::vector<std::string> lines = ContextLines(e);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[native structural map] field `ty`");
  }
  EXPECT_EQ(support::current_depth(), 0u);
}

TEST_F(DeepIr, AnErrorFromTheBottomKeepsALinePerLevelAndItsInnermostPath) {
  SKIP_DEEP_WALKS();
  Any x = Var("x");
  Any sum = DeepSum(x, kDepth);
  struct FailAtVariables {
    WalkDecision dispatch_walk(AnyView value, uint32_t) {
      if (value.type_name() != "ir.Var") return WalkDecision::descend();
      return WalkDecision::fail(tvm_ffi::Error("ValueError", "bottom"));
    }
  };
  try {
    structural_walk(Ref(sum), FailAtVariables{}, false);
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind() + ": " + e.message(), "ValueError: bottom");
    EXPECT_EQ(ContextLines(e).size(), 2 * kDepth + 1);
    // Extending the path copies it, so it stops growing at 256 objects.
    std::vector<Any> path = ContextPath(e, nullptr);
    ASSERT_EQ(path.size(), 256u);
    EXPECT_TRUE(Same(path[0], x));
  }
}

TEST_F(DeepIr, TheHostGetsTheLimitAsARuntimeError) {
  constexpr size_t kLimit = 1000;
  DepthLimit limit(kLimit);
  Any sum = DeepSum(Var("x"), 2 * kLimit);
  TVMFFIAny result{};
  const int rc = tvm_ffi::detail::ExportAdapter<&frontend::post_order_nodes>::call(
      "talvex_post_order_nodes", &sum.raw(), 1, &result);
  ASSERT_EQ(rc, -1);
  tvm_ffi::Error raised = tvm_ffi::Error::from_raised("talvex_post_order_nodes");
  EXPECT_EQ(raised.kind() + ": " + raised.message(), "RuntimeError: " + LimitMessage(kLimit));
}

TEST_F(DeepIr, AMillionNestedNodesAreReleasedOnASmallStack) {
  constexpr int64_t kMillion = 1000000;
  // The test host's nodes, and nodes the library makes.
  Any host_chain = DeepSum(Var("x"), kMillion);
  tvm::ir::PrimExpr x = tvm::ir::PrimExpr::unchecked(tvm::ir::Var::new_("x", "int32"));
  tvm::ir::PrimExpr one = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", 1));
  tvm::ir::PrimExpr library_chain = x;
  for (int64_t i = 0; i < kMillion; ++i) {
    library_chain = tvm::ir::PrimExpr::unchecked(
        tvm::prim::Add::from_complete_fields(std::nullopt, x->ty, library_chain, one));
  }
  std::vector<Any> chains{std::move(host_chain), Any(std::move(library_chain))};
  OnThread(kSmallStack, [&] { chains.clear(); });
}

}  // namespace
}  // namespace deep_ir_test
}  // namespace mutate_test
