// Every export of the pass library on a node shared by many parents, loaded
// with dlopen and called as a host calls it (the `*_pass` forms run by the
// host's pipeline runner), each in a kernel it has work to do in
// (shared_inputs.h): the shared expression e_k = e_{k-1} + e_{k-1} and the
// shared statement s_k = SeqStmt[s_{k-1}, s_{k-1}]. Six levels deep the
// answer is structurally equal to the export's answer on the same IR
// written as a tree.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "frontend_host.h"
#include "shared_inputs.h"

namespace shared_inputs_e2e_test {
namespace {

using namespace e2e::shared_inputs;  // NOLINT: the rows, their inputs and calls

constexpr int64_t kComparedLevels = 6;

// The row's index among PassRows() and the shared part.
using Case = std::tuple<size_t, Part>;

const PassRow& RowOf(const Case& c) { return PassRows()[std::get<0>(c)]; }

Part TreeOf(Part shared) { return shared == Part::kSharedExpression ? Part::kTreeExpression : Part::kTreeStatement; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(RowOf(info.param).export_name) +
         (std::get<1>(info.param) == Part::kSharedExpression ? "_expression" : "_statement");
}

class PassOnSharedInput : public ::testing::TestWithParam<Case> {};

TEST_P(PassOnSharedInput, AnswersAsOnTheSameTree) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part shared = std::get<1>(GetParam());
  const InputMaker inputs = Inputs(row);
  const Answer on_shared = e2e::shared_inputs::Run(row, inputs(shared, kComparedLevels));
  const Answer on_tree = e2e::shared_inputs::Run(row, inputs(TreeOf(shared), kComparedLevels));
  ASSERT_TRUE(on_tree.ok) << on_tree.error;
  ASSERT_TRUE(on_shared.ok) << on_shared.error;
  EXPECT_TRUE(StructurallyEqual(on_shared.value, on_tree.value));
}

INSTANTIATE_TEST_SUITE_P(EveryPassExport, PassOnSharedInput,
                         ::testing::Combine(::testing::Range(size_t{0}, PassRows().size()),
                                            ::testing::Values(Part::kSharedExpression, Part::kSharedStatement)),
                         CaseName);

}  // namespace
}  // namespace shared_inputs_e2e_test
