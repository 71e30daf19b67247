// Ordinary kernels through the pass exports, loaded with dlopen and called
// as a host's pipeline calls them (each function carrying a target): stores
// sharing one index, value or base, nests unrolled first, lets over one
// large value, a statement under loops and assertions on one large
// condition, a condition doubling its sum at every level, a chain of
// selects. Each call's allowance measures its input as the door measures
// what it hands the host, by occurrences, so each is answered, with the
// answer the library gave before the door counted anything (the structural
// hash the host gives it). And unrolling a nest under branches whose arms
// are one statement is refused by its net within a second or two, each
// extent and condition object simplified once. Each case runs in a child
// process under a processor-time cap, a test of its own.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <string>

#include "capped_child.h"
#include "frontend_host.h"
#include "ordinary_pass_rows.h"
#include "shared_inputs.h"

namespace ordinary_pass_inputs_e2e_test {
namespace {

namespace rows = e2e::ordinary_pass_rows;

struct Case {
  const char* row;
  const char* export_name;
  const char* answer;  // the answer's structural hash in hex, or "refused"
};

// One export of each row's shape at the row's size (the lighter exports;
// docs/passes.md gives the figures of every export).
const Case kCases[] = {
    {"index125", "make_packed_api", "f95db359c7d19ea6"},
    {"index200", "storage_rewrite", "96f442ea5fa5a7c0"},
    {"value200", "make_packed_api_module", "b0b95f353ab875fe"},
    {"mod_base128", "split_host_device", "e48f4fd79eb133f7"},
    {"nest16_base24", "split_host_device", "19cb819511caf08d"},
    {"nest8_base128", "make_packed_api", "480697428167d141"},
    {"lets1000", "pointer_value_type_rewrite", "b323d06de31dceec"},
    {"while_assert8", "convert_ssa", "3fa6d777dfba5e90"},
    {"doubling18", "stmt_simplify", "a8f90cf37f6fec2b"},
    {"select1000", "flatten_buffer", "0412f3830f300cba"},
    {"unroll30", "unroll_loop", "refused"},
};

// Two busy cores take up to twice the seconds one idle core does; under a
// sanitizer every counted node costs ten times as much.
constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 200u : 20u, e2e::kSanitized ? 400u : 80u,
                               e2e::kSanitized ? 0 : rlim_t{4} << 30};

class OrdinaryPassInput : public ::testing::TestWithParam<Case> {};

TEST_P(OrdinaryPassInput, IsAnsweredAsBefore) {
  const Case& c = GetParam();
  const rows::Row* row = rows::FindRow(c.row);
  const e2e::shared_inputs::PassRow* pass = rows::FindExport(c.export_name);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(pass, nullptr);
  e2e::FrontendWithTestHost();
  const std::string outcome = e2e::InACappedChild(kCaps, [&] {
    ffi_host::Any input;
    if (std::string why = rows::MakeInput(*row, *pass, input); !why.empty()) return "no input: " + why;
    const e2e::shared_inputs::Answer answer = e2e::shared_inputs::Run(*pass, input);
    if (!answer.ok) return "refused: " + answer.error;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, static_cast<uint64_t>(rows::HashOf(answer.value)));
    return std::string(hex);
  });
  if (std::string(c.answer) != "refused") {
    EXPECT_EQ(outcome, c.answer);
    return;
  }
  // The node net's refusal, naming the export and its allowance.
  static const std::regex net(
      "^refused: RuntimeError: unroll_loop: [0-9]+ nodes built, more than the [0-9]+ nodes of the call's "
      "allowance for them \\(4000000, 16 for each of its [0-9]+ distinct nodes and 40 for each of its [0-9]+ "
      "occurrences counted\\)");
  EXPECT_TRUE(std::regex_search(outcome, net)) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Rows, OrdinaryPassInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.row) + "_" + info.param.export_name;
                         });

}  // namespace
}  // namespace ordinary_pass_inputs_e2e_test
