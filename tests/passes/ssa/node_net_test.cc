// The net on the nodes a pass call builds, run as the host's pipeline runs a
// pass, with the floor lowered on this thread so that a small input reaches
// it: a call past its allowance is refused naming the pass and the
// allowance; a call within it, measured or not, runs as before.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "passes/ssa/unroll_loop.h"
#include "ssa_fixtures.h"
#include "support/bounds.h"
#include "tvm/ir/node_net.h"
#include "tvm/transform/pass_net.h"

namespace ssa_test {
namespace node_net_test {
namespace {

namespace ssa = passes::ssa;

using NodeNet = NoLeaks;

class Floor {
 public:
  explicit Floor(uint64_t floor) : saved_(tvm::transform::set_node_net_floor(floor)) {}
  ~Floor() { tvm::transform::set_node_net_floor(saved_); }

 private:
  uint64_t saved_;
};

// A loop marked unrolled of `trips` stores A[i] = i: unrolling builds a
// store and its index for every trip.
PrimFunc Unrollable(int64_t trips) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(trips)});
  return Func({a}, Loop(i, Int(0), Int(trips), Store(a, i, {i}), vura::UNROLLED));
}

TEST_F(NodeNet, CallPastItsAllowanceIsRefusedNamingThePassAndTheAllowance) {
  struct Case {
    const char* label;
    uint64_t floor;
    int64_t trips;
    bool refused;
  };
  const Case cases[] = {
      {"the default floor", support::bounds::kNodeNet.floor, 4096, false},
      {"a floor of 0: within 16 per input node and 40 per occurrence", 0, 2, false},
      {"past the floor, within the allowance", 40, 4, false},
      {"past the allowance", 200, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    {
      const Floor floor(c.floor);
      error = ErrorOf([&] { RunPass(ssa::unroll_loop(), Any(Unrollable(c.trips))); });
    }
    EXPECT_EQ(tvm::ir::current_node_net(), nullptr);
    if (!c.refused) {
      EXPECT_EQ(error, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        error, m,
        std::regex("RuntimeError: vura\\.UnrollLoop: ([0-9]+) nodes built, more than the ([0-9]+) nodes "
                   "of the call's allowance for them \\(200, 16 for each of its ([0-9]+) distinct "
                   "nodes and 40 for each of its ([0-9]+) occurrences counted\\)")))
        << error;
    const uint64_t built = std::stoull(m[1]), allowance = std::stoull(m[2]);
    const uint64_t distinct = std::stoull(m[3]), occurrences = std::stoull(m[4]);
    EXPECT_EQ(built, allowance + 1);
    EXPECT_EQ(allowance, 200 + 16 * distinct + 40 * occurrences);
    EXPECT_GT(distinct, 5u);  // the function, its loop, store, buffer, variables
  }
}

// What a pass's own bound admitted is granted to the net: the first
// 4,000,000 nodes granted are the floor's, whatever floor a test set, and
// each past them raises the allowance by one, which the refusal names.
TEST_F(NodeNet, GrantsPastTheFloorsPartRaiseTheAllowance) {
  struct Case {
    const char* label;
    uint64_t granted;
    uint64_t built;
    const char* error;  // "" when answered
  };
  const uint64_t free = support::bounds::kNodeNet.floor;
  const Case cases[] = {
      {"within the floor's part: nothing added", free, 101,
       "RuntimeError: p: 101 nodes built, more than the 100 nodes of the call's allowance for them (100, 16 for "
       "each of its 0 distinct nodes and 40 for each of its 0 occurrences counted)"},
      {"past it, the rest added", free + 50, 150, ""},
      {"and named in the refusal", free + 50, 151,
       "RuntimeError: p: 151 nodes built, more than the 150 nodes of the call's allowance for them (100, 16 for "
       "each of its 0 distinct nodes and 40 for each of its 0 occurrences counted) and of what its own "
       "bounds admitted (50 past the first 4000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Floor floor(100);
    const tvm::transform::PassNet net("p", {});
    // Granted in two parts, the second after some nodes were built.
    tvm::ir::NodeNet::grant(c.granted / 2);
    EXPECT_EQ(ErrorOf([&] {
                tvm::ir::NodeNet::count_nodes(50);
                tvm::ir::NodeNet::grant(c.granted - c.granted / 2);
                tvm::ir::NodeNet::count_nodes(c.built - 50);
              }),
              c.error);
  }
}

}  // namespace
}  // namespace node_net_test
}  // namespace ssa_test
