// __tvm_ffi_talvex_launch_topology loaded with dlopen and called as a TVM
// host does, over kernels built by the test host: the launch forms, their
// contradictions, and launch values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace launch_topology_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

// The key must be present, as the lookup result is dereferenced without a test.
Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }

// A schema with both tables empty is enough here, because the kernels below use scalars only.
Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any Nop() { return build::Evaluate(I32(0)); }

Any ThreadVar(std::string_view tag) {
  return build::Node("vura.IterVar", {{"var", build::Var(tag, "int32")},
                                      {"iter_type", Any::Int(1)},
                                      {"thread_tag", Any::Str(tag)}});
}

// `node` is open so that a test can attach an attribute to something other than a thread variable,
// such as the literal 0.
Any AttrOn(Any node, std::string_view key, Any value, Any body) {
  return build::Node("vura.AttrStmt",
                     {{"node", node}, {"attr_key", Any::Str(key)}, {"value", value}, {"body", body}});
}

// A "thread_extent" of the launch tag around `body`.
Any Launch(std::string_view tag, Any extent, Any body = Nop()) {
  // Launches nest by passing one as the body of another. Each call makes a fresh iteration
  // variable, so two launches of the same tag are related by the tag alone and not by a shared
  // variable.
  return AttrOn(ThreadVar(tag), "thread_extent", extent, body);
}

// The cases below show what each binding constrains: 0 the cluster count, 1 the global CTAs, 2 the
// CTAs per cluster, 3 the warpgroups per CTA, 4 the warps per CTA, 5 the warps per warpgroup, 6
// the threads per warp, 7 the threads per CTA, 8 the threads per warpgroup, 9 the CTA pair.
// Binding 10 is rejected. Several extents stand for their product.
Any ScopeId(int64_t binding, std::vector<Any> extents) {
  std::vector<Any> vars;
  for (size_t i = 0; i < extents.size(); ++i) vars.push_back(build::Var("s", "int32"));
  Any def = build::Node("vura.ScopeIdDef", {{"vars", build::Array(std::move(vars))},
                                            {"extents", build::Array(std::move(extents))},
                                            {"binding", Any::Int(binding)}});
  return build::Node("vura.ScopeIdDefStmt", {{"def", def}});
}

Any Mul(Any a, Any b) { return build::Binary("prim.Mul", std::move(a), std::move(b)); }

// The topology JSON, or "error: " and the failure's message.
std::string Topology(Any body, std::vector<std::pair<Any, Any>> values = {}, std::vector<Any> params = {}) {
  // `values` is keyed by variable objects, so a launch value must use the same object that appears
  // in `params` and in the body.
  Any kernel = build::PrimFunc(std::move(params), std::move(body));
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_launch_topology",
                                                       {kernel, Schema(), build::Map(std::move(values))});
  // A call that fails outright is a different outcome from a reported error. It is printed with
  // its own kind in front, so that the two can be told apart in a mismatch.
  if (out.rc != 0) return out.kind() + ": " + out.message();
  // A successful call returns a map with both outcomes; None under "error" means that "value"
  // holds the JSON text.
  Any error = Entry(out.result, "error");
  if (!error.is_none()) return "error: " + std::string(Entry(error, "message").as_str());
  return std::string(Entry(out.result, "value").as_str());
}

// The result is compared as text, so key order and the lack of spaces matter. Shape(8, 1, 8) is
// {"clusters":8,"ctas_per_cluster":1,"warps_per_cta":8,"warps_per_warpgroup":4}.
std::string Shape(int64_t clusters, int64_t ctas_per_cluster, int64_t warps_per_cta) {
  return R"({"clusters":)" + std::to_string(clusters) + R"(,"ctas_per_cluster":)" +
         std::to_string(ctas_per_cluster) + R"(,"warps_per_cta":)" + std::to_string(warps_per_cta) +
         R"(,"warps_per_warpgroup":4})";
}

// Quantities that no statement fixes come out as 1, and the rest are derived from each other. A
// grid of 8 with clusters of 2 gives 8 / 2 = 4 clusters, and 256 threads give 256 / 32 = 8 warps.
TEST(LaunchTopologyExport, LaunchForms) {
  // The loop case holds an extent of 100, which is not a whole number of warps and is an error
  // outside a loop. Expecting the default shape shows that the loop body is not consulted.
  Any i = build::Var("i", "int32");
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  // Warpgroups count four warps each, so 2 of them give 8 warps, while extents 2 and 3 of binding
  // 4 multiply to 6. In the saturation case -1 cast to uint64 is 2^64 - 1, which is reported as
  // the largest int64, 2^63 - 1.
  const Case cases[] = {
      {"nothing stated", Nop(), Shape(1, 1, 1)},
      {"grid and block", Launch("blockIdx.x", I32(8), Launch("threadIdx.x", I32(256))), Shape(8, 1, 8)},
      {"grid and cluster", Launch("blockIdx.x", I32(8), Launch("clusterCtaIdx.x", I32(2))), Shape(4, 2, 1)},
      {"cluster count and size", build::Seq({ScopeId(0, {I32(2)}), ScopeId(2, {I32(3)})}), Shape(2, 3, 1)},
      {"cluster count and grid", build::Seq({ScopeId(0, {I32(2)}), ScopeId(1, {I32(6)})}), Shape(2, 3, 1)},
      {"everything agrees",
       build::Seq({ScopeId(0, {I32(2)}), ScopeId(2, {I32(3)}), Launch("blockIdx.x", I32(6))}), Shape(2, 3, 1)},
      {"warpgroups", ScopeId(3, {I32(2)}), Shape(1, 1, 8)},
      {"warps as a product of extents", ScopeId(4, {I32(2), I32(3)}), Shape(1, 1, 6)},
      {"implicit warpgroup", ScopeId(8, {I32(128)}), Shape(1, 1, 4)},
      {"whole warps and lanes",
       build::Seq({ScopeId(6, {I32(32)}), ScopeId(5, {I32(4)}), Launch("threadIdx.x", I32(128))}),
       Shape(1, 1, 4)},
      {"same value twice", Launch("threadIdx.x", I32(128), Launch("threadIdx.x", I32(128))), Shape(1, 1, 4)},
      {"cta pair", ScopeId(9, {I32(2)}), Shape(1, 1, 1)},
      {"loop bodies are not launch statements",
       build::For(i, I32(0), I32(4), Launch("threadIdx.x", I32(100))), Shape(1, 1, 1)},
      {"bind", [] {
         // The lambda is called on the spot so that the bind and the extent share one `n`: 4
         // bound, times 2, gives a grid of 8.
         Any n = build::Var("n", "int32");
         return build::Seq({build::Bind(n, I32(4)), Launch("blockIdx.x", Mul(n, I32(2)))});
       }(),
       Shape(8, 1, 1)},
      {"huge extent saturates", Launch("blockIdx.x", build::Node("prim.Cast", {{"ty", build::PrimType("uint64")}, {"value", I32(-1)}})),
       Shape(9223372036854775807, 1, 1)},
      {"min blocks per sm is not in the shape",
       AttrOn(I32(0), "vura.launch_bounds_min_blocks_per_sm", I32(2), Launch("threadIdx.x", I32(64))),
       Shape(1, 1, 2)},
  };
  // The trace adds the case name to a failure, which would otherwise show only the two strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Topology(c.body), c.expected);
  }
}

TEST(LaunchTopologyExport, Contradictions) {
  // Only the load case needs the buffer: a loaded value is not known statically, so binding `n` to
  // it must leave `n` unknown.
  Any buffer = build::BufferVar("A", "int32", {I32(4)}, "global");
  Any n = build::Var("n", "int32");
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  // Several cases pin the order of checks. In "warp extent first" the threads come first in the
  // kernel, 128 / 32 = 4, yet the message starts with the warp extent, so its order does not
  // follow the statements. Extents -2 and -4 multiply to a valid 8, but each one is checked before
  // the product. A dynamic extent is reported ahead of an unsupported tag. The division by zero is
  // reported although no launch extent uses `n`.
  const Case cases[] = {
      {"grid not a multiple of the cluster", Launch("blockIdx.x", I32(9), Launch("clusterCtaIdx.x", I32(2))),
       "global CTA count 9 is not divisible by cluster size 2"},
      {"grid not a multiple of the clusters", build::Seq({ScopeId(0, {I32(2)}), Launch("blockIdx.x", I32(7))}),
       "global CTA count 7 is not divisible by cluster count 2"},
      {"grid disagrees", build::Seq({ScopeId(0, {I32(2)}), ScopeId(2, {I32(2)}), Launch("blockIdx.x", I32(6))}),
       "global CTA count 6 disagrees with clusters 2 * CTAs per cluster 2"},
      {"partial warp", Launch("threadIdx.x", I32(100)), "CTA thread extent 100 is not a whole number of warps"},
      {"warp extent first", build::Seq({Launch("threadIdx.x", I32(128)), ScopeId(4, {I32(8)})}),
       "CTA warp extent implies 8 warps per CTA, but CTA thread extent implies 4"},
      {"warpgroups disagree", build::Seq({ScopeId(7, {I32(256)}), ScopeId(3, {I32(1)})}),
       "CTA thread extent implies 8 warps per CTA, but warpgroup extent implies 4"},
      {"warp lanes", ScopeId(6, {I32(16)}), "warp thread extent must be 32, got 16"},
      {"warpgroup warps", ScopeId(5, {I32(2)}), "warpgroup warp extent must be 4, got 2"},
      {"warpgroup threads", ScopeId(8, {I32(64)}), "warpgroup thread extent must be 128, got 64"},
      {"conflict", Launch("threadIdx.x", I32(128), Launch("threadIdx.x", I32(256))),
       "conflicting launch constraints for threads per CTA: 128 versus 256"},
      {"zero grid", Launch("blockIdx.x", I32(0)), "launch constraint global CTAs must be positive, got 0"},
      {"each extent positive", ScopeId(4, {I32(-2), I32(-4)}), "launch constraint warps per CTA must be positive, got -2"},
      {"cta pair of 4", ScopeId(9, {I32(4)}), "cluster CTA-pair result extent must be 2, got 4"},
      {"cta pair of negative halves", ScopeId(9, {I32(-1), I32(-2)}), "cluster CTA-pair result extent must be 2, got -1"},
      {"scope id out of range", ScopeId(10, {I32(1)}), "unsupported launch scope id 10"},
      {"other tag", Launch("threadIdx.y", I32(4)), "TalVex does not support direct launch thread tag \"threadIdx.y\""},
      {"no tag", AttrOn(I32(0), "thread_extent", I32(4), Nop()), "TalVex does not support direct launch thread tag \"\""},
      {"other tag with a dynamic extent", Launch("threadIdx.y", n),
       "TalVex launch extent is not statically known: n"},
      {"bind of a load leaves the variable unknown",
       build::Seq({build::Bind(n, build::TensorLoad(buffer, {I32(0)})), Launch("blockIdx.x", n)}),
       "TalVex launch extent is not statically known: n"},
      {"division by zero",
       build::Seq({build::Bind(n, build::Binary("prim.FloorDiv", I32(1), I32(0))), Launch("blockIdx.x", I32(1))}),
       "integer division by zero in a static launch extent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Topology(c.body), "error: " + c.expected);
  }
}

TEST(LaunchTopologyExport, LaunchValues) {
  // One object serves as the parameter, the extent and the key of the launch value; a second
  // variable named "n" would not match it.
  Any n = build::Var("n", "int32");
  Any grid = Launch("blockIdx.x", n);
  Any doubled = Launch("blockIdx.x", Mul(n, I32(2)));
  const std::string not_integer = "error: TalVex launch extent is not an integer: n";
  struct Case {
    const char* name;
    Any body;
    Any value;
    std::string expected;
  };
  // Used directly as an extent, a boolean or a float is refused, and true does not count as 1.
  // Inside int32 arithmetic the float is truncated first: 2.5 becomes 2, and 2 * 2 = 4, where
  // multiplying first would give 5.
  const Case cases[] = {
      {"integer", grid, Any::Int(4), Shape(4, 1, 1)},
      {"boolean", grid, Any::Bool(true), not_integer},
      {"float", grid, Any::Float(2.5), not_integer},
      {"float in integer arithmetic", doubled, Any::Float(2.5), Shape(4, 1, 1)},
      {"negative", grid, Any::Int(-3), "error: launch constraint global CTAs must be positive, got -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Topology(c.body, {{n, c.value}}, {n}), c.expected);
  }
  // Being a parameter does not make `n` known; without a launch value the extent is still
  // unresolved.
  EXPECT_EQ(Topology(grid, {}, {n}), "error: TalVex launch extent is not statically known: n");
}

// A sequence shared 2^30 times that rebinds a variable on each path: past
// the kernel's sharing allowance each shared sequence is walked once.
TEST(LaunchTopologyExport, ASharedSequenceIsWalkedOnceWhereSharingIsPastItsAllowance) {
  Any x = build::Var("x", "int32");
  Any s = build::Seq({build::Bind(x, build::Binary("prim.Add", x, I32(1))), Nop()});
  // Each round adds one sequence that holds the previous one twice. After 30 rounds there are only
  // 31 distinct sequences, but 2^30 paths to the innermost one, too many to walk one by one in a
  // test.
  for (int k = 0; k < 30; ++k) s = build::Seq({s, s});
  // `x` is bound to 1 ahead of the shared part, so that the first x + 1 has a known operand. The
  // launch itself only contributes 128 / 32 = 4 warps.
  EXPECT_EQ(Topology(Launch("threadIdx.x", I32(128), build::Seq({build::Bind(x, I32(1)), s}))), Shape(1, 1, 4));
}

// A launch extent or bound value shared 2^30 times within itself is
// evaluated once per distinct expression.
TEST(LaunchTopologyExport, ASharedExtentIsEvaluatedOnce) {
  Any e = I32(1);
  // Each round doubles the value, so the result is 2^30 = 1073741824, which still fits in int32;
  // one more round would overflow it.
  for (int k = 0; k < 30; ++k) e = build::Binary("prim.Add", e, e);
  Any x = build::Var("x", "int32");
  EXPECT_EQ(Topology(Launch("blockIdx.x", e)), Shape(int64_t{1} << 30, 1, 1));
  // The same expression now reaches the extent through a bind, which covers the evaluation of
  // bound values too.
  EXPECT_EQ(Topology(build::Seq({build::Bind(x, e), Launch("blockIdx.x", x)})), Shape(int64_t{1} << 30, 1, 1));
}

}  // namespace
}  // namespace launch_topology_e2e_test
