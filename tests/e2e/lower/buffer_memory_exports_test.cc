// Buffer loads and stores as the host sees them through the exports: a
// kernel that reads and writes global, shared and local buffers compiles
// to a module that parses, with exact memory lines, and the stores that
// cannot be written are listed at their op ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace buffer_memory_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Item;
using e2e::Findings;
using e2e::Kernel;
using e2e::Value;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t value) { return build::IntImm("int32", value); }

// Wraps the value in an explicit conversion node. The narrow float buffers are stored from and
// read into float32 through it.
Any Cast(std::string_view dtype, Any value) {
  return build::Node("prim.Cast", {{"ty", build::PrimType(dtype)}, {"value", value}});
}

Any Alloc(Any buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

// The memory lines of the kernel's warp function: loads and the names
// they bind, stores, and the float4 and float8 lines around them.
std::vector<std::string> MemoryLines(const std::string& source) {
  // Keeps source order, which the test compares. The prefix "let load" also takes in the
  // load_context, load_bits and load_mask lines, and loads made by the local helper;
  // "talvex_local_" is there for its stores, which bind no name.
  std::vector<std::string> lines;
  for (std::string& line : e2e::WarpLines(source)) {
    for (const char* start : {"let load", "let float4_byte_index", "let float8_store_bits", "v2::mem::", "talvex_local_"}) {
      if (line.starts_with(start)) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

// Runs one kernel through every mix of space and element kind that changes the emitted line: plain
// floats, bfloat16, float8 held as bytes, float4 packed two to a byte, and bool held as a mask.
// Float4 is only loaded here, because a store to it is refused.
TEST(BufferMemoryExports, LoadsAndStoresOfEverySpaceCompile) {
  Any out = build::BufferVar("out", "float32", {I32(8)}, "global");
  Any flags = build::BufferVar("flags", "bool", {I32(8)}, "global");
  Any halves = build::BufferVar("halves", "bfloat16", {I32(8)}, "shared");
  Any bytes = build::BufferVar("bytes", "float8_e4m3fn", {I32(8)}, "local");
  // Two elements share a byte, so the load at index 5 reads byte 5 / 2 = 2 and, as 5 is odd, takes
  // the upper four bits with a shift. An even index would take the lower four with the 0x0f mask.
  Any fours = build::BufferVar("fours", "float4_e2m1fn", {I32(8)}, "shared");
  Any lanes = build::BufferVar("lanes", "float32", {I32(8)}, "local");
  Any x = build::Var("x", "float32"), f = build::Var("f", "bool");
  // The order of the Allocs fixes the storage numbers in the expected lines: the parameters out
  // and flags are 0 and 1, then halves, bytes, fours and lanes are 2 to 5. Moving an Alloc
  // renumbers the buffers.
  Any body = build::Seq({
      Alloc(halves),
      Alloc(bytes),
      Alloc(fours),
      Alloc(lanes),
      build::BufferStore(halves, Cast("bfloat16", build::TensorLoad(out, {I32(1)})), {I32(2)}),
      build::BufferStore(bytes, Cast("float8_e4m3fn", build::TensorLoad(out, {I32(3)})), {I32(0)}),
      build::BufferStore(lanes, build::TensorLoad(out, {I32(0)}), {I32(1)}),
      build::Bind(x, build::Binary("prim.Add", Cast("float32", build::TensorLoad(halves, {I32(2)})),
                                   Cast("float32", build::TensorLoad(bytes, {I32(0)})))),
      build::Bind(f, build::TensorLoad(flags, {I32(4)})),
      build::BufferStore(out, build::Binary("prim.Add", x, Cast("float32", build::TensorLoad(fours, {I32(5)}))),
                         {I32(6)}),
      build::BufferStore(out, build::TensorLoad(lanes, {I32(1)}), {I32(7)}),
      build::BufferStore(flags, f, {I32(7)}),
  });
  Any kernel = Kernel({out, flags}, body);
  // The analysis must accept the kernel before its compiled text is compared.
  EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
  Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
  // An assertion rather than an expectation, since with an error in item 4 there is no generated
  // source to go on with.
  ASSERT_TRUE(Item(value, 4).is_none()) << Entry(Item(value, 4), "message").as_str();
  const std::string source(Item(value, 3).as_str());
  // Without rustfmt only the parse check is skipped; the exact lines are still compared.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  // Builds the right-hand side of a load. `context` is the number of the load_context line just
  // before it, `storage` the buffer's place in the kernel's buffer list, and `bytes` the size of
  // the stored element: 2 for bfloat16, 1 for float8, bool and packed float4.
  const auto ld = [](std::string_view carrier, std::string_view space, int context, int site, int storage,
                     std::string_view index, int bytes, std::string_view label) {
    return "v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<" + std::string(carrier) + ", " + std::string(space) +
           ">>(warp, v2_context(load_context_" + std::to_string(context) + "), v2::SiteId::new(" +
           std::to_string(site) + "_u64), v2_buffer_address::<" + std::string(space) + ">(&buffers.buffers[" +
           std::to_string(storage) + "], &(" + std::string(index) + "), " + std::to_string(bytes) + "_usize, \"" +
           std::string(label) + "\"))?);";
  };
  // A store builds its masked context inline, so unlike a load it has no context line ahead of it
  // and takes no context number.
  const auto st = [](std::string_view carrier, std::string_view space, int site, int storage, std::string_view index,
                     int bytes, std::string_view label, std::string_view stored) {
    return "v2::mem::st::<v2::mem::variant::St<" + std::string(carrier) + ", " + std::string(space) +
           ">>(warp, v2_context(ctx.with_active_mask(ctx.active_mask())), v2::SiteId::new(" + std::to_string(site) +
           "_u64), (v2_buffer_address::<" + std::string(space) + ">(&buffers.buffers[" + std::to_string(storage) +
           "], &(" + std::string(index) + "), " + std::to_string(bytes) + "_usize, \"" + std::string(label) +
           "\"), v2_register((" + std::string(stored) + ").clone())))?;";
  };
  // Load results, contexts and raw bits draw on one running number, so load_9 goes with
  // load_context_10 and load_bits_11. Float8 crosses memory as U8, converted from f32 before the
  // store and back after the load. A loaded bool becomes a lane mask cut to the active lanes, and
  // is turned back into values for its store. Local float32 goes through the talvex_local helpers,
  // while local float8 uses the general calls.
  EXPECT_EQ(MemoryLines(source), (std::vector<std::string>{
      "let load_context_1 = ctx.with_active_mask(ctx.active_mask());",
      "let load_0 = " + ld("v2::reg::variant::F32", "v2::Global", 1, 20, 0, "broadcast_0", 4, "out"),
      st("v2::mem::variant::Bf16", "v2::Shared", 23, 2, "broadcast_2", 2, "halves", "cast_1"),
      "let load_context_3 = ctx.with_active_mask(ctx.active_mask());",
      "let load_2 = " + ld("v2::reg::variant::F32", "v2::Global", 3, 25, 0, "broadcast_3", 4, "out"),
      "let float8_store_bits_4 = WarpValue::from_fn_copy(|lane| f32_to_float8_e4m3fn_bits(cast_4[lane]));",
      st("v2::reg::variant::U8", "v2::Local", 28, 3, "broadcast_5", 1, "bytes", "float8_store_bits_4"),
      "let load_context_6 = ctx.with_active_mask(ctx.active_mask());",
      "let load_5 = " + ld("v2::reg::variant::F32", "v2::Global", 6, 30, 0, "broadcast_6", 4, "out"),
      "talvex_local_st_f32(warp, ctx.with_active_mask(ctx.active_mask()), v2::SiteId::new(32_u64), "
      "&(buffers.buffers[5]), &(broadcast_7), 4_usize, \"lanes\", &(load_5))?;",
      "let load_context_8 = ctx.with_active_mask(ctx.active_mask());",
      "let load_7 = " + ld("v2::mem::variant::Bf16", "v2::Shared", 8, 35, 2, "broadcast_8", 2, "halves"),
      "let load_context_10 = ctx.with_active_mask(ctx.active_mask());",
      "let load_bits_11 = " + ld("v2::reg::variant::U8", "v2::Local", 10, 38, 3, "broadcast_9", 1, "bytes"),
      "let load_9 = WarpValue::from_fn_copy(|lane| float8_e4m3fn_bits_to_f32(load_bits_11[lane]));",
      "let load_context_13 = ctx.with_active_mask(ctx.active_mask());",
      "let load_12 = " + ld("v2::mem::variant::Bool", "v2::Global", 13, 47, 1, "broadcast_11", 1, "flags"),
      "let load_mask_14 = load_12.to_mask(|_, value| *value) & ctx.active_mask();",
      "let load_context_16 = ctx.with_active_mask(ctx.active_mask());",
      "let float4_byte_index_17 = WarpValue::from_fn_copy(|lane| broadcast_12[lane].div_euclid(2_i64));",
      "let load_bits_18 = " + ld("v2::reg::variant::U8", "v2::Shared", 16, 50, 4, "float4_byte_index_17", 1, "fours"),
      "let load_15 = WarpValue::from_fn_copy(|lane| { let byte = load_bits_18[lane]; let bits = if "
      "broadcast_12[lane].rem_euclid(2_i64) == 0 { byte & 0x0f_u8 } else { byte >> 4 }; "
      "float4_e2m1fn_bits_to_f32(bits) });",
      st("v2::reg::variant::F32", "v2::Global", 54, 0, "broadcast_14", 4, "out", "add_13"),
      "let load_context_20 = ctx.with_active_mask(ctx.active_mask());",
      "let load_19 = talvex_local_ld_f32(warp, load_context_20, v2::SiteId::new(56_u64), &(buffers.buffers[5]), "
      "&(broadcast_15), 4_usize, \"lanes\")?;",
      st("v2::reg::variant::F32", "v2::Global", 58, 0, "broadcast_16", 4, "out", "load_19"),
            st("v2::mem::variant::Bool", "v2::Global", 60, 1, "broadcast_18", 1, "flags", "mask_values_17"),
  }));
}

// One analysis reports both bad stores, so the first refusal does not hide the second. The last
// store, with an index for each of the two dimensions of `out`, is valid and adds no finding.
TEST(BufferMemoryExports, AnalyzeListsStoresThatCannotBeWritten) {
  Any fours = build::BufferVar("fours", "float4_e2m1fn", {I32(8)}, "shared");
  Any out = build::BufferVar("out", "float32", {I32(4), I32(2)}, "global");
  Any x = build::Var("x", "float32");
  Any body = build::Seq({
      Alloc(fours),
      // A float4 value has no expression form: the store would convert it.
      build::BufferStore(fours, x, {I32(1)}),
      build::BufferStore(out, x, {I32(1)}),
      build::BufferStore(out, x, {I32(1), I32(0)}),
  });
  // Unlike a plain list of reasons, these findings keep their op ids, so the test also checks
  // which store each refusal is pinned to.
  EXPECT_EQ(Findings(Kernel({out, x}, body)),
            (std::vector<std::string>{
                "op#6:float4 BufferStore requires an explicit packed-byte frontend lowering",
                "op#12:buffer:out:expected 2 indices, got 1",
            }));
}

}  // namespace
}  // namespace buffer_memory_exports_test
