// The pointer-target lattice: joins and pointer offsets as tables.
#include <gtest/gtest.h>

#include "frontend/analyze/kernel/pointer_facts.h"

namespace pointer_facts_test {
namespace {

using frontend::analyze::Fact;
using frontend::analyze::Target;

// Checks how facts about what a value may point to are combined, at joins and when an offset is
// added or subtracted. Each table row gives two facts and the expected outcome as printed by Show.
// A target is a kind plus an index, so backing 0 and parameter 0 are different targets.
const Target kB0{Target::Kind::kBacking, 0};
const Target kB1{Target::Kind::kBacking, 1};
const Target kP0{Target::Kind::kParameter, 0};

std::string Show(const Fact& fact) {
  switch (fact.kind()) {
    case Fact::Kind::kUnset:
      return "unset";
    case Fact::Kind::kPlain:
      return "plain";
    case Fact::Kind::kUnbounded:
      return "unbounded";
    case Fact::Kind::kTargets:
      break;
  }
  std::string out = "{";
  for (const Target& t : fact.target_set()) {
    // The string starts as one brace, so a length above 1 means a target is already written and a
    // space is due.
    out += (out.size() > 1 ? " " : "") + std::string(t.kind == Target::Kind::kBacking ? "B" : "P") +
           std::to_string(t.index);
  }
  return out + "}";
}

TEST(PointerFacts, JoinIsTheLeastUpperBound) {
  const Fact u = Fact::unset(), p = Fact::plain(), t = Fact::targets({kB1}), x = Fact::unbounded();
  struct Case {
    Fact a, b;
    std::string join;
  };
  // Each pair of the four facts appears once, since the loop tries both orders. The last row gives
  // P0 before B0 and still expects sorted output.
  const Case cases[] = {
      {u, u, "unset"},     {u, p, "plain"},     {u, t, "{B1}"},      {u, x, "unbounded"},
      {p, p, "plain"},     {p, t, "unbounded"}, {p, x, "unbounded"}, {t, t, "{B1}"},
      {t, x, "unbounded"}, {x, x, "unbounded"},
      {t, Fact::targets({kP0, kB0}), "{B0 B1 P0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " join " + Show(c.b));
    EXPECT_EQ(Show(Fact::join(c.a, c.b)), c.join);
    EXPECT_EQ(Show(Fact::join(c.b, c.a)), c.join);
  }
}

TEST(PointerFacts, OffsetsKeepAPointersTargets) {
  const Fact u = Fact::unset(), p = Fact::plain(), x = Fact::unbounded();
  const Fact b0 = Fact::targets({kB0}), b1 = Fact::targets({kB1});
  struct Case {
    Fact base, delta;
    bool subtract;
    std::string result;
  };
  // An unbounded side decides first, then an unset one. A pointer plus or minus a plain value
  // keeps its targets, but a plain value minus a pointer, or two pointers added, gives unbounded.
  const Case cases[] = {
      {b0, p, false, "{B0}"},       {b0, p, true, "{B0}"},       {p, b0, false, "{B0}"},
      {p, b0, true, "unbounded"},   {b0, b1, false, "unbounded"}, {p, p, true, "plain"},
      {x, u, false, "unbounded"},   {u, x, true, "unbounded"},   {b0, u, false, "unset"},
      {u, p, false, "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.base) + (c.subtract ? " - " : " + ") + Show(c.delta));
    EXPECT_EQ(Show(Fact::offset(c.base, c.delta, c.subtract)), c.result);
  }
}

}  // namespace
}  // namespace pointer_facts_test
