// tcgen05 MMA calls through the compile and analyze exports, loaded with
// dlopen and called as a TVM host does: a dense call with a run-time
// instruction descriptor compiles to a dispatch over its candidate variants
// (whose unknown descriptors are engine errors), a block-scaled call to one
// engine call, in modules that parse; refused calls are listed as
// unsupported.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "ptx_exports.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace tcgen_mma_exports_test {

using ffi_host::Any;
namespace build = testhost::build;

// Builds MMA calls as IR by hand and checks the text that comes back for them. An MmaKernel makes
// the call and wraps it, with the buffers it needs, into a kernel. The compile tests send that
// kernel through Compiled and Lines, then look for generated lines by prefix, suffix and position.
// The refusal test sends it to e2e::Analyzed instead and compares the whole answer.
Any I32(int64_t value) { return build::IntImm("int32", value); }

// A kernel whose body issues `calls` over the view T and a shared buffer S;
// its parameters are the call operands d, a, b, idesc, lane, acc, sfa, sfb.
struct MmaKernel {
  // These variables are made once per MmaKernel and used both as call operands and as kernel
  // parameters, so a call must be wrapped by the same MmaKernel that built it.
  Any d = build::Var("d", "uint32"), a = build::Var("a", "uint64"), b = build::Var("b", "uint64");
  Any idesc = build::Var("idesc", "uint32"), lane = build::Var("lane", "uint32"), acc = build::Var("acc", "bool");
  Any sfa = build::Var("sfa", "uint32"), sfb = build::Var("sfb", "uint32");

  // Operand order is fixed: d, a, b, idesc, the lane masks, acc, then the modifiers as strings.
  // With four lanes and three modifiers that makes 12 arguments. `lanes` is separate from the
  // cta_group modifier so that a test can make the two disagree.
  Any Dense(std::string_view callee, std::vector<std::string_view> modifiers, size_t lanes = 4) const {
    std::vector<Any> args = {d, a, b, idesc};
    for (size_t i = 0; i < lanes; ++i) args.push_back(lane);
    args.push_back(acc);
    for (std::string_view m : modifiers) args.push_back(build::StringImm(m));
    return build::Call(callee, std::move(args), build::PrimType("void"));
  }
  // Takes no lane masks: the two scale-factor operands sit between idesc and acc instead.
  Any BlockScaled(std::vector<std::string_view> modifiers) const {
    std::vector<Any> args = {d, a, b, idesc, sfa, sfb, acc};
    for (std::string_view m : modifiers) args.push_back(build::StringImm(m));
    return build::Call("vura.ptx.tcgen05_mma_block_scale_ss", std::move(args), build::PrimType("void"));
  }
  // All eight operands become parameters whichever call is wrapped, so dense and block-scaled
  // kernels have the same signature. T and S are declared ahead of the call in the sequence.
  Any Kernel(const Any& call) const {
    Any shared = build::BufferVar("S", "float16", {I32(64)}, "shared");
    Any tmem = e2e::TmemView("T", "float32", I32(0));
    Any body = build::Seq({build::Node("vura.DeclBuffer", {{"buffer", tmem}, {"data", build::Var("tmem_base", "handle")}}),
                           build::Node("vura.AllocBuffer", {{"buffer", shared}, {"annotations", build::Map({})}}),
                           build::Evaluate(call)});
    return e2e::Kernel({d, a, b, idesc, lane, acc, sfa, sfb}, body);
  }
};

// The generated module of one kernel, checked to parse; empty after a failure.
std::string Compiled(const Any& kernel) {
  // The parse check is skipped when rustfmt is absent or the source is empty, so callers must
  // still notice an empty result themselves. *errors is read only when the expectation fails,
  // which is when it holds a value.
  std::string source = e2e::Compiled(kernel);
  if (e2e::HaveRustfmt() && !source.empty()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  return source;
}

// The module's lines without indentation.
std::vector<std::string> Lines(const std::string& source) {
  std::vector<std::string> lines;
  // Each newline closes one line; text after the last newline is dropped, and an empty source
  // gives no lines.
  for (size_t at = 0, end = source.find('\n'); end != std::string::npos; at = end + 1, end = source.find('\n', at)) {
    std::string line = source.substr(at, end - at);
    // A line of spaces only becomes an empty entry rather than disappearing, so neighbours in the
    // vector are neighbours in the module, which the dispatch test relies on when it looks at the
    // line after a match.
    line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
    lines.push_back(std::move(line));
  }
  return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& test) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), test));
}

TEST(TcgenMmaExports, DenseCallsDispatchOnTheirDescriptorAtRunTime) {
  struct Case {
    std::string kind;
    // Decimal text, as the generated match prints it. An arm can only be reached if its key lies
    // within the mask: 1152 & 8064 is 1152, while 16 survives 8112 but gives 0 under 8064.
    std::string key_mask;
    size_t arms;  // besides the refusing "_" arm
    std::vector<std::string> keys;  // some arm lines
  };
  const Case cases[] = {
      {"kind::f16", "8064", 2, {"0_u32 => {", "1152_u32 => {"}},
      {"kind::f8f6f4", "8112", 50, {"0_u32 => {", "1024_u32 => {", "16_u32 => {"}},
  };
  const MmaKernel k;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::vector<std::string> lines =
        Lines(Compiled(k.Kernel(k.Dense("vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", c.kind}))));
    // Compiled returns an empty string after a failure, so stop here instead of searching nothing.
    ASSERT_FALSE(lines.empty());
    auto start = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("if let Some(tcgen_mma_dispatch_lane_"); });
    ASSERT_NE(start, lines.end());
    EXPECT_TRUE(start->ends_with(") = v2_context(ctx).active_mask().first_active() {")) << *start;
    // The match must directly follow the line that picks the first active lane, since it indexes
    // the descriptor with that lane.
    const std::string match = *(start + 1);
    EXPECT_TRUE(match.starts_with("match raw_tcgen_operand_")) << match;
    // "if let Some(" is 12 characters long, so the substr yields the lane variable's name up to
    // the closing parenthesis. The match must index with that very name and then apply the mask.
    EXPECT_TRUE(match.ends_with("[" + start->substr(12, start->find(')') - 12) + "] & " + c.key_mask + "_u32 {"))
        << match;
    // The refusing arm is "_ => {" and lacks the "_u32" suffix, so it stays out of this count.
    const size_t arms = Count(lines, [](const std::string& l) { return l.ends_with("_u32 => {"); });
    EXPECT_EQ(arms, c.arms);
    // As many engine calls as keyed arms: the refusing arm adds none.
    EXPECT_EQ(Count(lines, [](const std::string& l) { return l.starts_with("v2::tcgen05::mma::<"); }), c.arms);
    for (const std::string& key : c.keys) {
      // A prefix test, because "0_u32 => {" would also be found inside a longer key such as
      // 1280_u32. Exactly one hit also rules out a repeated arm.
      EXPECT_EQ(Count(lines, [&](const std::string& l) { return l.starts_with(key); }), 1u) << key;
    }
    auto fallback = std::find(lines.begin(), lines.end(), "_ => {");
    ASSERT_NE(fallback, lines.end());
    EXPECT_EQ(*(fallback + 1),
              "return Err(EngineError::message(\"vura.ptx.tcgen05_mma_ss instruction descriptor has no modeled "
              "engine variant\"));");
  }
}

TEST(TcgenMmaExports, BlockScaledCallsIssueOneVariant) {
  const MmaKernel k;
  const std::vector<std::string> lines = Lines(Compiled(
      k.Kernel(k.BlockScaled({"mma", "block_scale", "cta_group::1", "kind::mxf4nvf4", "scale_vec::4X"}))));
  // The prefix stops at the site id, so the test fixes the variant and its collector arguments but
  // not the operands that follow.
  const size_t calls = Count(lines, [](const std::string& l) {
    return l.starts_with(
        "v2::tcgen05::mma::<v2::tcgen05::variant::MmaCollectors<v2::tcgen05::variant::MmaBlockMxf4nvf4E2m1SsCta1<"
        "v2::tcgen05::variant::StaticTmem, v2::tcgen05::variant::MatrixDescriptorSm100, true>, 0, 0, 3>>(warp, "
        "v2_context(ctx), v2::SiteId::new(");
  });
  // An empty module would give zero calls and fail here, so no separate check for emptiness is
  // needed.
  EXPECT_EQ(calls, 1u);
  // idesc is a run-time operand here too, yet no match on it may appear anywhere in the module.
  EXPECT_EQ(Count(lines, [](const std::string& l) { return l.starts_with("match "); }), 0u);
}

TEST(TcgenMmaExports, RefusalsByKind) {
  struct Case {
    std::string name;
    Any call;
    std::string expected;
  };
  const MmaKernel k;
  // The prefix tells the outcomes apart: "unsupported", "unmodeled", "raised", or plain "ok" for
  // the accepted control row. The sunk-lane call is spelled out because Dense repeats one lane
  // variable; its "_" is argument 5, and as the masks start at argument 4 it is reported as
  // disable_output_lane[1].
  const Case cases[] = {
      {"lanes for the other CTA group", k.Dense("vura.ptx.tcgen05_mma_ss_lanes8", {"mma", "cta_group::1", "kind::f16"}, 8),
       "unsupported: vura.ptx.tcgen05_mma_ss cta_group=1 expects 4 disable-output masks, got 8"},
      {"a malformed collector",
       k.Dense("vura.ptx.tcgen05_mma_collector_ab_ss", {"mma", "cta_group::1", "kind::f16", "collector::a", ""}),
       "unsupported: vura.ptx.tcgen05_mma_collector_ab_ss malformed collector \"collector::a\""},
      {"an unmodeled block scale", k.BlockScaled({"mma", "block_scale", "cta_group::1", "kind::mxf4", "scale_vec::4X"}),
       "unmodeled: call:vura.ptx.tcgen05_mma_block_scale_ss vura.ptx.tcgen05_mma_block_scale_ss cta_group=1 kind::mxf4 "
       "scale_vec::4X has no exact TalVex engine variant"},
      {"a sunk disable-output lane",
       build::Call("vura.ptx.tcgen05_mma_ss",
                   {k.d, k.a, k.b, k.idesc, k.lane, build::StringImm("_"), k.lane, k.lane, k.acc, build::StringImm("mma"),
                    build::StringImm("cta_group::1"), build::StringImm("kind::f16")},
                   build::PrimType("void")),
       "raised: ValueError: vura.ptx.tcgen05_mma_ss.disable_output_lane[1] sunk lane has no dtype"},
      {"a modelled call", k.Dense("vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::tf32"}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e2e::Analyzed(k.Kernel(c.call)), c.expected);
  }
}

}  // namespace tcgen_mma_exports_test
