// Shared-block factoring of split helpers, on helper texts written by hand.
#include "frontend/emit/render/shared_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace frontend::emit::shared_blocks {
namespace shared_blocks_test {
namespace {

using analyze::Failure;
using Params = std::vector<std::pair<std::string, std::string>>;

// The defaults describe a helper that may be shared: inline_never is set and it is not async. Each
// element of lines is pushed as one piece, and some tests pass a whole body with newlines as a
// single element.
SplitHelper helper(std::string name, std::vector<std::pair<std::string, std::string>> args,
                   std::vector<std::string> lines, bool inline_never = true, bool is_async = false) {
  SplitHelper h;
  h.name = std::move(name);
  for (auto& [arg, type] : args) h.arguments.push_back(SplitArgument{arg, type, arg, false});
  for (const std::string& line : lines) h.lines.push(line);
  h.inline_never = inline_never;
  h.is_async = is_async;
  return h;
}

// gtest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
// an empty result is returned. Callers that index the definitions check their number first.
SharedSplits share(const std::vector<SplitHelper>& helpers, std::string_view body) {
  analyze::Result<SharedSplits> result = share_split_helpers(helpers, support::LargeString(body));
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).value() : SharedSplits{};
}

// The definition expected for a helper that is not shared: its index in the input and its body,
// with neither a new name nor new parameters.
HelperDefinition kept(size_t index, std::string body) {
  return HelperDefinition{index, std::nullopt, std::nullopt, std::move(body)};
}

// The smallest sharing case. The parameters x and y both become talvex_local_0, and the literals
// 3_u64 and 5_u64, where the bodies differ, become slot 0 of an array parameter.
TEST(SharedBlocks, TwoHelpersDifferingInOneLiteralShareOneFunction) {
  std::vector<SplitHelper> helpers = {
      helper("A", {{"x", "i32"}}, {"    warp.store(x, 3_u64);"}),
      helper("B", {{"y", "i32"}}, {"    warp.store(y, 5_u64);"}),
  };
  SharedSplits out = share(helpers,
                           "    ctx = TalVexModuleFuture(A(ctx, warp, x)).await?;\n"
                           "    ctx = B(ctx, warp, y)?;");
  ASSERT_EQ(out.definitions.size(), 1u);
  // The definition takes the index of the group's first member and that member's name with _shared
  // added.
  EXPECT_EQ(out.definitions[0],
            (HelperDefinition{0, "A_shared",
                              Params{{"talvex_local_0", "i32"}, {"talvex_block_u64", "&[u64; 1]"}},
                              "    warp.store(talvex_local_0, talvex_block_u64[0]);"}));
  // Each call passes its own literal as a last argument. What surrounds the call is left alone, be
  // it the future wrapper with await or a plain question mark.
  EXPECT_EQ(out.body,
            "    ctx = TalVexModuleFuture(A_shared(ctx, warp, x, &[3_u64])).await?;\n"
            "    ctx = A_shared(ctx, warp, y, &[5_u64])?;");
}

// The same two helpers, asynchronous, rendered as the module text of a
// numeric build, with their calls as the emitter writes them.
TEST(SharedBlocks, RenderedSharedHelperAndRedirectedCalls) {
  std::vector<SplitHelper> helpers = {
      helper("A", {{"x", "i32"}}, {"    warp.store(x, 3_u64);"}, true, true),
      helper("B", {{"y", "i32"}}, {"    warp.store(y, 5_u64);"}, true, true),
  };
  // Writes a call over several lines with a comma after the last argument, the form in which
  // adding an argument must not produce a second comma.
  auto call = [](std::string_view name, std::string_view argument) {
    return "    ctx = TalVexModuleFuture(" + std::string(name) + "(\n        ctx,\n        warp,\n        " +
           std::string(argument) + ",\n    )).await?;";
  };
  // The bodies are in the helpers' lines here, so there is no held text to pass.
  support::HeldTexts none;
  analyze::Result<std::pair<support::LargeString, support::LargeString>> rendered =
      render_shared_splits(helpers, none, support::LargeString(call("A", "x") + "\n" + call("B", "y")), "TalVexWarpEngine");
  ASSERT_TRUE(rendered.ok());
  // An async shared helper gets a module of its own with its own future type. That type is
  // imported under an alias ending in the helper's name, so several such modules can be used side
  // by side.
  EXPECT_EQ(rendered.value().first,
            "mod talvex_split_A_shared {\n"
            "    use super::*;\n"
            "    talvex_local_future!(pub(super));\n"
            "#[inline(never)]\n"
            "pub(super) async fn A_shared(\n"
            "    mut ctx: WarpContext,\n"
            "    warp: &mut TalVexWarpEngine,\n"
            "    talvex_local_0: i32,\n"
            "    talvex_block_u64: &[u64; 1],\n"
            ") -> Result<WarpContext, EngineError> {\n"
            "    warp.store(talvex_local_0, talvex_block_u64[0]);\n"
            "    Ok(ctx)\n"
            "}\n"
            "}\n"
            "use talvex_split_A_shared::A_shared;\n"
            "use talvex_split_A_shared::TalVexModuleFuture as TalVexFuture_A_shared;");
  // The new argument goes right before the closing parenthesis. After the existing comma, newline
  // and four spaces it adds one space, hence the five spaces before the ampersand. Rendering also
  // swaps the wrapper for the helper's own future alias.
  auto redirected = [](std::string_view argument, std::string_view literal) {
    return "    ctx = TalVexFuture_A_shared(A_shared(\n        ctx,\n        warp,\n        " +
           std::string(argument) + ",\n     &[" + std::string(literal) + "])).await?;";
  };
  EXPECT_EQ(std::string_view(rendered.value().second), redirected("x", "3_u64") + "\n" + redirected("y", "5_u64"));
}

// Bodies the emitter holds apart from the heap are rendered as the same
// bodies held as lines, and each is let go once written, so that nothing
// stays mapped: the replaced ones, the kept ones, with and without sharing.
TEST(SharedBlocks, RenderingLetsGoOfEveryHeldBody) {
  // In the first case A and B are replaced by a shared helper, and C is kept but has its call to A
  // redirected. In the second nothing is shared, as B is not inline_never.
  const std::vector<std::vector<SplitHelper>> cases = {
      {helper("A", {{"x", "i32"}}, {"    warp.store(x, 3_u64);"}), helper("B", {{"y", "i32"}}, {"    warp.store(y, 5_u64);"}),
       helper("C", {}, {"    ctx = A(ctx, warp, 1_i32)?;", "    other();"})},
      {helper("A", {}, {"    a(1_u64);"}), helper("B", {}, {"    b(2_u64);"}, false)},
  };
  const std::string body = "    ctx = C(ctx, warp)?;\n    ctx = B(ctx, warp, 2_i32)?;";
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    // Both runs start from their own copy, because the table is const and the second run changes
    // its helpers before rendering.
    std::vector<SplitHelper> as_written = cases[c];
    support::HeldTexts none;
    analyze::Result<std::pair<support::LargeString, support::LargeString>> as_lines =
        render_shared_splits(as_written, none, support::LargeString(body), "TalVexWarpEngine");
    ASSERT_TRUE(as_lines.ok());
    std::vector<SplitHelper> helpers = cases[c];
    support::HeldTexts held;
    for (SplitHelper& h : helpers) {
      // The text and the line count must be taken before the line buffer is replaced by an empty
      // one. Afterwards the body exists only in the held storage.
      h.held = held.hold(h.lines.text());
      h.held_lines = h.lines.size();
      h.lines = LineBuffer();
    }
    // Shows that the bodies really are mapped at this point. Without it the check for zero at the
    // end would also pass if nothing had been held.
    ASSERT_GT(held.mapped_bytes(), 0u);
    analyze::Result<std::pair<support::LargeString, support::LargeString>> as_held =
        render_shared_splits(helpers, held, support::LargeString(body), "TalVexWarpEngine");
    ASSERT_TRUE(as_held.ok());
    // Where a body is stored must not show in the output, neither in the helper definitions nor in
    // the kernel body.
    EXPECT_EQ(as_held.value(), as_lines.value());
    EXPECT_EQ(held.mapped_bytes(), 0u);
  }
}

TEST(SharedBlocks, NothingToShareKeepsEveryHelperAndTheBody) {
  const std::string body = "    ctx = A(ctx, warp)?;\n    f(";  // unbalanced, never rewritten
  // Each list breaks one condition for sharing: too few helpers, a member that is not
  // inline_never, other code, sync against async, other parameter types, or other literal types.
  // 128_i8 exceeds the i8 maximum of 127, and a float is no slot either, so 1.5_f32 against
  // 2.5_f32 keeps two bodies apart.
  const std::vector<std::vector<SplitHelper>> cases = {
      {},
      {helper("A", {}, {"    a(1_u64);", "    b();"})},
      {helper("A", {}, {"    a(1_u64);"}), helper("B", {}, {"    a(2_u64);"}, false)},
      {helper("A", {}, {"    a(1_u64);"}), helper("B", {}, {"    b(2_u64);"})},
      {helper("A", {}, {"    a(1_u64);"}), helper("B", {}, {"    a(2_u64);"}, true, true)},
      {helper("A", {{"x", "i32"}}, {"    a(x);"}), helper("B", {{"x", "u32"}}, {"    a(x);"})},
      {helper("A", {}, {"    a(1_u64"}), helper("B", {}, {"    a(1_u32"})},
      {helper("A", {}, {"    a(128_i8);"}), helper("B", {}, {"    a(129_i8);"})},  // not captured
      {helper("A", {}, {"    a(1.5_f32, b[2]);"}), helper("B", {}, {"    a(2.5_f32, b[2]);"})},
      {helper("A", {}, {"    a(b[2], \"p\");"}), helper("B", {}, {"    a(b[3], \"q\");"})},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    SharedSplits out = share(cases[c], body);
    std::vector<HelperDefinition> expected;
    for (size_t i = 0; i < cases[c].size(); ++i) {
      std::string joined;
      // Joins the lines with a newline between them and none at the end, which is how a kept
      // definition carries its body.
      for (std::string_view line : cases[c][i].lines) (joined += joined.empty() ? "" : "\n") += line;
      expected.push_back(kept(i, joined));
    }
    EXPECT_EQ(out.definitions, expected);
    // The body comes back byte for byte with its open parenthesis, since without a shared helper
    // there are no calls to look for in it.
    EXPECT_EQ(std::string_view(out.body), body);
  }
}

// Pairs of helper bodies with one parameter each (named x in the first and
// y in the second) that share, with the shared body and parameters and the
// arguments each call gains.
struct SharedCase {
  std::string name;
  std::string first;
  std::string second;
  std::string shared_body;
  // The parameters that follow talvex_local_0, one array for each kind of value that varies.
  Params extra_params;
  // Rust text of the added arguments, in the same order as extra_params.
  std::vector<std::string> first_args;
  std::vector<std::string> second_args;
};

TEST(SharedBlocks, AlikeHelpersShare) {
  // A slot whose value is the same in both bodies is written back as a literal and the others are
  // renumbered: for 1, 2, 3 against 7, 2, 8 the middle one stays 2_u64 and the third becomes index
  // 1. Spacing follows the first body, where a comment inside a line leaves one space and a
  // trailing one vanishes.
  const std::vector<SharedCase> cases = {
      {"names only", "    let t = x + 1;\n    use_it(t);", "    let u = y + 1;\n    use_it(u);",
       "    let talvex_local_1 = talvex_local_0 + 1;\n    use_it(talvex_local_1);", {}, {}, {}},
      {"white space and comments", "    f(x, /* a */ 2_u8); // done", "  f( y ,\n 3_u8 );",
       "    f(talvex_local_0,   talvex_block_u8[0]);", {{"talvex_block_u8", "&[u8; 1]"}},
       {"&[2_u8]"}, {"&[3_u8]"}},
      {"constant written back, one slot per literal",
       "    f(x, 3_u64, 3_u64, 4_u64, 9_u32);", "    f(y, 5_u64, 5_u64, 4_u64, 9_u32);",
       "    f(talvex_local_0, talvex_block_u64[0], talvex_block_u64[0], 4_u64, 9_u32);",
       {{"talvex_block_u64", "&[u64; 1]"}}, {"&[3_u64]"}, {"&[5_u64]"}},
      {"varying slots renumbered", "    f(x, 1_u64, 2_u64, 3_u64);", "    f(y, 7_u64, 2_u64, 8_u64);",
       "    f(talvex_local_0, talvex_block_u64[0], 2_u64, talvex_block_u64[1]);",
       {{"talvex_block_u64", "&[u64; 2]"}}, {"&[1_u64, 3_u64]"}, {"&[7_u64, 8_u64]"}},
      {"pools in order of first use", "    f(x, 1_i32, 2_usize);", "    f(y, 3_i32, 4_usize);",
       "    f(talvex_local_0, talvex_block_i32[0], talvex_block_usize[0]);",
       {{"talvex_block_i32", "&[i32; 1]"}, {"talvex_block_usize", "&[usize; 1]"}},
       {"&[1_i32]", "&[2_usize]"}, {"&[3_i32]", "&[4_usize]"}},
      {"signed below the sign bit", "    f(x, 127_i8, 200_u8);", "    f(y, 126_i8, 201_u8);",
       "    f(talvex_local_0, talvex_block_i8[0], talvex_block_u8[0]);",
       {{"talvex_block_i8", "&[i8; 1]"}, {"talvex_block_u8", "&[u8; 1]"}},
       {"&[127_i8]", "&[200_u8]"}, {"&[126_i8]", "&[201_u8]"}},
      {"buffer slots", "    let b = buffers.buffers[3].clone();", "    let c = buffers.buffers[4].clone();",
       "    let talvex_local_1 = buffers.buffers[talvex_block_buffers[0]].clone();",
       {{"talvex_block_buffers", "&[usize; 1]"}}, {"&[3_usize]"}, {"&[4_usize]"}},
      {"anonymous buffer labels", "    g(x, \"anonymous_buffer_1\");", "    g(y, \"anonymous_buffer_22\");",
       "    g(talvex_local_0, talvex_block_labels[0]);",
       {{"talvex_block_labels", "&[&'static str; 1]"}},
       {"&[\"anonymous_buffer_1\"]"}, {"&[\"anonymous_buffer_22\"]"}},
      {"named address labels", "    v2_named_address::<v2::Smem>(x, \"a\")",
       "    v2_named_address::<v2::Smem>(y, \"b\")",
       "    v2_named_address::<v2::Smem>(talvex_local_0, talvex_block_labels[0])",
       {{"talvex_block_labels", "&[&'static str; 1]"}}, {"&[\"a\"]"}, {"&[\"b\"]"}},
      {"path and field segments keep their names", "    x.x(x::f(x), 1_u32)", "    y.x(x::f(y), 2_u32)",
       "    talvex_local_0.x(x::f(talvex_local_0), talvex_block_u32[0])",
       {{"talvex_block_u32", "&[u32; 1]"}}, {"&[1_u32]"}, {"&[2_u32]"}},
      {"loops, mut bindings and ignored names",
       "    for i in 0..x { let mut s: u32 = i; let _ = s; let ctx = f(ctx); }",
       "    for j in 0..y { let mut t: u32 = j; let _ = t; let ctx = f(ctx); }",
       "    for talvex_local_1 in 0..talvex_local_0 { let mut talvex_local_2: u32 = talvex_local_1; "
       "let _ = talvex_local_2; let ctx = f(ctx); }",
       {}, {}, {}},
      {"escaped braces are no format argument", "    p(\"{{x}}\", x)", "    p(\"{{x}}\", y)",
       "    p(\"{{x}}\", talvex_local_0)", {}, {}, {}},
      {"names and literals of other lengths", "    let total = x + 1_u64; use_it(total, 2.5_f32);",
       "    let t = y + 1000_u64; use_it(t, 2.5_f32);",
       "    let talvex_local_1 = talvex_local_0 + talvex_block_u64[0]; use_it(talvex_local_1, 2.5_f32);",
       {{"talvex_block_u64", "&[u64; 1]"}}, {"&[1_u64]"}, {"&[1000_u64]"}},
      {"unlike labels stay in the body", "    p(\"k\", x)", "    p(\"k\", y)", "    p(\"k\", talvex_local_0)",
       {}, {}, {}},
      // What differs sits where punctuation, numbers and quotes are no
      // tokens: inside labels and comments.
      {"labels holding punctuation, quotes and comment marks",
       "    v2_named_address::<v2::Smem>(x, \"a;[1]//\")", "    v2_named_address::<v2::Smem>(y, \"\\\"{/*\")",
       "    v2_named_address::<v2::Smem>(talvex_local_0, talvex_block_labels[0])",
       {{"talvex_block_labels", "&[&'static str; 1]"}}, {"&[\"a;[1]//\"]"}, {"&[\"\\\"{/*\"]"}},
      {"comments holding punctuation and quotes", "    f(x, 2_u8); // \"[1]; {",
       "    f(y, /* 7 \" */ 3_u8); /* ;; */", "    f(talvex_local_0, talvex_block_u8[0]);",
       {{"talvex_block_u8", "&[u8; 1]"}}, {"&[2_u8]"}, {"&[3_u8]"}},
  };
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parameter is x in one helper and y in the other, with equal types, so each case also
    // depends on names being matched by role and not by spelling.
    std::vector<SplitHelper> helpers = {helper("k_0_if_0", {{"x", "T"}}, {c.first}),
                                        helper("k_0_if_1", {{"y", "T"}}, {c.second})};
    SharedSplits out = share(helpers, "k_0_if_0(ctx, warp, a);\nk_0_if_1(ctx, warp, b);");
    // The helper's own parameter comes first under its new name, then the arrays, matching the
    // order in which the calls pass them.
    Params params = {{"talvex_local_0", "T"}};
    params.insert(params.end(), c.extra_params.begin(), c.extra_params.end());
    ASSERT_EQ(out.definitions.size(), 1u);
    EXPECT_EQ(out.definitions[0], (HelperDefinition{0, "k_0_if_0_shared", params, c.shared_body}));
    // Appends the arrays after the original argument. With no extras, as in the case that differs
    // in names alone, just the function name changes in the call.
    auto call = [](std::string argument, const std::vector<std::string>& extra) {
      for (const std::string& e : extra) argument += ", " + e;
      return "k_0_if_0_shared(ctx, warp, " + argument + ");";
    };
    EXPECT_EQ(std::string_view(out.body), call("a", c.first_args) + "\n" + call("b", c.second_args));
  }
}

TEST(SharedBlocks, HelpersThatCannotBeSharedStayAsSplit) {
  // Constructs in which a rewrite could change or break the code. Rust wants a constant for an
  // array length or a const generic, which an element read from a slice is not, and {x} inside a
  // format string refers to x by name, so renaming the parameter would leave it behind. Text that
  // already uses a reserved name could clash with the generated ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"generic argument", "    foo::<4_usize>(x);"},
      {"array length", "    let a = [0_u32; 8_usize];"},
      {"generic type", "    let v: Vec<3_u8> = x;"},
      {"match", "    match x { _ => {} }"},
      {"nested fn", "    fn inner() {}"},
      {"const", "    const N: u32 = 1;"},
      {"raw string", "    p(r\"(\", x);"},
      {"raw identifier", "    r#type(x);"},
      {"tuple pattern", "    let (a, b) = x;"},
      {"let without a binding", "    let"},
      {"for without in", "    for i = x {}"},
      {"format argument", "    p(\"{x}\");"},
      {"format argument with options", "    p(\"{x:?}\", x);"},
      {"reserved block name", "    talvex_block_u8[0];"},
      {"reserved local name", "    talvex_local_7;"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    // Both helpers have the same line and the same parameter, so there is no difference between
    // them that could explain why they stay apart. The construct itself is the reason.
    std::vector<SplitHelper> helpers = {helper("A", {{"x", "T"}}, {line}),
                                        helper("B", {{"x", "T"}}, {line})};
    SharedSplits out = share(helpers, "A(ctx, warp, a);");
    // Both copies are kept although they are equal, and the call still goes to A.
    EXPECT_EQ(out.definitions, (std::vector<HelperDefinition>{kept(0, line), kept(1, line)}));
    EXPECT_EQ(out.body, "A(ctx, warp, a);");
  }
}

TEST(SharedBlocks, ThreeMembersAndCallsFromOtherHelpers) {
  // Two groups form: A, B and C around s, and E and F around t with a call to A. D calls t as well
  // but lacks the second line, so it stays alone, and P is not inline_never.
  std::vector<SplitHelper> helpers = {
      helper("A", {{"x", "u32"}}, {"    s(x, 1_u32);"}),
      helper("P", {}, {"    ctx = B(ctx, warp, 1)?;", "    ctx = C(ctx, warp, 2)?;"}, false),
      helper("B", {{"y", "u32"}}, {"    s(y, 2_u32);"}),
      helper("D", {{"y", "u32"}}, {"    t(y, 2_u32);"}),
      helper("C", {{"z", "u32"}}, {"    s(z, 3_u32);"}),
      helper("E", {{"w", "u32"}}, {"    t(w, 5_u32);", "    ctx = A(ctx, warp, w)?;"}),
      helper("F", {{"v", "u32"}}, {"    t(v, 6_u32);", "    ctx = A(ctx, warp, v)?;"}),
  };
  SharedSplits out = share(helpers, "ctx = A(ctx, warp, 0)?;\nctx = P(ctx, warp)?;");
  const std::string a_shared = "A_shared(ctx, warp, ";
  // Kept helpers come first and shared ones after them. The kept P still changes, because its
  // calls to B and C now go to A_shared with 2_u32 and 3_u32, the literals those helpers held.
  std::vector<HelperDefinition> expected = {
      kept(1, "    ctx = " + a_shared + "1, &[2_u32])?;\n    ctx = " + a_shared + "2, &[3_u32])?;"),
      kept(3, "    t(y, 2_u32);"),
      HelperDefinition{0, "A_shared", Params{{"talvex_local_0", "u32"}, {"talvex_block_u32", "&[u32; 1]"}},
                       "    s(talvex_local_0, talvex_block_u32[0]);"},
      HelperDefinition{5, "E_shared", Params{{"talvex_local_0", "u32"}, {"talvex_block_u32", "&[u32; 1]"}},
                       "    t(talvex_local_0, talvex_block_u32[0]);\n    ctx = " + a_shared +
                           "talvex_local_0, &[1_u32])?;"},
  };
  // E_shared shows both steps at once: its own literal became a slot, while its call to A passes
  // the fixed 1_u32 that A's body contained.
  EXPECT_EQ(out.definitions, expected);
  // The call to P is untouched, since P keeps its name and parameters.
  EXPECT_EQ(std::string_view(out.body), "ctx = " + a_shared + "0, &[1_u32])?;\nctx = P(ctx, warp)?;");
}

// A group is complete only when its second member comes; the shared helpers
// still follow the order of their groups' first members.
TEST(SharedBlocks, SharedHelpersFollowTheirFirstMembers) {
  // B and C complete their pair at index 2, before E completes the pair with A at index 4.
  // Ordering by completion would therefore put B_shared first.
  std::vector<SplitHelper> helpers = {
      helper("A", {{"x", "u32"}}, {"    s(x, 1_u32);"}),
      helper("B", {{"y", "u32"}}, {"    t(y, 2_u32);"}),
      helper("C", {{"z", "u32"}}, {"    t(z, 3_u32);"}),
      helper("D", {{"w", "u32"}}, {"    u(w, 4_u32);"}),
      helper("E", {{"v", "u32"}}, {"    s(v, 5_u32);"}),
  };
  // An empty kernel body has no calls to redirect, and the shared definitions are produced all the
  // same.
  SharedSplits out = share(helpers, "");
  const Params params = {{"talvex_local_0", "u32"}, {"talvex_block_u32", "&[u32; 1]"}};
  // D has no partner and leads the list as a kept helper although its index is higher than those
  // of both groups' first members.
  std::vector<HelperDefinition> expected = {
      kept(3, "    u(w, 4_u32);"),
      HelperDefinition{0, "A_shared", params, "    s(talvex_local_0, talvex_block_u32[0]);"},
      HelperDefinition{1, "B_shared", params, "    t(talvex_local_0, talvex_block_u32[0]);"},
  };
  EXPECT_EQ(out.definitions, expected);
}

// Bodies over a megabyte are counted before they are normalised; they share
// as small ones do, and one alike to no other stays as it is.
TEST(SharedBlocks, LargeBodiesShare) {
  // A line is 39 characters plus its newline, so 26000 of them give about 1.04 million bytes.
  // There is little to spare: a shorter line or a smaller count could drop the body below the size
  // this test is about.
  auto lines = [](std::string_view literal) {
    return std::vector<std::string>(26000, "    step(x, " + std::string(literal) + ", buffers.buffers[2]);");
  };
  std::vector<SplitHelper> helpers = {
      helper("A", {{"x", "u32"}}, lines("1_u32")),
      helper("B", {{"x", "u32"}}, lines("2_u32")),
      helper("C", {{"x", "u32"}}, std::vector<std::string>(26000, "    other(x, 1_u32, buffers.buffers[2], 0);")),
  };
  SharedSplits out = share(helpers, "A(ctx, warp, a);\nB(ctx, warp, b);");
  // C has no partner and comes first as a kept definition, then the one function that A and B
  // share.
  ASSERT_EQ(out.definitions.size(), 2u);
  EXPECT_EQ(out.definitions[0].helper, 2u);
  EXPECT_EQ(out.definitions[1].name, "A_shared");
  EXPECT_EQ(out.definitions[1].params,
            (Params{{"talvex_local_0", "u32"}, {"talvex_block_u32", "&[u32; 1]"}}));
  // Comparing the first line is enough to see the rewrite. The buffer index 2 is equal in both
  // bodies, so it is written back, now with its type as 2_usize, instead of becoming a slot.
  EXPECT_TRUE(out.definitions[1].body.starts_with(
      "    step(talvex_local_0, talvex_block_u32[0], buffers.buffers[2_usize]);\n"));
  EXPECT_EQ(out.body, "A_shared(ctx, warp, a, &[1_u32]);\nA_shared(ctx, warp, b, &[2_u32]);");
}

TEST(SharedBlocks, UnbalancedTextFailsOnlyWhenSomethingIsShared) {
  // A and B form a shared pair in both cases, which makes the pass search the remaining text for
  // calls. In the first case the open parentheses are in C, a helper outside the pair.
  const std::vector<std::pair<std::string, std::vector<SplitHelper>>> cases = {
      {"helper body", {helper("A", {}, {"    s(1_u32);"}), helper("B", {}, {"    s(2_u32);"}),
                       helper("C", {}, {"    t(("}, false)}},
      {"kernel body", {helper("A", {}, {"    s(1_u32);"}), helper("B", {}, {"    s(2_u32);"})}},
  };
  for (const auto& [name, helpers] : cases) {
    SCOPED_TRACE(name);
    // The case name also selects the kernel body: one closing parenthesis too many for "kernel
    // body", balanced text otherwise. Renaming that case would quietly change what it tests.
    analyze::Result<SharedSplits> result =
        share_split_helpers(helpers, name == "kernel body" ? "A(ctx, warp))" : "A(ctx, warp)");
    ASSERT_FALSE(result.ok());
    const auto* host = result.failure().get_if<Failure::Host>();
    // get_if gives null for another kind of failure, so this has to stop the test before the
    // pointer is used.
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->error.kind(), "ValueError");
    // Both cases give the same message, so it does not tell whether the helper or the kernel body
    // was unbalanced.
    EXPECT_EQ(host->error.message(), "TalVex shared-block pass failed:\nunbalanced generated parentheses");
  }
}

}  // namespace
}  // namespace shared_blocks_test
}  // namespace frontend::emit::shared_blocks
