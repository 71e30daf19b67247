// What the launch-topology export does not show: the minimum blocks per
// multiprocessor beside the topology, deferred scope-id definitions, and
// that deep launch prologues and launch expressions go through the stack
// guard.
#include <gtest/gtest.h>

#include <string>

#include "decode_values.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/kernel/topology.h"
#include "host_values.h"
#include "kernel_values.h"
#include "support/stack_guard.h"

namespace topology_test {
namespace {

using frontend_test::Any;
using frontend_test::I32;
using frontend_test::Obj;
namespace analyze = frontend::analyze;

// Wraps launch bodies in attribute nodes and checks what topology extraction returns for them,
// through a fixture whose Extract supplies the analysis context and an empty set of static values.
// Failures are compared as rendered text, so the wording of a message is part of what is held
// fixed. The depth case changes a limit that lives outside the fixture and puts it back before its
// last checks.
class Topology : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  analyze::Result<analyze::KernelLaunch> Extract(const Any& body) {
    return analyze::extract_topology(ctx_, body.as<tvm::vura::Stmt>(), analyze::StaticValues());
  }
};

Any MinBlocks(Any value, Any body) {
  return frontend_test::Attr(I32(0), "vura.launch_bounds_min_blocks_per_sm", value, body);
}

TEST_F(Topology, MinimumBlocksPerMultiprocessor) {
  auto launch = Extract(frontend_test::Nop());
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch.value().min_blocks_per_sm, 1);
  // Nested bounds have to agree; neither the inner nor the outer one wins. 3 around 3 gives 3,
  // while 3 around 2 fails and names the outer value first.
  launch = Extract(MinBlocks(I32(3), MinBlocks(I32(3), frontend_test::Nop())));
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch.value().min_blocks_per_sm, 3);
  EXPECT_EQ(frontend_test::FailureText(Extract(MinBlocks(I32(3), MinBlocks(I32(2), frontend_test::Nop())))),
            "Unsupported: conflicting launch constraints for min blocks per sm: 3 versus 2");
}

TEST_F(Topology, DeferredScopeIdsContributeNothing) {
  auto launch = Extract(frontend_test::ScopeId(6, {}, /*deferred=*/true));
  ASSERT_TRUE(launch.ok()) << frontend_test::FailureText(launch);
  EXPECT_EQ(launch.value().topology.json().dump(),
            R"({"clusters":1,"ctas_per_cluster":1,"warps_per_cta":1,"warps_per_warpgroup":4})");
}

TEST_F(Topology, DeepInputsGoThroughTheStackGuard) {
  Any body = frontend_test::Nop();
  Any extent = I32(1);
  for (int k = 0; k < 64; ++k) {
    body = MinBlocks(I32(1), body);
    extent = frontend_test::Bin("Add", extent, I32(1));
  }
  // The limit is set relative to the depth already in use, so 32 further levels remain and the 64
  // nested nodes overrun them. EXPECT_THROW does not leave the function on a failed check, so the
  // old limit is still restored.
  size_t previous = support::set_depth_limit(support::current_depth() + 32);
  EXPECT_THROW((void)Extract(body), support::DepthLimitError);
  EXPECT_THROW((void)analyze::static_value(ctx_, Obj(extent), analyze::StaticValues()),
               support::DepthLimitError);
  support::set_depth_limit(previous);
  EXPECT_TRUE(Extract(body).ok());
  EXPECT_EQ(std::get<__int128>(analyze::static_value(ctx_, Obj(extent), {}).value()), 65);
}

}  // namespace
}  // namespace topology_test
