// What the pass exports hand the host, loaded with dlopen and called as a
// host calls them, on the shapes where a host walks a shared expression
// once per path (shared_inputs.h): a chain of floor divisions whose
// operands are one object, lets at every level sharing their body, a
// statement shared under loops of its own at every level whose stores
// share one index of 10,000 additions, a mixed nest around one body with a
// barrier, extents shared by scopes that bind fresh variables at every
// level. Each call answers, or its node net refuses it naming the net and
// its allowance, in a child process under a processor-time cap far below
// what the host spent on them when their host calls went uncounted (23.5 s
// to minutes, gigabytes), so that such a call fails its case instead of
// holding the suite. Each case is a test of its own: the heaviest take
// seconds.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "capped_child.h"
#include "frontend_host.h"
#include "shared_inputs.h"

namespace host_work_e2e_test {
namespace {

using namespace e2e::shared_inputs;  // NOLINT: the rows, their inputs and calls

enum class Outcome { kAnswers, kRefused, kEither };

struct Case {
  const char* export_name;
  Part part;
  int64_t size;
  Outcome outcome;
};

// The table's rows, and its depths; a refusal past its floor takes seconds
// where the host's work was uncounted.
const Case kCases[] = {
    {"lower_intrin", Part::kFloorDivChain, 14, Outcome::kRefused},
    {"lower_intrin", Part::kFloorDivChain, 16, Outcome::kRefused},
    {"lower_intrin", Part::kFloorDivChain, 24, Outcome::kRefused},
    {"lower_intrin", Part::kFloorDivChain, 31, Outcome::kRefused},
    {"lower_intrin_pass", Part::kFloorDivChain, 31, Outcome::kRefused},
    {"stmt_simplify", Part::kLetDag, 20, Outcome::kRefused},
    {"stmt_simplify", Part::kLetDag, 24, Outcome::kRefused},
    {"remove_no_op", Part::kLetDag, 20, Outcome::kRefused},
    {"remove_no_op", Part::kLetDag, 24, Outcome::kRefused},
    {"remove_assume", Part::kLetDag, 20, Outcome::kRefused},
    {"remove_assume", Part::kLetDag, 24, Outcome::kRefused},
    {"flatten_buffer", Part::kSharedIndexLoops, 16, Outcome::kEither},
    {"common_subexpr_elim", Part::kSharedIndexLoops, 16, Outcome::kEither},
    {"flatten_buffer", Part::kMixedNest, 1600, Outcome::kAnswers},
    {"flatten_buffer", Part::kThreadExtents, 6000, Outcome::kEither},
    {"lower_warp_memory", Part::kLoopExtents, 3200, Outcome::kAnswers},
    // Work linear in the loops, the host handed the extent at each: admitted
    // while the occurrences the allowance counts cover it.
    {"remove_no_op", Part::kExtentOfEveryLoop, 2000, Outcome::kAnswers},
    {"remove_assume", Part::kExtentOfEveryLoop, 2000, Outcome::kAnswers},
    {"stmt_simplify", Part::kExtentOfEveryLoop, 2000, Outcome::kAnswers},
};

// Two busy cores take up to twice the seconds one idle core does; under a
// sanitizer every counted node costs ten times as much.
constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 120u : 12u, e2e::kSanitized ? 300u : 60u,
                               e2e::kSanitized ? 0 : rlim_t{3} << 30};

const PassRow& RowNamed(const char* name) {
  for (const PassRow& row : PassRows()) {
    if (std::string(row.export_name) == name) return row;
  }
  throw std::runtime_error(std::string("no row ") + name);
}

// "" when `why` (a child's answer: "" answered, else "refused: ...") is as
// the case says; a refusal must be the node net's, naming the export (the
// pass's name for a `_pass` form) and its allowance.
std::string AsExpected(const Case& c, const std::string& why) {
  if (why.empty()) return c.outcome == Outcome::kRefused ? "answered" : "";
  if (c.outcome == Outcome::kAnswers) return why;
  static const std::regex net(
      "^refused: RuntimeError: [a-zA-Z_.]+: [0-9]+ nodes built, more than the [0-9]+ nodes of the call's "
      "allowance for them \\(4000000, 16 for each of its [0-9]+ distinct nodes and 40 for each of its [0-9]+ "
      "occurrences counted\\)");
  return std::regex_search(why, net) ? "" : why;
}

class HostWork : public ::testing::TestWithParam<Case> {};

TEST_P(HostWork, AnswersOrTheNetRefusesWithinTheCap) {
  const Case& c = GetParam();
  const PassRow& row = RowNamed(c.export_name);
  e2e::FrontendWithTestHost();
  const ffi_host::Any input = Inputs(row)(c.part, c.size);
  const std::string why = e2e::InACappedChild(kCaps, [&] {
    const Answer answer = e2e::shared_inputs::Run(row, input);
    return answer.ok ? std::string() : "refused: " + answer.error;
  });
  EXPECT_EQ(AsExpected(c, why), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostWork, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.export_name) + "_" + NameOf(info.param.part) + "_" + std::to_string(info.param.size);
});

}  // namespace
}  // namespace host_work_e2e_test
