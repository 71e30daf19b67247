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

// Each call goes through this accessor, so the compile and the split thresholds come from the same
// loaded library.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t value) { return build::IntImm("int32", value); }
// The declaration ties a view to the expression that holds its base, here a handle variable. Both
// tests put it first in the sequence, ahead of any access to the view.
Any Decl(Any buffer, Any data) { return build::Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}}); }

// The tensor-memory lines of the warp function, without indentation.
std::vector<std::string> TmemLines(const std::string& source) {
  std::vector<std::string> lines;
  for (std::string& line : e2e::WarpLines(source)) {
    // The match is on the bare text "tmem", so a line that only mentions a name such as tmem_base
    // is kept along with the engine calls.
    if (line.find("tmem") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(TmemExports, LoadsAndStoresCompileToEngineCalls) {
  struct Case {
    std::string dtype;
    std::string carrier;
    // Empty for float32, which needs no conversion, so the expected count at the end of the loop
    // is 0 for that row and 2 for float8.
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
    // out holds float32, so a float8 view can only take its element through a cast. The float32
    // row stores the loaded value directly, which keeps conversion lines out of its output.
    Any value = c.dtype == "float32"
                    ? build::TensorLoad(out, {I32(0)})
                    : build::Node("prim.Cast", {{"ty", build::PrimType(c.dtype)}, {"value", build::TensorLoad(out, {I32(0)})}});
    // Reads the same element that the store below writes, so both calls address one place in the
    // view.
    Any read = build::TensorLoad(t, {I32(1), I32(2)});
    if (c.dtype != "float32") read = build::Node("prim.Cast", {{"ty", build::PrimType("float32")}, {"value", read}});
    // One store into the view and one load from it. The value comes from out[0] and the result
    // goes to out[1], both inside the extent of 8.
    Any body = build::Seq({Decl(t, build::Var("tmem_base", "handle")), build::BufferStore(t, value, {I32(1), I32(2)}),
                           build::BufferStore(out, read, {I32(1)})});
    Any kernel = Kernel({out}, body);
    EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
    // The thresholds are asked from the library itself, so the test holds no copy of them that
    // could drift.
    Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                              {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
    Any compiled = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
    // Item 4 is the error entry and must be none before the source in item 3 is read. The streamed
    // message is evaluated only when the assertion fails, so "message" is not looked up on a none
    // item.
    ASSERT_TRUE(Item(compiled, 4).is_none()) << Entry(Item(compiled, 4), "message").as_str();
    const std::string source(Item(compiled, 3).as_str());
    // Without rustfmt the parse check is skipped and the text checks below still run.
    if (e2e::HaveRustfmt()) {
      std::optional<std::string> errors = e2e::RustParseErrors(source);
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
    const std::string variant = "v2::tmem::variant::Access<" + c.carrier + ", v2::tcgen05::variant::StaticTmem>";
    const std::vector<std::string> lines = TmemLines(source);
    size_t writes = 0, reads = 0, conversions = 0;
    for (const std::string& line : lines) {
      // A write is a statement, so the call must open the line. Matching stops at the site
      // constructor, which leaves the site number and the later arguments open.
      if (line.starts_with("v2::tmem::write::<" + variant + ">(warp, v2_context(ctx), v2::SiteId::new(")) ++writes;
      // A read yields a value, so its call sits behind an assignment, and its context is narrowed
      // to the active mask where the write takes plain ctx.
      if (line.find("= v2_register_out(v2::tmem::read::<" + variant +
                    ">(warp, v2_context(ctx.with_active_mask(ctx.active_mask())), v2::SiteId::new(") !=
          std::string::npos) {
        ++reads;
      }
      // Adds 0 or 1 per line and conversion. Only lines kept by TmemLines are seen, so a
      // conversion has to share a line with the text "tmem" to count.
      for (const std::string& conversion : c.conversions) conversions += line.find(conversion) != std::string::npos;
      // Both sides are booleans that must agree: a line has an engine call exactly when it names a
      // tensor-memory buffer. A line with neither passes.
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
  // The faulty access is nested as the value of a valid store into out, so the finding has to come
  // from walking into the stored expression.
  Any body = build::Seq({Decl(t, build::Var("tmem_base", "handle")),
                         build::BufferStore(out, build::TensorLoad(t, {I32(1)}), {I32(0)})});
  const std::vector<std::string> findings = Findings(Kernel({out}, body));
  // Fatal, because the next line reads findings[0].
  ASSERT_EQ(findings.size(), 1u);
  // Only the end is compared: the buffer name and both counts. Whatever location text comes before
  // it is left open.
  EXPECT_TRUE(findings[0].ends_with(":buffer:T:expected 2 indices, got 1")) << findings[0];
}

}  // namespace
