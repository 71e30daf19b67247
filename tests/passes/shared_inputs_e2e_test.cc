// Every export of the pass library on a node shared by many parents, loaded
// with dlopen and called as a host calls it (the `*_pass` forms run by the
// host's pipeline runner), each in a kernel it has work to do in
// (shared_inputs.h): the shared expression e_k = e_{k-1} + e_{k-1} and the
// shared statement s_k = SeqStmt[s_{k-1}, s_{k-1}], e_k as a value that
// statements compute and bind, a branch whose arms are one shared branch
// under the same conditions, and a shared loop. Six levels deep the
// answer is structurally equal to the export's answer on the same IR
// written as a tree; forty levels deep (2^40 paths) the call answers, which
// a pass that works once per path never does: that call runs in a child
// process with a processor-time cap, so that such a pass fails its case
// instead of holding the suite. An export whose answer holds a node per
// occurrence of the shared statement (shared_inputs.h) may instead be
// refused by the pass's node net, within the same cap; one that hands the
// shared expression to the host, which walks it once per path, is refused
// by its net before the host is called.
//
// And a statement shared under a state that changes at every level (a
// condition of its own, loop variables of their own), over a leaf costly to
// simplify, and a guard whose conjunctions share both operands, 40 levels
// deep: every export answers, or its net refuses it within the cap (the
// work of each meeting and what it hands the host counted), as it refuses
// two levels when the input is one it cannot take.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "capped_child.h"
#include "frontend_host.h"
#include "shared_inputs.h"

namespace shared_inputs_e2e_test {
namespace {

using ffi_host::Any;
using namespace e2e::shared_inputs;  // NOLINT: the rows, their inputs and calls

constexpr int64_t kComparedLevels = 6;
constexpr int64_t kDeepLevels = 40;
// The state-changing shapes 40 levels deep are refused by the node net at
// its floor, a few seconds here; under a sanitizer every counted node costs
// ten times as much and the floor alone would take half the suite's minute,
// so there they run eight levels deep, where every export answers.
constexpr int64_t kStateChangingLevels = e2e::kSanitized ? 8 : kDeepLevels;
// A pass linear in its input answers the deep case in milliseconds, and
// one whose answer is per occurrence is refused by its node net within a
// few seconds; under a sanitizer within the suite's limit of a minute.
// Unless a sanitizer reserves the address space for itself, a child that
// builds per path stops at 4 GiB rather than taking the machine's memory.
constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 40u : 10u, e2e::kSanitized ? 50u : 120u,
                               e2e::kSanitized ? 0 : rlim_t{4} << 30};

// The row's index among PassRows() and the shared part.
using Case = std::tuple<size_t, Part>;

const PassRow& RowOf(const Case& c) { return PassRows()[std::get<0>(c)]; }

Part TreeOf(Part shared) {
  switch (shared) {
    case Part::kSharedExpression: return Part::kTreeExpression;
    case Part::kSharedValue: return Part::kTreeValue;
    case Part::kSharedBranch: return Part::kTreeBranch;
    case Part::kSharedLoop: return Part::kTreeLoop;
    default: return Part::kTreeStatement;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Part part = std::get<1>(info.param);
  const char* suffix = part == Part::kSharedExpression ? "_expression"
                       : part == Part::kSharedValue    ? "_value"
                       : part == Part::kSharedBranch   ? "_branch"
                       : part == Part::kSharedLoop     ? "_loop"
                       : part == Part::kBranchPerLevel ? "_branch_per_level"
                       : part == Part::kLoopPerLevel   ? "_loop_per_level"
                       : part == Part::kSharedGuard    ? "_guard"
                                                       : "_statement";
  return std::string(RowOf(info.param).export_name) + suffix;
}

// The call of `row` on `part` `levels` deep, in a child process under
// the caps: "" when it answered, else why not.
std::string DeepCallInAChild(const PassRow& row, Part part, int64_t levels = kDeepLevels) {
  e2e::FrontendWithTestHost();
  return e2e::InACappedChild(kCaps, [&] {
    const Answer answer = Run(row, Inputs(row)(part, levels));
    return answer.ok ? std::string() : "refused: " + answer.error;
  });
}

class PassOnSharedInput : public ::testing::TestWithParam<Case> {};

TEST_P(PassOnSharedInput, AnswersAsOnTheSameTree) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part shared = std::get<1>(GetParam());
  const InputMaker inputs = Inputs(row);
  const Answer on_shared = e2e::shared_inputs::Run(row, inputs(shared, kComparedLevels));
  const Answer on_tree = e2e::shared_inputs::Run(row, inputs(TreeOf(shared), kComparedLevels));
  if (shared == Part::kSharedLoop && !on_tree.ok) {
    // A loop that binds its variable at every occurrence is not in SSA
    // form: a pass that requires it refuses the tree and the shared loop
    // alike.
    EXPECT_EQ(on_shared.error, on_tree.error);
    return;
  }
  ASSERT_TRUE(on_tree.ok) << on_tree.error;
  ASSERT_TRUE(on_shared.ok) << on_shared.error;
  EXPECT_TRUE(StructurallyEqual(on_shared.value, on_tree.value));
}

// Whether `why` is a refusal of an answer too large to build: the node
// net's count past the call's allowance, or the inliner's count of what
// inlining adds past the call's allowance for it.
bool IsSizeRefusal(const std::string& why) {
  if (!why.starts_with("refused: RuntimeError: ")) return false;
  const bool net = why.find(" nodes built, more than the ") != std::string::npos &&
                   why.find(" nodes of the call's allowance ") != std::string::npos;
  const bool inlined =
      why.find("vura.InlinePrivateFunctions: expressions and statements that inlining adds: ") != std::string::npos &&
      why.find(" of the call's allowance for what inlining adds (") != std::string::npos;
  return net || inlined;
}

TEST_P(PassOnSharedInput, AnswersFortyLevelsDeep) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part part = std::get<1>(GetParam());
  const std::string why = DeepCallInAChild(row, part);
  if (part == Part::kSharedLoop) {
    const Answer on_tree = e2e::shared_inputs::Run(row, Inputs(row)(Part::kTreeLoop, kComparedLevels));
    if (!on_tree.ok) {
      EXPECT_EQ(why, "refused: " + on_tree.error);
      return;
    }
  }
  const bool statement =
      part == Part::kSharedStatement || part == Part::kSharedBranch || part == Part::kSharedLoop;
  if (statement && row.shared_statement == SharedStatement::kPerOccurrence) {
    // A node per occurrence: an answer, or a size refusal within the cap.
    EXPECT_TRUE(why.empty() || IsSizeRefusal(why)) << why;
    return;
  }
  const bool handed = row.shared_expression == SharedExpression::kHandedToTheHost ||
                      (row.shared_expression == SharedExpression::kHandedWhereStored && part == Part::kSharedExpression);
  if (handed && (part == Part::kSharedExpression || part == Part::kSharedValue)) {
    // The host would walk the expression once per path: the node net
    // refuses the call before the host is handed it.
    EXPECT_TRUE(IsSizeRefusal(why)) << why;
    return;
  }
  EXPECT_EQ(why, "");
}

class PassOnStateChangingInput : public ::testing::TestWithParam<Case> {};

TEST_P(PassOnStateChangingInput, AnswersOrRefusesFortyLevelsDeep) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part part = std::get<1>(GetParam());
  const std::string why = DeepCallInAChild(row, part, kStateChangingLevels);
  // A loop met again binds its variable again: a pass that requires SSA
  // form refuses two levels alike.
  const Answer shallow = e2e::shared_inputs::Run(row, Inputs(row)(part, 2));
  if (!shallow.ok) {
    EXPECT_EQ(why, "refused: " + shallow.error);
    return;
  }
  EXPECT_TRUE(why.empty() || IsSizeRefusal(why)) << why;
}

INSTANTIATE_TEST_SUITE_P(EveryPassExport, PassOnStateChangingInput,
                         ::testing::Combine(::testing::Range(size_t{0}, PassRows().size()),
                                            ::testing::Values(Part::kBranchPerLevel, Part::kLoopPerLevel,
                                                              Part::kSharedGuard)),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(EveryPassExport, PassOnSharedInput,
                         ::testing::Combine(::testing::Range(size_t{0}, PassRows().size()),
                                            ::testing::Values(Part::kSharedExpression, Part::kSharedStatement,
                                                              Part::kSharedValue, Part::kSharedBranch,
                                                              Part::kSharedLoop)),
                         CaseName);

}  // namespace
}  // namespace shared_inputs_e2e_test
