// Deep IR through the defaults on a host worker's small stack: a statement
// nest rewritten and visited level by level, tile-primitive arguments nested
// in arrays, and the depth limit's error.
#include <string>

#include "../support/small_stack.h"
#include "defaults_fixtures.h"
#include "passes/defaults/visit.h"
#include "support/stack_guard.h"

namespace defaults_test {
namespace deep_defaults_test {
namespace {

namespace extra = tvm_ffi::extra;
using test_support::kSmallStack;
using test_support::OnThread;

constexpr int64_t kDepth = 100000;

// IfThenElse(1, IfThenElse(1, ... Evaluate(7))), `depth` conditionals deep.
Any DeepBranches(int64_t depth) {
  // One condition object is shared by all levels. A visit still meets it once per level, which the
  // literal count below relies on.
  Any condition = Int(1);
  Any stmt = Eval(7);
  // Built from the inside out in a loop, so construction itself needs no deep recursion.
  for (int64_t i = 0; i < depth; ++i) {
    stmt = tvm_test::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", stmt}});
  }
  return stmt;
}

// [[[... [7] ...]]], `depth` arrays deep.
Any DeepArrays(int64_t depth) {
  Any value = Int(7);
  for (int64_t i = 0; i < depth; ++i) value = tvm_test::Array({value});
  return value;
}

// The innermost literal of a value made by DeepBranches or DeepArrays.
std::string Innermost(Any value) {
  // Follows one child per turn in a loop, so reading the result takes constant stack at whatever
  // depth. A conditional is followed through its then branch, and an empty array has no element 0
  // to follow.
  while (true) {
    if (value.type_name() == "vura.IfThenElse") {
      value = FieldOf(value, "then_branch");
    } else if (value.type_name() == "ffi.Array") {
      value = ElementOf(value, 0);
    } else if (value.type_name() == "vura.Evaluate") {
      value = FieldOf(value, "value");
    } else {
      return Describe(value.view());
    }
  }
}

// The counter is a local reached through a pointer in the visitor's state. The handler counts a
// literal and then calls the default visit, which brings the children back to the same handler;
// without that call the walk would end at the root.
int64_t VisitedLiterals(const Any& root) {
  int64_t literals = 0;
  extra::VisitCallbacks visitor(&literals, extra::catch_all([](extra::VisitContext<int64_t*>& ctx, AnyView value) {
                                  if (value.type_name() == "ir.IntImm") ++*ctx.state();
                                  return defaults::visit_stmt_expr_default(ctx, value);
                                }));
  extra::visit_root(visitor, root.view());
  return literals;
}

// Sets the walk depth limit for one scope. The setter returns the previous limit, which the
// destructor puts back, also when a test leaves early. Copying is deleted because a second object
// would restore the limit again at its own end.
class DepthLimit {
 public:
  explicit DepthLimit(size_t limit) : saved_(support::set_depth_limit(limit)) {}
  DepthLimit(const DepthLimit&) = delete;
  DepthLimit& operator=(const DepthLimit&) = delete;
  ~DepthLimit() { support::set_depth_limit(saved_); }

 private:
  size_t saved_;
};

using DeepDefaults = NoLeaks;

TEST_F(DeepDefaults, AStatementNestIsRewrittenAndVisitedOnASmallStack) {
  const Any root = DeepBranches(kDepth);
  OnThread(kSmallStack, [&] {
    Rewriter rewriter;
    rewriter.replace[7] = Int(8);
    // The result is local to this lambda, so the rewritten nest is also released here, on the
    // worker's stack.
    Any out = frame::run(rewriter, root);
    EXPECT_FALSE(Same(out, root));
    EXPECT_EQ(Innermost(out), "8");
    // 100000 conditions plus the innermost 7 make 100001 literals.
    EXPECT_EQ(VisitedLiterals(root), kDepth + 1);
  });
}

TEST_F(DeepDefaults, NestedTileArgumentsAreRewrittenAndVisitedOnASmallStack) {
  const Any call = TileCall({DeepArrays(kDepth)});
  OnThread(kSmallStack, [&] {
    Rewriter rewriter;
    rewriter.replace[7] = Int(8);
    Any out = frame::run(rewriter, call);
    EXPECT_EQ(Innermost(ElementOf(FieldOf(out, "args"), 0)), "8");
    // The arrays add nothing to the count; the single literal is the 7 at the bottom.
    EXPECT_EQ(VisitedLiterals(call), 1);
  });
}

TEST_F(DeepDefaults, IrDeeperThanTheLimitIsAnError) {
  constexpr size_t kLimit = 2000;
  DepthLimit limit(kLimit);
  const std::string beyond = "IR nesting reached " + std::to_string(kLimit + 1) +
                             " levels, beyond the walk depth limit of " + std::to_string(kLimit) + " levels";
  // Both roots go past the limit: 2000 conditionals with an Evaluate inside them, or 2000 arrays
  // inside a call. The message names 2001, the first level that is too deep.
  for (const Any& root : {DeepBranches(kLimit), TileCall({DeepArrays(kLimit)})}) {
    SCOPED_TRACE(root.type_name());
    Rewriter rewriter;
    EXPECT_EQ(ErrorOf([&] { frame::run(rewriter, root); }), "RuntimeError: " + beyond);
    // The visit must fail with the same text as the rewrite, so the two walks share one limit and
    // one message.
    EXPECT_EQ(ErrorOf([&] { VisitedLiterals(root); }), "RuntimeError: " + beyond);
  }
}

}  // namespace
}  // namespace deep_defaults_test
}  // namespace defaults_test
