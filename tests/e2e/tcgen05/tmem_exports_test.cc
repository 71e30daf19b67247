// Tensor-memory buffers as the host sees them through the exports: a view
// loaded and stored compiles to engine "tmem::read"/"tmem::write" lines at
// the view's lane, column and allocation, float8 formats as their bits, in
// a module that parses; an access with the wrong index count is listed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace tmem_exports_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Findings;
using e2e::Item;
using e2e::Kernel;
using e2e::TmemView;
using e2e::Value;

// Builds small kernels around a tensor-memory view and checks either the analysis findings or the
// generated source. The compile tests first require an empty findings list, then pass the
// library's own split thresholds back to it with the ABI version, and read the result by position:
// item 4 is the error, item 3 the source. TmemLines narrows that source to the lines the tests
// count, and LastTmemWriteLabel takes a buffer name from them. The tests that expect a refusal
// stop at the findings.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t value) { return build::IntImm("int32", value); }
Any Decl(Any buffer, Any data) { return build::Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}}); }

// The tensor-memory lines of the warp function, without indentation.
std::vector<std::string> TmemLines(const std::string& source) {
  std::vector<std::string> lines;
  for (std::string& line : e2e::WarpLines(source)) {
    // The match is on the lower-case text anywhere in the line, so more than the engine calls can
    // be kept. The loop variable is a non-const reference so that kept lines can be moved out.
    if (line.find("tmem") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(TmemExports, LoadsAndStoresCompileToEngineCalls) {
  struct Case {
    std::string dtype;
    // The register type the access is instantiated with: float32 travels as itself, float8_e4m3fn
    // as the U8 that holds its bits.
    std::string carrier;
    std::vector<std::string> conversions;  // the float8 lines, in order
  };
  const Case cases[] = {
      {"float32", "v2::reg::variant::F32", {}},
      {"float8_e4m3fn", "v2::reg::variant::U8", {"f32_to_float8_e4m3fn_bits(", "float8_e4m3fn_bits_to_f32("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    Any out = build::BufferVar("out", "float32", {I32(8)}, "global");
    Any t = TmemView("T", c.dtype, I32(64));
    // `out` holds float32, so a float8 view needs a cast before the store and another after the
    // load. Those two casts are where the two expected conversions come from; the float32 case has
    // none.
    Any value = c.dtype == "float32"
                    ? build::TensorLoad(out, {I32(0)})
                    : build::Node("prim.Cast", {{"ty", build::PrimType(c.dtype)}, {"value", build::TensorLoad(out, {I32(0)})}});
    // Reads back the same element, lane 1 and column 2, that the body stores just before.
    Any read = build::TensorLoad(t, {I32(1), I32(2)});
    if (c.dtype != "float32") read = build::Node("prim.Cast", {{"ty", build::PrimType("float32")}, {"value", read}});
    Any body = build::Seq({Decl(t, build::Var("tmem_base", "handle")), build::BufferStore(t, value, {I32(1), I32(2)}),
                           build::BufferStore(out, read, {I32(1)})});
    Any kernel = Kernel({out}, body);
    // The kernel must pass analysis before its compiled text means anything.
    EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
    Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                              {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
    Any compiled = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
    // The message is looked up only when the assertion fails, that is, when item 4 really is an
    // error.
    ASSERT_TRUE(Item(compiled, 4).is_none()) << Entry(Item(compiled, 4), "message").as_str();
    const std::string source(Item(compiled, 3).as_str());
    if (e2e::HaveRustfmt()) {
      std::optional<std::string> errors = e2e::RustParseErrors(source);
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
    const std::string variant = "v2::tmem::variant::Access<" + c.carrier + ", v2::tcgen05::variant::StaticTmem>";
    const std::vector<std::string> lines = TmemLines(source);
    size_t writes = 0, reads = 0, conversions = 0;
    for (const std::string& line : lines) {
      // A write is a statement of its own and can be matched from the line start; a read is the
      // right-hand side of an assignment, so the next check searches within the line.
      if (line.starts_with("v2::tmem::write::<" + variant + ">(warp, v2_context(ctx), v2::SiteId::new(")) ++writes;
      if (line.find("= v2_register_out(v2::tmem::read::<" + variant +
                    ">(warp, v2_context(ctx.with_active_mask(ctx.active_mask())), v2::SiteId::new(") !=
          std::string::npos) {
        ++reads;
      }
      // Adds one per conversion name found on a line. Only lines that TmemLines kept are seen, so
      // a conversion counts only if its line also mentions "tmem".
      for (const std::string& conversion : c.conversions) conversions += line.find(conversion) != std::string::npos;
      // Both sides must agree: a line that calls into v2::tmem names its Tmem buffer, and a line
      // that names one makes such a call.
      EXPECT_EQ(line.find("v2::tmem::") != std::string::npos,
                line.find("(v2_named_buffer::<v2::Tmem>(") != std::string::npos)
          << line;
    }
    EXPECT_EQ(writes, 1u) << testing::PrintToString(lines);
    EXPECT_EQ(reads, 1u) << testing::PrintToString(lines);
    EXPECT_EQ(conversions, c.conversions.size()) << testing::PrintToString(lines);
  }
}

TEST(TmemExports, AccessesWithTheWrongIndexCountAreListed) {
  Any out = build::BufferVar("out", "float32", {I32(8)}, "global");
  Any t = TmemView("T", "float32", I32(0));
  Any body = build::Seq({Decl(t, build::Var("tmem_base", "handle")),
                         build::BufferStore(out, build::TensorLoad(t, {I32(1)}), {I32(0)})});
  const std::vector<std::string> findings = Findings(Kernel({out}, body));
  // An assertion, because the next line reads findings[0].
  ASSERT_EQ(findings.size(), 1u);
  // Only the end is compared, which leaves the leading part of the finding free.
  EXPECT_TRUE(findings[0].ends_with(":buffer:T:expected 2 indices, got 1")) << findings[0];
}

// A tensor-memory view must lay its indices out over "TLane" and "TCol"
// alone, with one allocation address; analysis lists the view otherwise.
TEST(TmemExports, ViewsTheEngineCannotAddressAreListed) {
  auto i32 = [](int64_t v) { return build::IntImm("int32", v); };
  // Assembles the view node by node so that the axes and allocation addresses can be ones a valid
  // view would not have. Each axis gives one shard iterator of stride 1 and one shape dimension of
  // the same extent: {128, TLane}, {4, TCol} becomes a 128 x 4 buffer.
  auto view = [&](std::vector<std::pair<int64_t, std::string>> axes, std::vector<Any> allocated) {
    std::vector<Any> shard, shape;
    for (const auto& [extent, axis] : axes) {
      shard.push_back(build::Node("vura.Iter", {{"extent", i32(extent)}, {"stride", i32(1)},
                                                {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)})}}));
      shape.push_back(i32(extent));
    }
    Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array(shard), build::Array({}), build::Map({})});
    Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType("float32")},
                                               {"scope", Any::Str("tmem")},
                                               {"shape", build::Array(shape)},
                                               {"strides", build::Array({})},
                                               {"elem_offset", i32(0)},
                                               {"data_alignment", Any::Int(64)},
                                               {"offset_factor", Any::Int(1)},
                                               {"layout", layout},
                                               {"allocated_addr", build::Array(allocated)}});
    // The name given here is the "T" that the expected findings carry after "buffer:".
    return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str("T")}});
  };
  struct Case {
    std::string name;
    Any view;
    std::vector<Any> indices;
    std::string finding;  // the text the one finding holds
  };
  // Each row breaks one rule and keeps the others: the first has two indices and one address, the
  // second has valid axes and two indices, the third has valid axes and one address. That is why
  // exactly one finding is expected.
  const Case cases[] = {
      {"an owner axis beside the lanes", view({{128, "TLane"}, {32, "laneid"}}, {i32(0)}), {i32(1), i32(2)},
       "buffer:T:TMEM layout must map only to TLane/TCol, got [\"TLane\", \"laneid\"]: TileLayout("},
      {"no allocation address", view({{128, "TLane"}, {4, "TCol"}}, {}), {i32(1), i32(2)},
       "buffer:T:TMEM requires exactly one allocated_addr, got "},
      {"three indices of a two-axis view", view({{128, "TLane"}, {4, "TCol"}}, {i32(0)}), {i32(1), i32(2), i32(3)},
       ":buffer:T:expected 2 indices, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any out = build::BufferVar("out", "float32", {i32(8)}, "global");
    Any body = build::Seq({Decl(c.view, build::Var("tmem_base", "handle")),
                           build::BufferStore(out, build::TensorLoad(c.view, c.indices), {i32(0)})});
    const std::vector<std::string> findings = Findings(Kernel({out}, body));
    ASSERT_EQ(findings.size(), 1u) << testing::PrintToString(findings);
    // A substring search, since some findings go on to print the layout or what was received.
    EXPECT_NE(findings[0].find(c.finding), std::string::npos) << findings[0];
  }
}

// The label of the last tensor-memory write of a module.
std::string LastTmemWriteLabel(const std::string& source) {
  // This start value equals no expected label, so a module without a recognised write fails the
  // comparison visibly.
  std::string label = "<no write>";
  for (const std::string& line : TmemLines(source)) {
    if (!line.starts_with("v2::tmem::write::<")) continue;
    const size_t named = line.find("(v2_named_buffer::<v2::Tmem>(");
    // The label is the first quoted argument after the buffer lookup. If the lookup is missing,
    // `named` is npos, this search also gives npos, and the line is skipped below.
    const size_t open = line.find(", \"", named);
    if (named == std::string::npos || open == std::string::npos) continue;
    // `open` points at the comma, so the text starts three characters on and runs to the closing
    // quote. For `, "T"` the length is 1. Later writes overwrite earlier ones, so the last one
    // wins.
    label = line.substr(open + 3, line.find('"', open + 3) - open - 3);
  }
  return label;
}

// A 16-column slice P of the 64 columns that T covers, written in a loop
// over its slices, carries T's name exactly when every iteration keeps it
// inside T; a name asked before the loop fixes the context to none.
TEST(TmemExports, ASliceWrittenInALoopIsLabelledByTheRegionThatHoldsIt) {
  struct Case {
    std::string what;
    int64_t extent;
    bool write_whole_first;
    std::string label;
  };
  // With 16 columns per slice, i = 0..3 covers offsets 0 to 63 and fits the 64 columns. A fifth
  // slice, i = 4, would cover 64 to 79. The third row has the fitting extent again, so only the
  // earlier write to T can change its label.
  const Case cases[] = {
      {"four slices stay inside", 4, false, "T"},
      {"a fifth slice runs past the end", 5, false, "P"},
      {"the name was asked before the loop", 4, true, "P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Any out = build::BufferVar("out", "float32", {I32(8)}, "global");
    Any addr = build::Var("addr", "int32");
    Any i = build::Var("i", "int32");
    Any whole = TmemView("T", "float32", addr, 64);
    // Both views start from the symbolic `addr`, so containment depends on the offset 16 * i
    // alone, and its bound comes from the loop below.
    Any slice = TmemView("P", "float32", build::Binary("prim.Add", addr, build::Binary("prim.Mul", i, I32(16))), 16);
    Any base = build::Var("tmem_base", "handle");
    std::vector<Any> body = {Decl(whole, base), Decl(slice, base)};
    // Must come before the loop: this write is what asks for a name while i has no range yet.
    if (c.write_whole_first) body.push_back(build::BufferStore(whole, build::TensorLoad(out, {I32(0)}), {I32(0), I32(0)}));
    // The store hits column 2 of the slice, offset 50 of T at i = 3 and 66 at i = 4.
    body.push_back(build::For(i, I32(0), I32(c.extent),
                              build::BufferStore(slice, build::TensorLoad(out, {I32(0)}), {I32(1), I32(2)})));
    Any kernel = Kernel({out, addr}, build::Seq(body));
    // Even the slice that runs past T gives no finding; only the label differs.
    EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
    Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                              {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
    Any compiled = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
    ASSERT_TRUE(Item(compiled, 4).is_none()) << Entry(Item(compiled, 4), "message").as_str();
    const std::string source(Item(compiled, 3).as_str());
    // The write to T, when present, comes first in the body, so the last write is the one in the
    // loop.
    EXPECT_EQ(LastTmemWriteLabel(source), c.label) << testing::PrintToString(TmemLines(source));
    if (e2e::HaveRustfmt()) {
      std::optional<std::string> errors = e2e::RustParseErrors(source);
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
  }
}

}  // namespace
}  // namespace tmem_exports_test
