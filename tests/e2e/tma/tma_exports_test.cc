// TMA calls through the analyze and compile exports, loaded with dlopen and
// called as a TVM host does: bulk tensor loads, stores and reductions over
// typed TensorMap parameters, selects between maps and raw descriptors,
// cache hints and prefetches, descriptor replacement and fences compile to
// their engine calls in modules that parse; refusals are the kernel's
// unsupported reasons.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "ptx_exports.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace tma_exports_test {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::EmptySchema;
using e2e::Findings;
using e2e::Item;
using e2e::Value;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any S(std::string_view text) { return build::StringImm(text); }
Any Handle() { return build::PrimType("handle"); }

Any PointerVar(std::string_view name, Any element, std::string_view scope) {
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", std::move(element)},
                                                                      {"storage_scope", Any::Str(scope)}})}});
}
Any MapVar(std::string_view name) { return PointerVar(name, build::Node("vura.TensorMapType", {}), ""); }
Any AddressOf(const Any& value) { return build::Call("vura.address_of", {value}, Handle()); }
Any Select(Any condition, Any when_true, Any when_false) {
  return build::Node("prim.Select", {{"ty", Handle()},
                                     {"condition", std::move(condition)},
                                     {"true_value", std::move(when_true)},
                                     {"false_value", std::move(when_false)}});
}

// `operands` in row order, one literal per modifier slot, then the lane
// count of each variadic operand.
Any Call(std::string_view callee, std::vector<Any> operands, std::vector<std::string> modifiers,
         std::vector<std::string> counts = {}) {
  for (const std::string& m : modifiers) operands.push_back(S(m));
  for (const std::string& c : counts) operands.push_back(S(c));
  return build::Evaluate(build::Call(callee, std::move(operands), build::PrimType("void")));
}

struct Vars {
  Any a_map = MapVar("a_map");
  Any b_map = MapVar("b_map");
  Any desc = PointerVar("desc", build::PrimType("uint32"), "global");  // a raw descriptor
  Any g = PointerVar("g", build::PrimType("uint32"), "global");
  Any x = build::Var("x", "int32");
  Any y = build::Var("y", "uint64");
  Any u = build::Var("u", "uint32");
  Any shared = build::BufferVar("S", "uint64", {I32(16)}, "shared");
  Any s = AddressOf(build::TensorLoad(shared, {I32(0)}));
  Any a = AddressOf(a_map);
  Any b = AddressOf(b_map);
};

Any Launch(std::string_view tag, int64_t extent, Any body) {
  Any iter = build::Node("vura.IterVar", {{"var", build::Var(tag, "int32")}, {"iter_type", Any::Int(1)},
                                          {"thread_tag", Any::Str(tag)}});
  return build::Node("vura.AttrStmt", {{"node", iter}, {"attr_key", Any::Str("thread_extent")},
                                       {"value", I32(extent)}, {"body", std::move(body)}});
}

// A kernel of the calls, launched with `ctas` CTAs per cluster.
Any KernelOf(const Vars& v, std::vector<Any> calls, int64_t ctas = 1) {
  calls.insert(calls.begin(), build::Node("vura.AllocBuffer", {{"buffer", v.shared}, {"annotations", build::Map({})}}));
  Any body = build::Seq(std::move(calls));
  if (ctas > 1) body = Launch("blockIdx.x", 2 * ctas, Launch("clusterCtaIdx.x", ctas, body));
  return e2e::Kernel({v.a_map, v.b_map, v.desc, v.g, v.x, v.y, v.u}, body);
}

std::string Compile(const Any& kernel) {
  Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(false)}});
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
  EXPECT_TRUE(Item(value, 4).is_none());
  std::string source(Item(value, 3).as_str());
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  return source;
}

// The lines of the warp function, without indentation, with site numbers
// made "SITE" and name counters "N".
std::vector<std::string> WarpLines(const std::string& source) {
  static const std::regex site(R"(v2::SiteId::new\(\d+_u64\))");
  static const std::regex counter(R"(_\d+\b)");
  std::vector<std::string> lines;
  size_t at = source.find("async fn warp_main(");
  at = source.find('\n', at) + 1;
  for (size_t end = source.find('\n', at); end != std::string::npos; at = end + 1, end = source.find('\n', at)) {
    std::string line = source.substr(at, end - at);
    if (line == "}") break;
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(std::regex_replace(std::regex_replace(line, site, "SITE"), counter, "_N"));
  }
  return lines;
}

// The engine calls and selection lines the TMA writer makes.
std::vector<std::string> TmaLines(const std::string& source) {
  static const char* kMarks[] = {"v2::async_copy::", "v2::sync::tensormap", "tensor_map_registry", "tma_",
                                 "raw_tma_selector", "overridden_tensor_map", "ptx_prefetch_address",
                                 "raw_tma_addressed"};
  std::vector<std::string> lines;
  for (const std::string& line : WarpLines(source)) {
    for (const char* mark : kMarks) {
      if (line.find(mark) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Reason(const Vars& v, Any call, int64_t ctas = 1) {
  std::vector<std::string> reasons = Findings(KernelOf(v, {std::move(call)}, ctas));
  // The reason of the one call, without its "op#N:" node prefix.
  if (reasons.size() == 1) return reasons[0].substr(reasons[0].find(':') + 1);
  std::string all;
  for (const std::string& r : reasons) all += "<" + r + ">";
  return all;
}

// Name counters read "N" in compared lines, map handles too.
const std::string kMapA = "v2_tensor_map(buffers.tensor_map_N.clone())";
const std::string kShared = "v2_address::<v2::Shared>((raw_tma_shared_pointer_N).clone())";
const std::string kMbar = "v2_address::<v2::Shared>((raw_tma_mbarrier_pointer_N).clone())";

// A load of `callee` over map operand `map`: dst, tmap, coords, mbar,
// im2col_info, cache_policy (then cta_mask on cluster rows).
Any Load(const Vars& v, std::string_view callee, Any map, std::vector<Any> coords, std::vector<std::string> modifiers,
         std::vector<Any> im2col = {}, std::vector<Any> masks = {}, bool cluster = false) {
  std::vector<Any> operands = {v.s, std::move(map)};
  operands.insert(operands.end(), coords.begin(), coords.end());
  operands.push_back(v.s);
  operands.insert(operands.end(), im2col.begin(), im2col.end());
  std::vector<std::string> counts = {std::to_string(coords.size()), std::to_string(im2col.size()), "0"};
  if (cluster) {
    operands.insert(operands.end(), masks.begin(), masks.end());
    counts.push_back(std::to_string(masks.size()));
  }
  return Call(callee, std::move(operands), std::move(modifiers), std::move(counts));
}

// A store of `callee`: tmap, coords, src, cache_policy.
Any Store(const Vars& v, std::string_view callee, Any map, std::vector<Any> coords, std::vector<std::string> modifiers) {
  std::vector<Any> operands = {std::move(map)};
  operands.insert(operands.end(), coords.begin(), coords.end());
  operands.push_back(v.s);
  return Call(callee, std::move(operands), std::move(modifiers), {std::to_string(coords.size()), "0"});
}

TEST(TmaExports, DecodingRefusalsAreUnsupportedReasons) {
  const Vars v;
  const std::string cta = "vura.ptx.cp_async_bulk_tensor_g2s_cta";
  struct Case {
    std::string name;
    Any call;
    std::string reason;
  };
  const Case cases[] = {
      {"rank 6", Load(v, cta, v.a, {v.x, v.x}, {"6d", "", "", ""}), cta + ".dim must be in 1d..5d, got \"6d\""},
      {"rank 0", Load(v, cta, v.a, {v.x, v.x}, {"0d", "", "", ""}), cta + ".dim must be in 1d..5d, got \"0d\""},
      {"malformed rank", Load(v, cta, v.a, {v.x, v.x}, {"10d", "", "", ""}), cta + ".dim has malformed token \"10d\""},
      {"coordinate count", Load(v, cta, v.a, {v.x}, {"2d", "", "", ""}), cta + " tile expects 2 coordinates, got 1"},
      {"gather4 of rank 2 takes five", Load(v, cta, v.a, {v.x, v.x}, {"2d", "tile::gather4", "", ""}),
       cta + " tile::gather4 expects 5 coordinates, got 2"},
      {"gather4 needs rank 2", Load(v, cta, v.a, {v.x, v.x, v.x}, {"3d", "tile::gather4", "", ""}),
       cta + " tile::gather4 requires dim=2d"},
      {"float coordinate", Load(v, cta, v.a, {v.x, build::FloatImm("float32", 1.0)}, {"2d", "", "", ""}),
       cta + ".coords[1] must be integer, got \"float32\""},
      {"cache modifier without a policy", Load(v, cta, v.a, {v.x, v.x}, {"2d", "", "", "L2::cache_hint"}),
       cta + ".cache modifier and cache_policy operand disagree"},
      {"multicast without a mask",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cluster", v.a, {v.x, v.x}, {"2d", "", "multicast::cluster", "", ""},
            {}, {}, true),
       "vura.ptx.cp_async_bulk_tensor_g2s_cluster.multicast modifier and cta_mask operand disagree"},
      {"mask without multicast",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cluster", v.a, {v.x, v.x}, {"2d", "", "", "", ""}, {}, {v.x}, true),
       "vura.ptx.cp_async_bulk_tensor_g2s_cluster.multicast modifier and cta_mask operand disagree"},
      {"scatter4 store", Store(v, "vura.ptx.cp_async_bulk_tensor_s2g", v.a, {v.x, v.x, v.x, v.x, v.x}, {"2d", "tile::scatter4", ""}),
       "vura.ptx.cp_async_bulk_tensor_s2g load mode \"tile::scatter4\" is not modeled"},
      {"map of a uint64 address", Load(v, cta, v.y, {v.x, v.x}, {"2d", "", "", ""}),
       cta + " TensorMap operand must retain typed PrimFunc parameter identity or a physical descriptor pointer, got y"},
      {"cta_group 2 in a one-CTA cluster", Load(v, cta, v.a, {v.x, v.x}, {"2d", "", "cta_group::2", ""}),
       cta + " cta_group=2 requires a two-CTA cluster"},
      {"mul reduction", Store(v, "vura.ptx.cp_reduce_async_bulk_tensor", v.a, {v.x, v.x}, {"2d", "", "mul", ""}),
       "vura.ptx.cp_reduce_async_bulk_tensor reduction \"mul\" has no TalVex engine ABI"},
      {"rank without its d", Load(v, cta, v.a, {v.x, v.x, v.x}, {"3", "", "", ""}), cta + ".dim has malformed token \"3\""},
      {"gather4 of four coordinates", Load(v, cta, v.a, {v.x, v.x, v.x, v.x}, {"2d", "tile::gather4", "", ""}),
       cta + " tile::gather4 expects 5 coordinates, got 4"},
      {"policy without a cache modifier", Call(cta, {v.s, v.a, v.x, v.x, v.s, v.y}, {"2d", "", "", ""}, {"2", "0", "1"}),
       cta + ".cache modifier and cache_policy operand disagree"},
      {"policy of 32 bits", Call(cta, {v.s, v.a, v.x, v.x, v.s, v.x}, {"2d", "", "", "L2::cache_hint"}, {"2", "0", "1"}),
       cta + ".cache_policy must be uint64, got \"int32\""},
      {"float CTA mask",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cluster", v.a, {v.x, v.x}, {"2d", "", "multicast::cluster", "", ""},
            {}, {build::FloatImm("float32", 1.0)}, true),
       "vura.ptx.cp_async_bulk_tensor_g2s_cluster.cta_mask must be integer, got \"float32\""},
      {"float im2col offset",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta_im2col", v.a, {v.x, v.x, v.x}, {"3d", "im2col", "", ""},
            {build::IntImm("int64", 1), build::FloatImm("float32", 1.0)}),
       "vura.ptx.cp_async_bulk_tensor_g2s_cta_im2col im2col operands must be integer"},
      {"im2col store without offsets", Store(v, "vura.ptx.cp_async_bulk_tensor_s2g", v.a, {v.x, v.x}, {"2d", "im2col", ""}),
       "vura.ptx.cp_async_bulk_tensor_s2g load mode \"im2col\" is not modeled"},
      {"attribute override in im2col mode",
       Call("vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address", {v.s, v.a, v.x, v.x, v.s, v.y},
            {"2d", "im2col", "", "", "override::global_dim"}, {"2", "0", "0", "0", "0", "0"}),
       "vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address attribute override requires tile mode"},
      {"override address of 64-bit signed type",
       Call("vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address", {v.s, v.a, v.x, v.x, v.s, build::IntImm("int64", 0)},
            {"2d", "", "", "", ""}, {"2", "0", "0", "0", "0", "0"}),
       "vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address global address must be uint64"},
      // Lane counts the host's decoder cannot read: its error, not a fault.
      {"lane count of a letter", Call(cta, {v.s, v.a, v.x, v.x, v.s}, {"2d", "", "", ""}, {"x", "0", "0"}),
       cta + " lane count of `coords` must be a decimal number of at most 12, got \"x\""},
      {"lane count with a suffix", Call(cta, {v.s, v.a, v.x, v.x, v.s}, {"2d", "", "", ""}, {"2x", "0", "0"}),
       cta + " lane count of `coords` must be a decimal number of at most 12, got \"2x\""},
      {"negative lane count", Call(cta, {v.s, v.a, v.x, v.x, v.s}, {"2d", "", "", ""}, {"2", "-1", "0"}),
       cta + " lane count of `im2col_info` must be a decimal number of at most 12, got \"-1\""},
      {"lane count past 64 bits",
       Call(cta, {v.s, v.a, v.x, v.x, v.s}, {"2d", "", "", ""}, {"2", "0", "99999999999999999999"}),
       cta + " lane count of `cache_policy` must be a decimal number of at most 12, got \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reason(v, c.call), c.reason);
  }
  SCOPED_TRACE("cta_group 2 in a three-CTA cluster");
  EXPECT_EQ(Reason(v, Load(v, cta, v.a, {v.x, v.x}, {"2d", "", "cta_group::2", ""}), 3),
            cta + " cta_group=2 requires complete CTA pairs");
}

TEST(TmaExports, LoadsWriteTheirEngineMarkers) {
  const Vars v;
  const std::string cta = "vura.ptx.cp_async_bulk_tensor_g2s_cta";
  const std::string cluster = "vura.ptx.cp_async_bulk_tensor_g2s_cluster";
  const std::string coords2 = "[v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone())]";
  struct Case {
    std::string name;
    Any call;
    std::string line;  // one engine call line
    int64_t ctas = 1;
  };
  const std::string call = "v2::async_copy::cp_async_bulk_tensor::<v2::async_copy::variant::";
  const std::string head = ">>(warp, v2_context(ctx), SITE, (" + kShared + ", " + kMapA + ", ";
  const Case cases[] = {
      {"rank 2 CTA load", Load(v, cta, v.a, {v.x, v.x}, {"2d", "", "", ""}),
       call + "TensorG2sCta<2, 1" + head + coords2 + ", " + kMbar + "))?;"},
      {"report 3", Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta_report", v.a, {v.x, v.x}, {"2d", "", "", "", "mbarrier::report::3"}),
       call + "TensorG2sCta<2, 1, 3" + head + coords2 + ", " + kMbar + "))?;"},
      {"cluster load", Load(v, cluster, v.a, {v.x, v.x}, {"2d", "", "", "", ""}, {}, {}, true),
       call + "TensorG2sCluster<2, 1" + head + coords2 + ", " + kMbar + "))?;"},
      {"multicast", Load(v, cluster, v.a, {v.x, v.x}, {"2d", "", "multicast::cluster", "", ""}, {}, {v.x}, true),
       call + "TensorG2sClusterMulticast<2, 1" + head + coords2 + ", " + kMbar + ", v2_register((broadcast_N).clone())))?;"},
      {"gather4", Load(v, cta, v.a, {v.x, v.x, v.x, v.x, v.x}, {"2d", "tile::gather4", "", ""}),
       call + "TensorGather4Cta<1" + head + "[" + std::string("v2_register((broadcast_N).clone()), ") +
           "v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), "
           "v2_register((broadcast_N).clone())], " + kMbar + "))?;"},
      {"im2col with two offsets",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta_im2col", v.a, {v.x, v.x, v.x, v.x}, {"4d", "im2col", "", ""},
            {build::IntImm("uint16", 1), build::IntImm("uint16", 2)}),
       call + "TensorIm2col<4, 0, 1, false, 0" + head +
           "[v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), "
           "v2_register((broadcast_N).clone())], " + kMbar +
           ", [v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), v2::R::splat(0_i64)], "
           "v2::R::splat(0_i64)))?;"},
      {"cta_group 2 in a two-CTA cluster", Load(v, cta, v.a, {v.x, v.x}, {"2d", "", "cta_group::2", ""}),
       call + "TensorG2sCta<2, 2" + head + coords2 + ", " + kMbar + "))?;", 2},
      {"gather4 with report 3",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta_report", v.a, {v.x, v.x, v.x, v.x, v.x},
            {"2d", "tile::gather4", "", "", "mbarrier::report::3"}),
       call + "TensorGather4Cta<1, 3" + head},
      {"multicast im2col with four offsets",
       Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cluster_im2col", v.a, {v.x, v.x, v.x}, {"3d", "im2col::w", "multicast::cluster", "", ""},
            {I32(1), I32(2), I32(3), I32(4)}, {v.x}, true),
       call + "TensorIm2col<3, 1, 1, true, 0" + head +
           "[v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone())], " +
           kMbar + ", [v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), "
           "v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone())], v2_register((broadcast_N).clone())))?;"},
      {"im2col override with no attribute",
       Call("vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address_im2col", {v.s, v.a, v.x, v.x, v.s, v.y},
            {"2d", "im2col", "", "", ""}, {"2", "0", "0", "0", "0", "0"}),
       call + "TensorIm2col<2, 0, 1, false, 0>>(warp, v2_context(ctx), SITE, (" + kShared + ", overridden_tensor_map_N, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = TmaLines(Compile(KernelOf(v, {c.call}, c.ctas)));
    EXPECT_TRUE(Contains(lines, c.line)) << ::testing::PrintToString(lines);
  }
}

TEST(TmaExports, PredicatedLoadRunsInsideItsIssueMask) {
  const Vars v;
  std::vector<Any> operands = {v.s, v.a, v.x, v.x, v.s, build::Binary("prim.LT", v.x, I32(4))};
  Any call = Call("vura.ptx.cp_async_bulk_tensor_g2s_cta_pred", operands, {"2d", "", "", ""}, {"2", "0", "0"});
  const std::vector<std::string> lines = WarpLines(Compile(KernelOf(v, {call})));
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("if !raw_tma_g2s_issue_mask_N"); });
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::prev(at)->starts_with("let raw_tma_g2s_issue_mask_N = ")) << *std::prev(at);
  EXPECT_EQ(*std::next(at), "let mut ctx = ctx.with_active_mask(raw_tma_g2s_issue_mask_N);");
  auto issue = std::find_if(at, lines.end(), [](const std::string& l) { return l.starts_with("v2::async_copy::"); });
  ASSERT_NE(issue, lines.end());
  EXPECT_EQ(*std::next(issue), "}");
}

TEST(TmaExports, StoresAndReductionsWriteTheirMarkers) {
  const Vars v;
  struct Case {
    std::string name;
    Any call;
    std::string line;
  };
  const std::string tail = ">>(warp, v2_context(ctx), SITE, (" + kShared + ", " + kMapA + ", ";
  const Case cases[] = {
      {"im2col store of rank 3",
       Store(v, "vura.ptx.cp_async_bulk_tensor_s2g_im2col_no_offs_w", v.a, {v.x, v.x, v.x}, {"3d", "im2col_no_offs::w", ""}),
       "v2::async_copy::cp_async_bulk_tensor::<v2::async_copy::variant::TensorS2g<3, 2" + tail},
      {"or reduction of rank 2", Store(v, "vura.ptx.cp_reduce_async_bulk_tensor", v.a, {v.x, v.x}, {"2d", "", "or", ""}),
       "v2::async_copy::cp_reduce_async_bulk_tensor::<v2::async_copy::variant::TensorS2gReduce<2, "
       "v2::async_copy::variant::ReduceOr" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = WarpLines(Compile(KernelOf(v, {c.call})));
    auto issue = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); });
    ASSERT_NE(issue, lines.end()) << ::testing::PrintToString(lines);
    // The issue sits in its own block.
    EXPECT_EQ(*std::prev(issue), "{");
    EXPECT_EQ(*std::next(issue), "}");
  }
}

TEST(TmaExports, SelectBetweenTwoMapsIssuesOneRegionPerMap) {
  const Vars v;
  Any map = Select(build::Binary("prim.LT", v.x, I32(4)), v.a, v.b);
  const std::string source =
      Compile(KernelOf(v, {Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta", map, {v.x, v.x}, {"2d", "", "", ""})}));
  const std::vector<std::string> lines = TmaLines(source);
  const std::vector<std::string> all = WarpLines(source);
  auto at = std::find(all.begin(), all.end(), "let mut tma_selected_lanes_N = WarpMask::EMPTY;");
  ASSERT_NE(at, all.end()) << ::testing::PrintToString(all);
  EXPECT_EQ(at[1], "if !ctx.active_mask().is_empty() {");
  EXPECT_EQ(at[2], "let ctx = ctx.with_active_mask(ctx.active_mask());");
  auto closing = std::find(at, all.end(), "let tma_other_lanes_N = WarpMask::from_bits(ctx.active_mask().bits() & !tma_selected_lanes_N.bits());");
  ASSERT_NE(closing, all.end());
  EXPECT_EQ(closing[-1], "}");
  EXPECT_EQ(closing[-2], "tma_selected_lanes_N = tma_selector_N;");
  // One region per map, each in its own block under its lanes.
  for (const std::string lanes : {"tma_selected_lanes_N", "tma_other_lanes_N"}) {
    auto open = std::find(closing, all.end(), "if !" + lanes + ".is_empty() {");
    ASSERT_NE(open, all.end()) << lanes;
    EXPECT_EQ(open[1], "let ctx = ctx.with_active_mask(" + lanes + ");");
    auto issue = std::find_if(open, all.end(), [](const std::string& l) { return l.starts_with("v2::async_copy::"); });
    ASSERT_NE(issue, all.end());
    EXPECT_NE(issue->find(kMapA), std::string::npos) << *issue;
    EXPECT_EQ(issue[1], "}");
  }
  // Map A (the first TensorMap) under the selected lanes, then map B.
  const size_t a = source.find("v2_tensor_map(buffers.tensor_map_0.clone())");
  EXPECT_NE(a, std::string::npos);
  EXPECT_LT(a, source.find("v2_tensor_map(buffers.tensor_map_1.clone())"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("v2::async_copy::"); }), 2);
}

TEST(TmaExports, RawDescriptorIsLookedUpLaneByLane) {
  const Vars v;
  const std::vector<std::string> all = WarpLines(
      Compile(KernelOf(v, {Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta", v.desc, {v.x, v.x}, {"2d", "", "", ""})})));
  auto loop = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("for tma_descriptor_lane_N in ctx.active_mask().iter() {"); });
  ASSERT_NE(loop, all.end()) << ::testing::PrintToString(all);
  EXPECT_TRUE(loop[-1].starts_with("let tma_descriptor_addresses_N = (")) << loop[-1];
  EXPECT_EQ(loop[1], "let tma_descriptor_mask_N = WarpMask::from_bits(1_u32 << tma_descriptor_lane_N);");
  EXPECT_EQ(loop[2], "let ctx = ctx.with_active_mask(tma_descriptor_mask_N);");
  EXPECT_EQ(loop[3], "let raw_tma_resolved_tensor_map_N = buffers.tensor_map_registry.lookup(warp, "
                     "v2_context(ctx.with_active_mask(tma_descriptor_mask_N)), SITE, &tma_descriptor_addresses_N, 2_usize)?;");
  EXPECT_NE(loop[4].find("v2_tensor_map(raw_tma_resolved_tensor_map_N)"), std::string::npos) << loop[4];
  EXPECT_EQ(loop[5], "}");
}

TEST(TmaExports, HintsReplacementsAndFences) {
  const Vars v;
  struct Case {
    std::string name;
    Any call;
    std::string line;
  };
  const Case cases[] = {
      {"tensor prefetch of rank 3",
       Call("vura.ptx.cp_async_bulk_tensor_prefetch", {v.a, v.x, v.x, v.x}, {"3d", "", ""}, {"3", "0", "0"}),
       "v2::async_copy::cp_async_bulk_prefetch_tensor::<v2::async_copy::variant::TensorPrefetch<3>>(warp, "
       "v2_context(ctx), SITE, (" + kMapA + ", [v2_register((broadcast_N).clone()), v2_register((broadcast_N).clone()), "
       "v2_register((broadcast_N).clone())]))?;"},
      {"gather4 tensor prefetch",
       Call("vura.ptx.cp_async_bulk_tensor_prefetch", {v.a, v.x, v.x, v.x, v.x, v.x}, {"2d", "tile::gather4", ""}, {"5", "0", "0"}),
       "v2::async_copy::cp_async_bulk_prefetch_tensor::<v2::async_copy::variant::TensorPrefetchGather4>("},
      {"tensor apply-priority",
       Call("vura.ptx.applypriority_async_bulk_tensor", {v.a, v.x, v.x}, {"2d", "", ""}, {"2", "0", "0"}),
       "v2::async_copy::applypriority::<v2::async_copy::variant::TensorApplyPriority<2>>("},
      {"bulk apply-priority", Call("vura.ptx.applypriority_async_bulk", {v.g, build::IntImm("uint32", 256)}, {}),
       "v2::async_copy::applypriority::<v2::async_copy::variant::BulkApplyPriority>("},
      {"tensor-map prefetch", Call("vura.ptx.prefetch", {v.a}, {"", "", "tensormap"}),
       "v2::async_copy::prefetch_tensormap(warp, v2_context(ctx), SITE, raw_tma_addressed_tensor_map_N)?;"},
      {"prefetch of an address", Call("vura.ptx.prefetchu", {v.g}, {"L1"}), "let _ = ptx_prefetch_address_N;"},
      {"release fence", Call("vura.ptx.fence_proxy_tensormap_release", {}, {"gpu"}),
       "buffers.tensor_map_registry.release(warp, v2_context(ctx), SITE, MemoryScope::Gpu)?;"},
      {"acquire fence", Call("vura.ptx.fence_proxy_tensormap_acquire", {v.desc}, {"cta"}, {"0"}),
       "buffers.tensor_map_registry.acquire(warp, v2_context(ctx), SITE, &tensor_map_acquire_descriptor_N, "
       "MemoryScope::Cta)?;"},
      {"replace of a dimension",
       Call("vura.ptx.tensormap_replace_dim", {v.desc, build::IntImm("uint32", 64), I32(2)}, {"global", "b32"}),
       "v2::sync::tensormap_replace::<v2::sync::variant::TensorMapField<v2::Global>>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Global>(tensor_map_replace_descriptor_N), buffers.tensor_map_registry.clone(), "
       "\"global_dim\", Some(2_usize), "},
      {"replace of the global address", Call("vura.ptx.tensormap_replace_address", {v.desc, v.y}, {"global", "b64"}),
       "v2::sync::tensormap_replace::<v2::sync::variant::TensorMapAddress<v2::Global>>("},
      {"copy and fence", Call("vura.ptx.tensormap_cp_fenceproxy", {v.g, v.s}, {"cluster"}, {"0"}),
       "v2::sync::tensormap_cp_fenceproxy::<v2::sync::variant::TensorMapCopy<v2::sync::variant::Cluster>>(warp, "
       "v2_context(ctx), SITE, (v2_address::<v2::Global>(("},
      {"evict-last tensor prefetch",
       Call("vura.ptx.cp_async_bulk_tensor_prefetch_evict_last", {v.a, v.x, v.x}, {"2d", "", ""}, {"2", "0", "0"}),
       "v2::async_copy::cp_async_bulk_prefetch_tensor::<v2::async_copy::variant::TensorPrefetchEvictLast<2>>("},
      {"tensor prefetch of int64 coordinates",
       Call("vura.ptx.cp_async_bulk_tensor_prefetch", {v.a, build::IntImm("int64", 1)}, {"1d", "", ""}, {"1", "0", "0"}),
       "v2::async_copy::cp_async_bulk_prefetch_tensor::<v2::async_copy::variant::TensorPrefetch<1>>("},
      {"apply-priority of an address", Call("vura.ptx.applypriority", {v.g}, {"L2"}, {"0"}),
       "v2::async_copy::applypriority::<v2::async_copy::variant::ApplyPriority>(warp, v2_context(ctx), SITE, "
       "v2_address::<v2::Global>(("},
      {"prefetch of a valid address", Call("vura.ptx.prefetch_valid_addr", {v.g}, {"L2"}),
       "v2::async_copy::prefetch_valid_address(warp, v2_context(ctx), SITE, v2_address::<v2::Global>(("},
      {"bulk prefetch", Call("vura.ptx.cp_async_bulk_prefetch", {v.g, build::IntImm("uint32", 256)}, {""}, {"0"}),
       "v2::async_copy::cp_async_bulk_prefetch(warp, v2_context(ctx), SITE, (v2_address::<v2::Global>(("},
      {"predicated bulk apply-priority",
       Call("vura.ptx.applypriority_async_bulk_pred", {v.g, build::IntImm("uint32", 256), build::Binary("prim.LT", v.x, I32(4))}, {}),
       "if !raw_cache_hint_mask_N.is_empty() {"},
      {"tensor-map prefetch of a uniform select",
       Call("vura.ptx.prefetch", {Select(build::Binary("prim.LT", v.x, I32(4)), v.a, v.b)}, {"", "", "tensormap"}),
       "let raw_tma_tensor_map_N = if "},
      {"replace without an index",
       Call("vura.ptx.tensormap_replace_elemtype", {v.desc, build::IntImm("uint32", 3)}, {"global", "b32"}),
       "buffers.tensor_map_registry.clone(), \"elemtype\", None, "},
      {"replace of dimension 4",
       Call("vura.ptx.tensormap_replace_dim", {v.desc, build::IntImm("uint32", 64), I32(4)}, {"global", "b32"}),
       "\"global_dim\", Some(4_usize), "},
      {"replace in the generic space",
       Call("vura.ptx.tensormap_replace_dim", {v.desc, build::IntImm("uint32", 64), I32(0)}, {"", "b32"}),
       "v2::sync::tensormap_replace::<v2::sync::variant::TensorMapField<v2::Generic>>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Generic>(tensor_map_replace_descriptor_N), "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = WarpLines(Compile(KernelOf(v, {c.call})));
    EXPECT_TRUE(Contains(lines, c.line)) << ::testing::PrintToString(lines);
  }
}

// An override load of map A with two tensor sizes and one lower stride.
Any OverrideLoad(const Vars& v, std::vector<std::string> counts) {
  std::vector<Any> operands = {v.s, v.a, v.x, v.x, v.s, v.y};
  size_t extra = 0;
  for (size_t i = 3; i < counts.size(); ++i) extra += std::stoul(counts[i]);
  for (size_t i = 0; i < extra; ++i) operands.push_back(I32(64));
  return Call("vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_b16", std::move(operands),
              {"2d", "", "", "", ""}, std::move(counts));
}

TEST(TmaExports, OverrideFormsRebuildTheMapPerLane) {
  const Vars v;
  const std::vector<std::string> all = WarpLines(Compile(KernelOf(v, {OverrideLoad(v, {"2", "0", "0", "2", "1", "0"})})));
  auto loop = std::find(all.begin(), all.end(), "for tma_descriptor_lane_N in ctx.active_mask().iter() {");
  ASSERT_NE(loop, all.end()) << ::testing::PrintToString(all);
  // The snapshot is bound once, before the loop, value by value.
  std::vector<std::string> snapshot;
  for (auto it = all.begin(); it != loop; ++it) {
    if (it->starts_with("let tma_override_")) snapshot.push_back(it->substr(0, it->find(" = ")));
  }
  EXPECT_EQ(snapshot, (std::vector<std::string>{"let tma_override_addresses_N", "let tma_override_tensor_size_N",
                                                "let tma_override_tensor_size_N", "let tma_override_lower_stride_N",
                                                "let tma_override_coords_N", "let tma_override_coords_N"}));
  const std::string lane = "[tma_descriptor_lane_N]";
  EXPECT_EQ(loop[3], "let overridden_tensor_map_N = v2::async_copy::override_tensor_map(warp, v2_context(ctx), SITE, " +
                         kMapA + ", v2_address::<v2::Global>((tma_override_addresses_N).clone()), &[tma_override_tensor_size_N" +
                         lane + ", tma_override_tensor_size_N" + lane + "], &[tma_override_lower_stride_N" + lane +
                         "], 0_i64, &[tma_override_coords_N" + lane + ", tma_override_coords_N" + lane + "])?;");
  EXPECT_NE(loop[4].find(", overridden_tensor_map_N, "), std::string::npos) << loop[4];
  EXPECT_EQ(loop[5], "}");
}

TEST(TmaExports, HintAndMaintenanceRefusals) {
  const Vars v;
  struct Case {
    std::string name;
    Any call;
    std::string reason;
  };
  const Case cases[] = {
      {"address replacement typed b32", Call("vura.ptx.tensormap_replace_address", {v.desc, v.y}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_address requires tiled global/shared-CTA b1024.b64 replacement"},
      {"stride ord 4", Call("vura.ptx.tensormap_replace_stride", {v.desc, v.y, I32(4)}, {"global", "b64"}),
       "vura.ptx.tensormap_replace_stride.ord must be in [0, 3], got 4"},
      {"dim ord at run time", Call("vura.ptx.tensormap_replace_dim", {v.desc, v.y, v.x}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_dim.ord must be an immediate"},
      {"run-time apply-priority size", Call("vura.ptx.applypriority", {v.g, build::IntImm("uint32", 128)}, {"L2"}, {"1"}),
       "vura.ptx.applypriority.size must be the immediate 128"},
      {"tensor-map prefetch of a raw descriptor", Call("vura.ptx.prefetch", {v.desc}, {"", "", "tensormap"}),
       "vura.ptx.prefetch TensorMap operand must retain typed PrimFunc parameter identity, got desc"},
      {"evict-last prefetch with int64 coordinates",
       Call("vura.ptx.cp_async_bulk_tensor_prefetch_evict_last", {v.a, build::IntImm("int64", 1)}, {"1d", "", ""}, {"1", "0", "0"}),
       "vura.ptx.cp_async_bulk_tensor_prefetch_evict_last.coords[0] must be int32, got \"int64\""},
      {"fence of an invalid scope", Call("vura.ptx.fence_proxy_tensormap_release", {}, {"block"}),
       "vura.ptx.fence_proxy_tensormap_release has invalid scope"},
      {"override with two upper strides", OverrideLoad(v, {"2", "0", "0", "0", "0", "2"}),
       "vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_b16 override upper_stride takes one value, got 2"},
      {"dim ord 5", Call("vura.ptx.tensormap_replace_dim", {v.desc, v.u, I32(5)}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_dim.ord must be in [0, 4], got 5"},
      {"negative dim ord", Call("vura.ptx.tensormap_replace_dim", {v.desc, v.u, I32(-1)}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_dim.ord must be in [0, 4], got -1"},
      {"dimension replacement typed b64", Call("vura.ptx.tensormap_replace_dim", {v.desc, v.y, I32(1)}, {"global", "b64"}),
       "vura.ptx.tensormap_replace_dim requires tiled global/shared-CTA b1024.b32 replacement"},
      {"replacement in the cluster space",
       Call("vura.ptx.tensormap_replace_rank", {v.desc, v.u}, {"shared::cluster", "b32"}),
       "vura.ptx.tensormap_replace_rank requires tiled global/shared-CTA b1024.b32 replacement"},
      {"global replacement through a 32-bit address", Call("vura.ptx.tensormap_replace_rank", {v.u, v.u}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_rank.addr must be a physical descriptor pointer"},
      {"element type at run time", Call("vura.ptx.tensormap_replace_elemtype", {v.desc, v.u}, {"global", "b32"}),
       "vura.ptx.tensormap_replace_elemtype.new_val must be an immediate"},
      {"acquire of a 64-bit address", Call("vura.ptx.fence_proxy_tensormap_acquire", {v.y}, {"cta"}, {"0"}),
       "vura.ptx.fence_proxy_tensormap_acquire.addr must be a physical descriptor pointer"},
      {"copy and fence of an invalid scope", Call("vura.ptx.tensormap_cp_fenceproxy", {v.g, v.s}, {"block"}, {"0"}),
       "vura.ptx.tensormap_cp_fenceproxy has invalid scope"},
      {"bulk prefetch of a 64-bit size", Call("vura.ptx.cp_async_bulk_prefetch", {v.g, v.y}, {""}, {"0"}),
       "vura.ptx.cp_async_bulk_prefetch.size must be uint32, got \"uint64\""},
      {"apply-priority of a 64-bit integer address", Call("vura.ptx.applypriority", {v.y}, {"L2"}, {"0"}),
       "vura.ptx.applypriority.addr must retain a concrete source pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reason(v, c.call), c.reason);
  }
}

// A sunk lane in a variadic operand and in a scalar operand: each a
// ValueError with its own text.
TEST(TmaExports, SunkLanesAreValueErrors) {
  const Vars v;
  const std::string cta = "vura.ptx.cp_async_bulk_tensor_g2s_cta";
  struct Case {
    std::string name;
    Any call;
    std::string analyzed;
  };
  const Case cases[] = {
      {"sunk coordinate", Load(v, cta, v.a, {v.x, S("_")}, {"2d", "", "", ""}),
       "raised: ValueError: " + cta + " operand \"coords\" has a sunk lane"},
      {"sunk map", Load(v, cta, S("_"), {v.x, v.x}, {"2d", "", "", ""}),
       "raised: ValueError: " + cta + " operand \"tmap\" is a sunk lane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e2e::Analyzed(KernelOf(v, {c.call})), c.analyzed);
  }
}

TEST(TmaExports, PtxDecodeRunsOncePerCallNode) {
  const Vars v;
  Any kernel = KernelOf(v, {Load(v, "vura.ptx.cp_async_bulk_tensor_g2s_cta", v.a, {v.x, v.x}, {"2d", "", "", ""}),
                            Store(v, "vura.ptx.cp_async_bulk_tensor_s2g", v.b, {v.x, v.x}, {"2d", "", ""}),
                            Call("vura.ptx.fence_proxy_tensormap_release", {}, {"gpu"})});
  testhost::StartRecording({"talvex.frontend.decode_ptx_call"});
  Compile(kernel);
  const size_t compiled = testhost::RecordedCalls().size();
  testhost::StartRecording({"talvex.frontend.decode_ptx_call"});
  Findings(kernel);
  const size_t analysed = testhost::RecordedCalls().size();
  testhost::StopRecording();
  EXPECT_EQ(compiled, 3u);
  EXPECT_EQ(analysed, 3u);
}

}  // namespace tma_exports_test
