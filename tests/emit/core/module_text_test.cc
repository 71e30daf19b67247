// Module assembly at the level of text: placeholder filling, marked regions,
// split-helper modules and their future calls, the kernel item texts, and
// the engine import check of a whole module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/error.h"
#include "frontend/compile_options.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/render/kernel_item.h"
#include "frontend/emit/render/kernel_setup.h"
#include "frontend/emit/render/module.h"
#include "frontend/emit/render/render_kernel.h"
#include "frontend/emit/render/split_modules.h"

namespace frontend::emit {
namespace module_text_test {
namespace {

// A placeholder is __TALVEX_, an upper-case key and two closing underscores. The key of a pair is
// matched without regard to its case, but the placeholder itself must be upper case: mixed_Key1
// fills MIXED_KEY1, and nothing fills MIXED_Key1. Unknown or unclosed placeholders stay as
// written, and the first of two equal keys wins. Filled-in text is not scanned again, so a value
// that looks like a placeholder survives.
TEST(Fill, PlaceholdersTable) {
  struct Case {
    std::string text;
    FillPairs pairs;
    std::string expected;
  };
  // In __TALVEX_INDEX___usize the first two of the three underscores close the placeholder and the
  // third is left over, which gives 3_usize.
  const std::vector<Case> cases = {
      {"Kernel__TALVEX_INDEX__Buffers", {{"index", "2"}}, "Kernel2Buffers"},
      {"__TALVEX_INDEX___usize", {{"index", "3"}}, "3_usize"},
      {"a __TALVEX_OTHER__ b", {{"index", "3"}}, "a __TALVEX_OTHER__ b"},
      {"x __TALVEX_", {{"index", "3"}}, "x __TALVEX_"},
      {"x __TALVEX_INDEX", {{"index", "3"}}, "x __TALVEX_INDEX"},
      {"__TALVEX_A__ and __TALVEX_B__", {{"a", "__TALVEX_B__"}, {"b", "x"}}, "__TALVEX_B__ and x"},
      {"__TALVEX_KEY__", {{"key", "first"}, {"key", "second"}}, "first"},
      {"__TALVEX_MIXED_Key1__", {{"mixed_key1", "v"}}, "__TALVEX_MIXED_Key1__"},
      {"__TALVEX_MIXED_KEY1__", {{"mixed_Key1", "v"}}, "v"},
      {"__TALVEX_MODULE__ __TALVEX_CACHE_KEY__", {}, "__TALVEX_MODULE__ __TALVEX_CACHE_KEY__"},
      {"", {{"a", "b"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fill(c.text, c.pairs), c.expected);
  }
}

// The cut runs from the slashes of the begin marker to the last letter of the end marker. The
// indentation before it and the newline after it remain, which leaves an empty or blank line
// behind.
TEST(RemoveMarkedRegion, CutsFromBeginMarkerThroughEndMarker) {
  const std::string text = "a\n// r:begin\nx\n// r:end\nb\n// r:begin\n// r:end\n";
  // One call removes one region: the second r region is still there in the result.
  EXPECT_EQ(remove_marked_region(text, "r"), "a\n\nb\n// r:begin\n// r:end\n");
  // Only the named region goes. The markers of the region around it stay, so nested regions can be
  // cut one at a time.
  EXPECT_EQ(remove_marked_region(std::string("  // outer:begin\n  // inner:begin\n  // inner:end\n  // outer:end!"), "inner"),
            "  // outer:begin\n  \n  // outer:end!");
  // An end marker before the begin marker does not count.
  try {
    // The search for the end marker starts after the begin marker, so this text counts as having a
    // begin and no end.
    remove_marked_region(std::string("// r:end\n// r:begin\n"), "r");
    FAIL();
  } catch (const tvm_ffi::Error& error) {
    EXPECT_EQ(error.message(), "region end");
  }
  try {
    // The region name is matched whole: rx is not r, and the search already fails at the begin
    // marker.
    remove_marked_region(std::string("// rx:end\n"), "r");
    FAIL();
  } catch (const tvm_ffi::Error& error) {
    EXPECT_EQ(error.message(), "region begin");
  }
}

// Shorter replacements compact the text in place, longer ones grow it in
// place when it has the room and into a new text when not; the scan goes
// left to right without overlaps either way.
TEST(ReplaceAll, InPlaceOrCopiedSameText) {
  struct Case {
    std::string text, from, to, expected;
  };
  // Replaced text must not be searched again. In "f(f(f(" each replacement "ff(" contains the
  // pattern itself, and a rescan would never finish. Matches do not overlap either: "aaa" holds
  // one "aa", and the last "a" is copied as it is.
  const Case cases[] = {
      {"a.f(x).f(y)", "f(", "copy(", "a.copy(x).copy(y)"},
      {"f(f(f(", "f(", "ff(", "ff(ff(ff("},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "xyz", "xyza"},
      {"xaay", "aa", "", "xy"},
      {"no hit", "zz", "long replacement", "no hit"},
      {"edge", "edge", "E", "E"},
      {"a longer text: WarpValue::from_fn(1) and WarpValue::from_fn(2)", "WarpValue::from_fn(",
       "WarpValue::from_fn_copy(", "a longer text: WarpValue::from_fn_copy(1) and WarpValue::from_fn_copy(2)"},
      {"a longer text: ctx.with(ctx) then ctx.with(ctx) end", "ctx.with(ctx)", "ctx",
       "a longer text: ctx then ctx end"},
  };
  for (const Case& c : cases) {
    // Short strings keep some spare capacity inside the object whatever is reserved, so having no
    // room at all is a real condition only for the longer texts.
    for (size_t room : {size_t{0}, size_t{64}}) {
      SCOPED_TRACE(c.text + " room " + std::to_string(room));
      std::string text = c.text;
      text.shrink_to_fit();
      // The reserve comes after the shrink so that the capacity left over from copying c.text does
      // not decide which path runs.
      text.reserve(text.size() + room);
      EXPECT_EQ(replace_all(std::move(text), c.from, c.to), c.expected);
    }
  }
}

// The body lines carry their own indentation, since the renderer joins them as they are. The name
// is fixed, and the expected texts below repeat it.
SplitHelper Helper(bool is_async, bool inline_never, std::vector<SplitArgument> arguments = {}) {
  return SplitHelper{"kernel_0_root_sync_1", std::move(arguments), {"    let x = 1;", "    body(x);"}, is_async,
                     inline_never};
}

// The texts are compared in full, blank lines and trailing spaces included. A parameter is written
// from the argument's name and type; the expression the caller passes, such as x for a, does not
// appear in the module. Ok(ctx) is added after the body in every row.
TEST(RenderModule, HelperModulesTable) {
  struct Case {
    std::string label;
    SplitHelper helper;
    SplitModuleOptions options;
    std::string expected;
  };
  // In the last row the options win over the helper: shared_1 replaces its name, k: u32 its
  // argument a, and the given text its two body lines. A call in that body is also rewritten, from
  // TalVexModuleFuture(inner(...)) to TalVexFuture_inner(inner(...)), the alias that the module of
  // inner would export. The async form therefore ends with two use lines, one for the function and
  // one for its future under the name TalVexFuture_shared_1. A helper that is not async leaves a
  // line of four spaces where the future macro would stand.
  const std::vector<Case> cases = {
      {"plain", Helper(false, false), {"TalVexWarpEngine", {}, {}, {}, false},
       "mod talvex_split_kernel_0_root_sync_1 {\n    use super::*;\n    \n"
       "pub(super) fn kernel_0_root_sync_1(\n    mut ctx: WarpContext,\n    warp: &mut TalVexWarpEngine,\n"
       ") -> Result<WarpContext, EngineError> {\n    let x = 1;\n    body(x);\n    Ok(ctx)\n}\n}\n"
       "use talvex_split_kernel_0_root_sync_1::kernel_0_root_sync_1;"},
      {"never inline, size, arguments", Helper(false, true, {{"a", "i32", "x", false}, {"m", "&WarpMask", "y", false}}),
       {"SyncCheckWarpEngine", {}, {}, {}, true},
       "mod talvex_split_kernel_0_root_sync_1 {\n    use super::*;\n    \n#[inline(never)]\n#[optimize(size)]\n"
       "pub(super) fn kernel_0_root_sync_1(\n    mut ctx: WarpContext,\n    warp: &mut SyncCheckWarpEngine,\n"
       "    a: i32,\n    m: &WarpMask,\n) -> Result<WarpContext, EngineError> {\n    let x = 1;\n    body(x);\n"
       "    Ok(ctx)\n}\n}\nuse talvex_split_kernel_0_root_sync_1::kernel_0_root_sync_1;"},
      {"async with overrides", Helper(true, true, {{"a", "i32", "x", false}}),
       {"TalVexWarpEngine", "shared_1", std::vector<std::pair<std::string, std::string>>{{"k", "u32"}},
        "    ctx = TalVexModuleFuture(inner(ctx, warp)).await?;\n", false},
       "mod talvex_split_shared_1 {\n    use super::*;\n    talvex_local_future!(pub(super));\n#[inline(never)]\n"
       "pub(super) async fn shared_1(\n    mut ctx: WarpContext,\n    warp: &mut TalVexWarpEngine,\n    k: u32,\n"
       ") -> Result<WarpContext, EngineError> {\n"
       "    ctx = TalVexFuture_inner(inner(ctx, warp)).await?;\n    Ok(ctx)\n}\n}\n"
       "use talvex_split_shared_1::shared_1;\nuse talvex_split_shared_1::TalVexModuleFuture as TalVexFuture_shared_1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_module(c.helper, c.options), c.expected);
  }
}

// A line is rewritten only if, after leading spaces or tabs, it starts with the assignment to ctx
// and wraps a direct call of an identifier. A name starting with a digit, a parenthesized callee,
// a bare name without a call, or a statement in front leaves the line alone.
TEST(RenderSplitFutureCalls, RewritesHelperCallLinesOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Lines are split and joined again: an empty line in the middle survives, but a rewritten text
  // that ended in a newline comes back without it.
  const std::vector<Case> cases = {
      {"    ctx = TalVexModuleFuture(kernel_0_root_if_2(ctx, warp)).await?;",
       "    ctx = TalVexFuture_kernel_0_root_if_2(kernel_0_root_if_2(ctx, warp)).await?;"},
      {"\t ctx = TalVexModuleFuture(_h9(x)).await?;", "\t ctx = TalVexFuture__h9(_h9(x)).await?;"},
      {"ctx = TalVexModuleFuture((h)(x)).await?;", "ctx = TalVexModuleFuture((h)(x)).await?;"},
      {"ctx = TalVexModuleFuture(9h(x));", "ctx = TalVexModuleFuture(9h(x));"},
      {"ctx = TalVexModuleFuture(h);", "ctx = TalVexModuleFuture(h);"},
      {"x; ctx = TalVexModuleFuture(h(x));", "x; ctx = TalVexModuleFuture(h(x));"},
      {"a\nctx = TalVexModuleFuture(h(x));\n", "a\nctx = TalVexFuture_h(h(x));"},
      {"a\n\nb", "a\n\nb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string_view(render_split_future_calls(support::LargeString(c.text))), c.expected);
  }
}

// The index decides the struct name, as in Kernel2Buffers, but the function names are plain
// fields. Item(1) thus still names prepare_kernel_0_buffers, and a test that needs distinct
// functions has to set them.
KernelItem Item(size_t index) {
  KernelItem item;
  item.index = index;
  item.name = "k";
  item.warp_function = "warp_main";
  item.analysis_warp_function = "warp_main_analysis_unavailable";
  item.execute_function = "execute_kernel";
  item.prepare_function = "prepare_kernel_0_buffers";
  item.body = "    body();";
  item.warp_engine_type = "TalVexWarpEngine";
  item.buffer_fields = "    buffers: Vec<RuntimeBuffer>,";
  item.setup = "        let mut persistent_buffers = Vec::with_capacity(0);";
  item.initializers = "buffers: persistent_buffers";
  item.racecheck_write_seed = "allocation_ids.to_vec()";
  return item;
}

TEST(KernelItemTexts, StructAndFunctions) {
  KernelItem item = Item(2);
  EXPECT_EQ(kernel_struct_text(item), "#[derive(Clone)]\nstruct Kernel2Buffers {\n    buffers: Vec<RuntimeBuffer>,\n}");
  // Without shared handles the method text is empty, and the struct is written with no impl block
  // at all.
  EXPECT_EQ(local_shared_handles_method(item), "");
  item.preamble = "static T: &[usize] = &[4_usize];";
  // Three handles show the whole chain: the first starts the iterator and each later one is
  // appended with chain, in list order.
  item.local_shared_handles = {"a", "b", "c"};
  EXPECT_EQ(kernel_struct_text(item),
            "static T: &[usize] = &[4_usize];\n\n#[derive(Clone)]\nstruct Kernel2Buffers {\n"
            "    buffers: Vec<RuntimeBuffer>,\n}\n\nimpl Kernel2Buffers {\n"
            "    fn with_local_shared_handles(&self) -> Self {\n        let mut local = self.clone();\n"
            "        localize_shared_buffer_handles(local.a.iter_mut().chain(local.b.iter_mut())"
            ".chain(local.c.iter_mut()));\n        local\n    }\n}");

  KernelItem plain = Item(0);
  // The flag asks for the analysis form. With false, the text also holds execute_function and the
  // warp function is not marked for size.
  std::string numeric = kernel_functions_text(plain, false);
  EXPECT_TRUE(numeric.starts_with("#[inline(never)]\nfn prepare_kernel_0_buffers(\n")) << numeric;
  // The empty line between the attribute and async fn is the place of the optimize(size)
  // attribute, which the analysis form fills.
  EXPECT_NE(numeric.find("    Ok(Arc::new(Kernel0Buffers { buffers: persistent_buffers }))\n}\n\n#[inline(never)]\n"
                         "\nasync fn warp_main(\n    warp: TalVexWarpEngine,\n"),
            std::string::npos)
      << numeric;
  EXPECT_NE(numeric.find("    let mut ctx = artifact_warp_context(warp);\n    body();\n    Ok(())\n}\n\n"
                         "fn execute_kernel(\n"),
            std::string::npos);
  EXPECT_TRUE(numeric.ends_with("    .map_err(|error| error.to_string())\n}")) << numeric;

  // Helpers go in front of the prepare function with one blank line between. Without them, the
  // text starts directly with the attribute of that function.
  plain.split_helpers_text = "mod h {}";
  plain.setmaxnreg_count = 232;
  plain.local_shared_handles = {"buffers"};
  std::string analysis = kernel_functions_text(plain, true);
  EXPECT_TRUE(analysis.starts_with("mod h {}\n\n#[inline(never)]\nfn prepare_kernel_0_buffers(\n")) << analysis;
  EXPECT_NE(analysis.find("#[inline(never)]\n#[optimize(size)]\nasync fn warp_main("), std::string::npos);
  EXPECT_EQ(analysis.find("fn execute_kernel("), std::string::npos);
  // The same item is rendered again with only the flag changed, so the execute function, and the
  // register count 232 it carries as Some(232_u32), come back with the numeric form.
  std::string with_execute = kernel_functions_text(plain, false);
  EXPECT_NE(with_execute.find("with_setmaxnreg_calling_initial_count(Some(232_u32));\n"
                              "    let mut cluster_buffers = std::collections::BTreeMap::new();\n"),
            std::string::npos)
      << with_execute;
}

// The name racecheck selects its engine in both forms. Anything else falls back to the form alone,
// numeric or analysis. The match is exact, so RaceCheck counts as anything else, and synccheck in
// numeric form still gives TalVexWarpEngine.
TEST(KernelItemTexts, WarpEngineByChecker) {
  struct Case {
    std::optional<std::string> checker;
    bool analysis;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "TalVexWarpEngine"},  {std::nullopt, true, "SyncCheckWarpEngine"},
      {"racecheck", false, "RaceCheckWarpEngine"}, {"racecheck", true, "RaceCheckWarpEngine"},
      {"RaceCheck", true, "SyncCheckWarpEngine"},  {"synccheck", false, "TalVexWarpEngine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checker.value_or("none") + (c.analysis ? " analysis" : " numeric"));
    EXPECT_EQ(warp_engine_type(c.checker, c.analysis), c.expected);
  }
}

TEST(KernelItemTexts, AddressCandidates) {
  // The indices are out of order on purpose of the check below: they have to be written as given,
  // not sorted.
  const std::vector<uint64_t> indices = {2, 0};
  EXPECT_EQ(address_candidate_setup(indices), "select_runtime_buffers(&persistent_buffers, &[2_usize, 0_usize])");
  EXPECT_EQ(address_candidate_setup({}), "select_runtime_buffers(&persistent_buffers, &[])");
}

// The 7 reappears in the module text as the value of TALVEX_ABI_VERSION.
CompileOptions Options(bool analysis, std::optional<std::string> checker) {
  return CompileOptions{std::move(checker), 7, SplitThresholds::defaults(), analysis};
}

TEST(AssembleModule, EntryPointsAndImportCheck) {
  // A module with no kernels is valid. Its phase check compares with 0_usize, so every phase index
  // is out of range.
  std::string numeric(assemble_module({}, Options(false, std::nullopt)));
  EXPECT_NE(numeric.find("const TALVEX_ABI_VERSION: u32 = 7;"), std::string::npos);
  EXPECT_NE(numeric.find("if phase_index >= 0_usize {"), std::string::npos);
  EXPECT_EQ(numeric.find("talvex-analysis-entrypoints"), std::string::npos);

  KernelItem item = Item(0);
  item.body = "    ctx = ctx.with_active_mask(ctx.active_mask());\n    let v = WarpValue::from_fn(|lane| lane);";
  // The numeric form leaves the mask line alone but turns from_fn into from_fn_copy.
  std::string kept(assemble_module({item}, Options(false, std::nullopt)));
  EXPECT_NE(kept.find("    ctx = ctx.with_active_mask(ctx.active_mask());\n"
                      "    let v = WarpValue::from_fn_copy(|lane| lane);"),
            std::string::npos);
  // In analysis form, setting a context's mask to its own mask is reduced to the context itself,
  // which leaves ctx = ctx. The racecheck entry point takes the place of run.
  std::string analysis(assemble_module({item}, Options(true, "racecheck")));
  EXPECT_NE(analysis.find("    ctx = ctx;\n"), std::string::npos);
  EXPECT_NE(analysis.find("fn native_racecheck_phase("), std::string::npos);
  EXPECT_EQ(analysis.find("fn run("), std::string::npos);

  struct Case {
    std::string body;
    std::string message;
  };
  // The import check reads the finished text, so a kernel body can break it in two ways: by naming
  // the engine path directly, or by carrying a marker that makes the import block no longer
  // unique.
  const std::vector<Case> cases = {
      {"    talvex_engine::abi::v2::call();", "generated Rust references the engine outside its public ABI import"},
      {"// talvex-engine-imports:end", "generated Rust must contain exactly one engine import block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    item.body = c.body;
    try {
      // The braces copy the item, so it is intact for the next row.
      assemble_module({item}, Options(false, std::nullopt));
      // A failure that does not end the test is used here so that the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const tvm_ffi::Error& error) {
      EXPECT_EQ(error.kind(), "ValueError");
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// The first kernel's split helpers text, given room for the whole module,
// becomes the module text: the module is written around it in its own
// buffer, and reads as the module written into a text of its own.
TEST(AssembleModule, FirstSplitHelpersTextBecomesTheModule) {
  for (const CompileOptions& options : {Options(false, std::nullopt), Options(true, "racecheck")}) {
    SCOPED_TRACE(options.analysis_capable ? "analysis" : "numeric");
    std::vector<KernelItem> items = {Item(0), Item(1)};
    items[0].split_helpers_text =
        "mod talvex_split_kernel_0_run_0 {\n    fn run() { let v = WarpValue::from_fn(|lane| lane); }\n}";
    items[0].body = "    ctx = ctx.with_active_mask(ctx.active_mask());";
    items[1].split_helpers_text = "mod talvex_split_kernel_1_run_0 {}";
    std::vector<KernelItem> copied = items;
    // With no spare room, the helpers text cannot take the whole module, so this run writes a text
    // of its own and gives the reference to compare with.
    for (KernelItem& item : copied) item.split_helpers_text.shrink_to_fit();
    const std::string expected(assemble_module(std::move(copied), options));
    EXPECT_TRUE(expected.find("mod talvex_split_kernel_0_run_0 {") < expected.find("fn prepare_kernel_0_buffers("));
    EXPECT_NE(expected.find("WarpValue::from_fn_copy(|lane| lane)"), std::string::npos);

    // 1 << 16 is 65536 bytes, which must cover the whole module. If it did not, the text would
    // have to move to a larger buffer and the pointer comparison below would fail.
    items[0].split_helpers_text.reserve(size_t{1} << 16);
    // The address is read after the reserve, which may itself move the text. Once the items are
    // moved away, it is only compared.
    const char* helpers = items[0].split_helpers_text.data();
    const support::LargeString text = assemble_module(std::move(items), options);
    EXPECT_EQ(std::string_view(text), expected);
    EXPECT_EQ(text.data(), helpers);
  }
}

}  // namespace
}  // namespace module_text_test
}  // namespace frontend::emit
