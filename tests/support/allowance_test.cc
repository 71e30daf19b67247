// The allowance every bound of a call is made of: its limit from the input's
// measures (saturating, capped), the terms its refusal names, and the
// refusal itself, none at the limit and one a count past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/allowance.h"
#include "support/checked_int.h"

namespace allowance_test {
namespace {

using support::Allowance;
using support::Share;
using support::checked::kMaxCount;

constexpr Allowance kOne = support::per_reference("lines", "the call's allowance for them", 1000, 8);
constexpr Allowance kTwo{"nodes", "the call's allowance for them", 100, {Share{16, "distinct nodes"}, Share{3, "repeats"}}, 2};
constexpr Allowance kCapped{"texts", "the cap", 10, {Share{5, "nodes"}, Share{}}, 1, 40};

struct LimitCase {
  const char* name;
  const Allowance* allowance;
  std::vector<uint64_t> measures;
  uint64_t limit;
  const char* terms;
};

TEST(AllowanceLimit, FloorAndSharesSaturatingAtTheCap) {
  const LimitCase cases[] = {
      {"no input: the floor", &kOne, {0}, 1000, "(1000 and 8 for each of its 0 input references)"},
      {"one share", &kOne, {7}, 1056, "(1000 and 8 for each of its 7 input references)"},
      {"two shares", &kTwo, {10, 4}, 272, "(100, 16 for each of its 10 distinct nodes and 3 for each of its 4 repeats)"},
      {"a missing measure counts none", &kTwo, {10}, 260,
       "(100, 16 for each of its 10 distinct nodes and 3 for each of its 0 repeats)"},
      {"a measure past a share's count is not read", &kOne, {2, 1000}, 1016,
       "(1000 and 8 for each of its 2 input references)"},
      {"the product saturates", &kOne, {kMaxCount / 4}, kMaxCount,
       "(1000 and 8 for each of its 2305843009213693951 input references)"},
      {"the sum saturates", &kTwo, {kMaxCount / 16, kMaxCount / 3}, kMaxCount,
       "(100, 16 for each of its 576460752303423487 distinct nodes and 3 for each of its 3074457345618258602 "
       "repeats)"},
      {"below the cap", &kCapped, {5}, 35, "(10 and 5 for each of its 5 nodes)"},
      {"at most the cap", &kCapped, {6}, 40, "(10 and 5 for each of its 6 nodes)"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allowance->limit(c.measures), c.limit);
    EXPECT_EQ(c.allowance->terms(c.measures), c.terms);
  }
}

struct RefusalCase {
  const char* name;
  const Allowance* allowance;
  std::vector<uint64_t> measures;
  std::optional<uint64_t> count;  // none: beyond 64 bits
  std::optional<std::string> refusal;
};

TEST(AllowanceRefusal, NoneAtTheLimitAndTheOneFormPastIt) {
  const RefusalCase cases[] = {
      {"none", &kOne, {7}, 0, std::nullopt},
      {"at the limit", &kOne, {7}, 1056, std::nullopt},
      {"one past the limit", &kOne, {7}, 1057,
       "what: 1057 lines, more than the 1056 lines of the call's allowance for them (1000 and 8 for each of its 7 "
       "input references)"},
      {"two shares, at the limit", &kTwo, {10, 4}, 272, std::nullopt},
      {"two shares, one past it", &kTwo, {10, 4}, 273,
       "what: 273 nodes, more than the 272 nodes of the call's allowance for them (100, 16 for each of its 10 "
       "distinct nodes and 3 for each of its 4 repeats)"},
      {"at the cap", &kCapped, {100}, 40, std::nullopt},
      {"one past the cap", &kCapped, {100}, 41,
       "what: 41 texts, more than the 40 texts of the cap (10 and 5 for each of its 100 nodes)"},
      {"beyond 64 bits", &kOne, {0}, std::nullopt,
       "what: more than 9223372036854775807 lines, more than the 1000 lines of the call's allowance for them (1000 "
       "and 8 for each of its 0 input references)"},
      {"a saturated count is beyond 64 bits", &kOne, {0}, kMaxCount,
       "what: more than 9223372036854775807 lines, more than the 1000 lines of the call's allowance for them (1000 "
       "and 8 for each of its 0 input references)"},
      {"a saturated limit admits every count 64 bits hold", &kOne, {kMaxCount}, kMaxCount - 1, std::nullopt},
      {"but not one beyond them", &kOne, {kMaxCount}, std::nullopt,
       "what: more than 9223372036854775807 lines, more than the 9223372036854775807 lines of the call's allowance "
       "for them (1000 and 8 for each of its 9223372036854775807 input references)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allowance->refusal("what", c.count, c.measures), c.refusal);
    // The text whatever the count is the refusal's.
    if (c.refusal) {
      EXPECT_EQ(c.allowance->refusal_text("what", c.count, c.measures), *c.refusal);
    }
  }
}

}  // namespace
}  // namespace allowance_test
