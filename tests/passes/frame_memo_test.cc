// The frame's memo: a mutator's answers for shared expressions and
// statements kept by object, declared state version and kind, each meeting
// counted into the pass's node net, and the read-only walks' visited set.
#include <cstdint>
#include <optional>
#include <vector>

#include "extra/occurrences.h"
#include "extra/visit_chain.h"
#include "frame_fixtures.h"
#include "passes/frame/memo.h"
#include "tvm/ir/node_net.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/stmt_nodes.h"

namespace frame_test {
namespace frame_memo_test {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

// Counts the calls of its sum and branch methods, which rebuild their
// children; a marker statement moves the state on, and `bump_inside` moves
// it while a branch is rewritten. Nothing is changed (so nothing is built)
// unless `rename` says so: then the variable `from` becomes `to`.
struct Counter : frame::Mutator {
  explicit Counter(const frame::MutatorType& type) : Mutator(type) {}
  int64_t sums = 0;
  int64_t branches = 0;
  int64_t variables = 0;
  uint64_t version = 0;
  const void* marker = nullptr;
  bool bump_inside = false;
  bool own_calls = false;
  // A sum rewrites its children a second time, inside a scope meeting every
  // node again when `meet_again` says so.
  bool twice = false;
  bool meet_again = false;
  bool own_version = false;  // the own calls under a version of their own that never moves
  Any from, to;
  // Rewritten under `nested_kind` when the marker is met.
  Any nested_root, nested_out;
  uint32_t nested_kind = 0;

  uint64_t state_version() const { return version; }

  MutateResult mutate_sum(prim::Add sum, uint32_t kind) {
    const auto rewrite = [&] {
      ++sums;
      MutateResult first = frame::default_mutate(*this, AnyView(sum), kind);
      if (!twice) return first;
      std::optional<frame::MeetAgainScope> again;
      if (meet_again) again.emplace(*this);
      return frame::default_mutate(*this, AnyView(sum), kind);
    };
    if (own_calls && own_version) {
      return frame::memo_answer_under(*this, AnyView(sum), kind, [] { return uint64_t{0}; }, rewrite);
    }
    if (own_calls) return frame::memo_answer(*this, AnyView(sum), kind, rewrite);
    return rewrite();
  }
  MutateResult mutate_branch(vura::IfThenElse branch, uint32_t kind) {
    ++branches;
    if (bump_inside) ++version;
    return frame::default_mutate(*this, AnyView(branch), kind);
  }
  vura::Stmt mutate_evaluate(vura::Evaluate evaluate) {
    if (static_cast<const void*>(evaluate.get()) != marker) return evaluate;
    if (!nested_root.is_none()) {
      nested_out = frame::value_or_throw(frame::mutate(*this, nested_root, nested_kind));
    } else {
      ++version;
    }
    return evaluate;
  }
  ir::Expr mutate_variable(ir::Var var) {
    ++variables;
    if (!to.is_none() && Same(var, from)) return tvm_ffi::convert<ir::Var>(to.view());
    return var;
  }
};

uint64_t CounterVersion(frame::Mutator& mutator) { return static_cast<Counter&>(mutator).state_version(); }

constexpr frame::Override kCounterRows[] = {
    frame::exact<&Counter::mutate_sum>,
    frame::exact<&Counter::mutate_branch>,
    frame::exact<&Counter::mutate_evaluate>,
    frame::subtype<&Counter::mutate_variable>,
};
constexpr frame::Override kCounterRowsEachMeeting[] = {
    frame::exact<&Counter::mutate_sum, frame::kEachMeeting>,
    frame::exact<&Counter::mutate_branch, frame::kEachMeeting>,
    frame::exact<&Counter::mutate_evaluate>,
    frame::subtype<&Counter::mutate_variable>,
};
const frame::MutatorType kVersioned{kCounterRows, nullptr, frame::ValueRewrite::kInRun,
                                    frame::Memo{frame::MemoUse::kDispatch, &CounterVersion}};
const frame::MutatorType kOutsideRegions{
    kCounterRows, nullptr, frame::ValueRewrite::kInRun,
    frame::Memo{frame::MemoUse::kDispatch, &CounterVersion, frame::MemoKinds::kOutsideRegions}};
const frame::MutatorType kStateFreeType{kCounterRows, nullptr, frame::ValueRewrite::kInRun, frame::kStateFree};
const frame::MutatorType kPerOccurrenceType{kCounterRows};
const frame::MutatorType kRowsEachMeeting{kCounterRowsEachMeeting, nullptr, frame::ValueRewrite::kInRun,
                                          frame::Memo{frame::MemoUse::kDispatch, &CounterVersion}};
const frame::MutatorType kOwnCallsType{kCounterRows, nullptr, frame::ValueRewrite::kInRun,
                                       frame::Memo{frame::MemoUse::kOwnCalls, &CounterVersion}};
const frame::MutatorType kAnyVersionType{kCounterRows, nullptr, frame::ValueRewrite::kInRun,
                                         frame::Memo{frame::MemoUse::kDispatch, &CounterVersion,
                                                     frame::MemoKinds::kEachKind, frame::MemoReuse::kAnyVersion}};
const frame::MutatorType kEveryObjectType{
    kCounterRows, nullptr, frame::ValueRewrite::kInRun,
    frame::every_object(frame::Memo{frame::MemoUse::kDispatch, &CounterVersion})};

// e(k+1) = e(k) + e(k) over the variable `leaf`, `depth` sums.
Any SumChain(const Any& leaf, int depth) {
  Any e = leaf;
  for (int d = 0; d < depth; ++d) e = Bin("prim.Add", e, e);
  return e;
}

// s(k+1) = IfThenElse(p, s(k), s(k)) over Evaluate(0), `depth` branches.
Any BranchChain(const Any& condition, int depth) {
  Any s = tvm_test::Evaluate(Int(0));
  for (int d = 0; d < depth; ++d) {
    s = tvm_test::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", s}, {"else_branch", s}});
  }
  return s;
}

Any Seq(std::initializer_list<Any> stmts) {
  return tvm_test::Node("vura.SeqStmt", {{"stmts", tvm_test::Array(stmts)}});
}

// What a run counted into a node net of its own.
struct Counted {
  int64_t sums = 0, branches = 0;
  uint64_t counted = 0;
};
Counted RunCounting(Counter& counter, const Any& root) {
  Counted c;
  {
    tvm::ir::NodeNet net(~uint64_t{0}, nullptr);
    const Any rewritten = frame::run(counter, Any(root));
    c.counted = net.built();
  }
  c.sums = counter.sums;
  c.branches = counter.branches;
  return c;
}

using FrameMemo = NoLeaks;

// Each row of the table runs one mutator over one graph in which every node
// is shared by both fields of its parent; nothing is rebuilt, so what the
// node net counts is the memo's: one per meeting of a kept node, and a
// node's size again for each walk of it under a new state. The root (and
// the marker), held by the table as well, is met as a shared node too.
TEST_F(FrameMemo, KeepsAnswersPerObjectVersionAndKindAndCountsEachMeeting) {
  const Any x = tvm_test::Var("x", "int32");
  const Any p = tvm_test::Var("p", "bool");
  const Any branch =
      tvm_test::Node("vura.IfThenElse", {{"condition", p}, {"then_branch", tvm_test::Evaluate(Int(1))}});
  const Any marker = tvm_test::Evaluate(Int(7));
  const uint64_t branch_size = tvm_ffi::extra::unshared_size(AnyView(branch));
  struct Case {
    const char* name;
    const frame::MutatorType* type;
    Any root;
    bool bump_inside = false;
    bool own_calls = false;
    int64_t sums, branches;
    uint64_t counted;
    bool own_version = false;
  };
  // Two branches on conditions that read one shared sum chain: with the
  // state moved at each branch, the chain is rewritten again under the
  // type's version, and once under a version of the own calls' own.
  const Any chain = SumChain(x, 3);
  const Any on_chain = Seq({tvm_test::Node("vura.IfThenElse", {{"condition", Bin("prim.LT", chain, x)},
                                                              {"then_branch", tvm_test::Evaluate(Int(1))}}),
                            tvm_test::Node("vura.IfThenElse", {{"condition", Bin("prim.LT", chain, x)},
                                                              {"then_branch", tvm_test::Evaluate(Int(2))}})});
  // Five meetings of its sums per branch, and each of its three sums walked
  // again at the second.
  uint64_t chain_walks = 0;
  for (Any sum = chain; !Same(sum, x); sum = FieldOf(sum, "lhs")) {
    chain_walks += tvm_ffi::extra::unshared_size(AnyView(sum));
  }
  // Two sequences over one array of statements, which holds the only
  // reference to its branch.
  const Any items = tvm_test::Array(
      {tvm_test::Node("vura.IfThenElse", {{"condition", p}, {"then_branch", tvm_test::Evaluate(Int(3))}}),
       tvm_test::Evaluate(Int(4))});
  const Any on_items = Seq({tvm_test::Node("vura.SeqStmt", {{"stmts", items}}),
                            tvm_test::Node("vura.SeqStmt", {{"stmts", items}})});
  const Case cases[] = {
      // 12 distinct sums; each of the 11 below the root met twice, the
      // second meeting counted.
      {"shared expression, a declared version", &kVersioned, SumChain(x, 12), false, false, 12, 0, 11},
      {"shared expression, state free", &kStateFreeType, SumChain(x, 12), false, false, 12, 0, 11},
      {"shared expression, the mutator's own calls", &kOwnCallsType, SumChain(x, 12), false, true, 12, 0, 11},
      {"per occurrence: one answer per path, nothing counted", &kPerOccurrenceType, SumChain(x, 12), false, false,
       4095, 0, 0},
      {"rows answering at each meeting", &kRowsEachMeeting, SumChain(x, 12), false, false, 4095, 0, 0},
      // 12 distinct branches, 11 met twice, and the leaf statement twice.
      {"shared statement", &kVersioned, BranchChain(p, 12), false, false, 0, 12, 12},
      // A state moved on between the meetings: walked again, its size counted.
      {"no change between the meetings", &kVersioned, Seq({branch, branch}), false, false, 0, 1, 1},
      {"a state change between the meetings", &kVersioned, Seq({branch, marker, branch}), false, false, 0, 2,
       1 + branch_size},
      {"the change is no state of a state-free type", &kStateFreeType, Seq({branch, marker, branch}), false, false,
       0, 1, 1},
      // A rewrite that moved the state is made again at the next meeting.
      {"a state changed while the node was rewritten", &kVersioned, Seq({branch, branch}), true, false, 0, 2,
       1 + branch_size},
      // Kept answers taken under any later version; one whose rewrite moved
      // the state is still made again.
      {"any version: a state change between the meetings", &kAnyVersionType, Seq({branch, marker, branch}), false,
       false, 0, 1, 1},
      {"any version: a state changed while the node was rewritten", &kAnyVersionType, Seq({branch, branch}), true,
       false, 0, 2, 1 + branch_size},
      {"own calls under the type's version", &kOwnCallsType, on_chain, true, true, 6, 2, 5 + 2 + chain_walks},
      {"own calls under a version of their own", &kOwnCallsType, on_chain, true, true, 3, 2, 3, true},
      // A shared array: walked at each meeting unless every object is kept.
      {"a shared array, expressions and statements kept", &kVersioned, on_items, false, false, 0, 2, 0},
      {"a shared array, every object kept", &kEveryObjectType, on_items, false, false, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter(*c.type);
    counter.marker = marker.object();
    counter.bump_inside = c.bump_inside;
    counter.own_calls = c.own_calls;
    counter.own_version = c.own_version;
    const Counted counted = RunCounting(counter, c.root);
    EXPECT_EQ(counted.sums, c.sums);
    EXPECT_EQ(counted.branches, c.branches);
    EXPECT_EQ(counted.counted, c.counted);
  }
}

// A state-free memo keeps the answer for a shared variable too (a versioned
// one only an expression's or statement's); the node net counts the
// meetings again of the sums alone. The variable is met twice, below the lowest
// sum.
TEST_F(FrameMemo, AStateFreeMemoKeepsTheAnswersForEveryKind) {
  const Any root = SumChain(tvm_test::Var("x", "int32"), 3);
  struct Case {
    const char* name;
    const frame::MutatorType* type;
    int64_t variables;
  };
  const Case cases[] = {
      {"state free", &kStateFreeType, 1},
      {"a declared version", &kVersioned, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter(*c.type);
    const Counted counted = RunCounting(counter, root);
    EXPECT_EQ(counted.sums, 3);
    EXPECT_EQ(counter.variables, c.variables);
    EXPECT_EQ(counted.counted, 2u);  // the two sums below the root met again
  }
}

// A kept answer is the first rewrite's object, so the output shares what the
// input shared; answers made per occurrence are equal but distinct objects.
// Under a definition-region kind (1, in force for everything below) a type
// keeping answers outside regions only makes each anew.
TEST_F(FrameMemo, AKeptAnswerKeepsTheSharingOfTheInput) {
  const Any x = tvm_test::Var("x", "int32");
  const Any z = tvm_test::Var("z", "int32");
  struct Case {
    const char* name;
    const frame::MutatorType* type;
    uint32_t kind;
    bool shared_out;
    int64_t sums;
  };
  const int depth = 6;
  const Case cases[] = {
      {"kept", &kVersioned, 0, true, depth},
      {"kept under each kind", &kVersioned, 1, true, depth},
      {"outside regions only, under a kind", &kOutsideRegions, 1, false, 63},
      {"outside regions only, under none", &kOutsideRegions, 0, true, depth},
      {"per occurrence", &kPerOccurrenceType, 0, false, 63},
  };
  const Any root = SumChain(x, depth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter(*c.type);
    counter.from = x;
    counter.to = z;
    // The root rewritten under the kind from inside the run of a trigger.
    const Any trigger = tvm_test::Evaluate(Int(5));
    counter.marker = trigger.object();
    counter.nested_root = root;
    counter.nested_kind = c.kind;
    frame::run(counter, Any(trigger));
    EXPECT_EQ(counter.sums, c.sums);
    Any node = counter.nested_out;
    for (int d = 0; d + 1 < depth; ++d) {
      ASSERT_EQ(Same(FieldOf(node, "lhs"), FieldOf(node, "rhs")), c.shared_out) << d;
      node = FieldOf(node, "lhs");
    }
    EXPECT_TRUE(Same(FieldOf(node, "lhs"), z));
  }
}

// A method that rewrites its node's children a second time meets every node
// below again: in a chain of such nodes, none shared, each level would be
// rewritten once per level above it. Inside a scope meeting every node again
// a node is rewritten once where it is met first and once inside the scope
// of the level above; the type's memo still decides what is kept.
TEST_F(FrameMemo, AScopeMeetingEveryNodeAgainKeepsWhatASecondRewriteMeets) {
  const Any y = tvm_test::Var("y", "int32");
  Any chain = tvm_test::Var("x", "int32");
  for (int d = 0; d < 12; ++d) chain = Bin("prim.Add", chain, y);
  struct Case {
    const char* name;
    const frame::MutatorType* type;
    bool meet_again;
    int64_t sums;
    uint64_t counted;
  };
  const Case cases[] = {
      // The root alone is met as a shared node, once: nothing counted.
      {"no scope: once per path", &kVersioned, false, 4095, 0},
      // Each sum below the root is met inside the scope of the level above
      // once, and when it has sums below it, it meets its child twice there,
      // answered as kept: 11 sums made twice, the root once; each meeting
      // after a node's first counted.
      {"a scope", &kVersioned, true, 23, 20},
      {"a scope, nothing kept by the type", &kPerOccurrenceType, true, 4095, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter(*c.type);
    counter.twice = true;
    counter.meet_again = c.meet_again;
    const Counted counted = RunCounting(counter, chain);
    EXPECT_EQ(counted.sums, c.sums);
    EXPECT_EQ(counted.counted, c.counted);
  }
}

// A read-only walk's visited set: a shared node is walked once per state it
// is met under. A walk that moves the state at each sum is walked again at
// every meeting when only an unchanged state is kept, and once when the
// state it left is (nothing moves it between two meetings).
struct Walk {
  frame::VisitMemo visits;
  uint64_t version = 0;
  bool moves = false;
  int64_t sums = 0;
};
using WalkContext = tvm_ffi::extra::VisitContext<Walk>;

template <frame::KeepWalk kKeep>
int64_t SumsWalked(const Any& root, bool moves) {
  tvm_ffi::extra::VisitCallbacks walker(
      Walk{{}, 0, moves, 0}, tvm_ffi::extra::catch_all([](WalkContext& ctx, AnyView value) {
        Walk& walk = ctx.state_mut();
        return frame::visit_once<kKeep>(ctx, value, walk.visits, [&] { return walk.version; });
      }),
      tvm_ffi::extra::on<prim::Add>([](WalkContext& ctx, const prim::Add&) {
        Walk& walk = ctx.state_mut();
        ++walk.sums;
        if (walk.moves) ++walk.version;
        return tvm_ffi::extra::VisitOutcome::not_handled();
      }));
  tvm_ffi::extra::visit_root(walker, AnyView(root));
  return std::move(walker).into_state().sums;
}

TEST_F(FrameMemo, AReadOnlyWalkWalksASharedNodeOncePerState) {
  const Any root = SumChain(tvm_test::Var("x", "int32"), 10);
  struct Case {
    const char* name;
    int64_t (*walk)(const Any&, bool);
    bool moves;
    int64_t sums;
  };
  const Case cases[] = {
      {"the state never moves", &SumsWalked<frame::KeepWalk::kUnchangedOnly>, false, 10},
      {"each walk moves it, an unchanged state kept", &SumsWalked<frame::KeepWalk::kUnchangedOnly>, true, 1023},
      {"each walk moves it, the state left kept", &SumsWalked<frame::KeepWalk::kLeftState>, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.walk(root, c.moves), c.sums);
  }
}

}  // namespace
}  // namespace frame_memo_test
}  // namespace frame_test
