// Tile-form analysis through the analyze export, loaded with dlopen and
// called as a TVM host does: a kernel per resolver whose tile call is
// accepted, refusals as "op#" reasons or as the unmodeled payload, and the
// host calls one tile call costs, which do not grow with the tile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "tile_kernels.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace tile_forms_e2e_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::tile_kernels::Buf;
using e2e::tile_kernels::Lanes;
using e2e::tile_kernels::Layout;
using e2e::tile_kernels::Region;
using e2e::tile_kernels::TileCall;

// The lookup result is dereferenced without a check, so the key has to be in the map.
Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }
Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }
// A kernel of the global buffers `params` that allocates `locals` and then
// makes the tile call.
Any Kernel(std::vector<Any> params, std::vector<Any> locals, Any call) {
  return e2e::tile_kernels::TileKernel(std::move(params), std::move(locals), {std::move(call)});
}

// Runs the export on a module of this single kernel, which is why Verdict reads index 0 of the
// result. Both schema entries are present but empty.
e2e::Outcome Analyze(const Any& kernel) {
  Any schema = build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                           {Any::Str("vector_dtype_abis"), build::Map({})}});
  return e2e::FrontendWithTestHost().Call("talvex_analyze_module", {build::Array({kernel}), schema});
}

// The kernel's "unsupported" list, or the failure payload as
// "<kind> <target>: <message>".
std::string Verdict(const Any& kernel) {
  // A failure can arrive in two ways: as a nonzero return code, or as an "error" entry inside a
  // successful result. Both become text, so a case can expect either one through the same string.
  // An accepted kernel comes back as the dumped list "[]".
  e2e::Outcome out = Analyze(kernel);
  if (out.rc != 0) return out.kind() + ": " + out.message();
  Any error = Entry(out.result, "error");
  if (!error.is_none()) {
    std::string text = std::string(Entry(error, "kind").as_str());
    // Only this kind carries its target into the text, which gives strings such as "unmodeled
    // tile:vura.tile.copy: ...". For other kinds the target is dropped.
    if (text == "unmodeled") text += " " + std::string(Entry(error, "target").as_str());
    return text + ": " + std::string(Entry(error, "message").as_str());
  }
  // The value is an array whose element 0 is JSON text, and the kernel facts sit one level further
  // in, under "kernels". Parsing throws if that text is not valid JSON, which fails the test.
  json facts = json::parse(Item(Entry(out.result, "value"), 0).as_str())["kernels"][0];
  return facts["unsupported"].dump();
}

// The reasons tile-form analysis gave, each without its "op#<n>:" prefix
// (checked here), joined by "|"; or the verdict when it is a payload. The
// emitter's own refusals, which do not name the call, are not among them.
std::string TileReasons(const Any& kernel) {
  std::string verdict = Verdict(kernel);
  // A dumped list starts with "[", while a payload starts with its kind, so this one character
  // tells them apart. Payloads are returned whole and skip the filter below.
  if (!verdict.starts_with("[")) return verdict;
  std::string out;
  for (const std::string reason : json::parse(verdict)) {
    // Reasons that do not name the call are dropped here, so an empty result means that no reason
    // names it, not that the kernel has no reasons at all. A case expecting "" can therefore pass
    // while the "unsupported" list still holds other entries.
    if (reason.find("TilePrimitiveCall(") == std::string::npos) continue;
    EXPECT_TRUE(reason.starts_with("op#")) << reason;
    // Cuts at the first colon only, so colons in the message survive:
    // "op#0:TilePrimitiveCall(cast): x" becomes "TilePrimitiveCall(cast): x". Nothing is trimmed,
    // so a space after the prefix would show up in the comparison. A reason without a colon is
    // kept whole, because npos + 1 wraps to 0.
    out += (out.empty() ? "" : "|") + reason.substr(reason.find(':') + 1);
  }
  return out;
}

// One row of a table test. The kernel is built when the table is initialised, so every kernel of a
// table exists before the first is analysed. An empty `expected` stands for a tile call that draws
// no reason.
struct Case {
  const char* name;
  Any kernel;
  std::string expected;
};

TEST(TileFormsThroughAnalyze, EachResolverAcceptsItsForm) {
  Any g = Buf("G", "float32", {64}, "global");
  Any s = Buf("S", "float32", {64}, "shared.dyn");
  Any l = Buf("L", "float32", {64}, "local");
  Any l2 = Buf("M", "float32", {64}, "local");
  Any h = Buf("H", "float16", {64}, "local");
  // Used twice: as the bias operand of the exp case and as the one-element destination of the warp
  // collective sum.
  Any bias = Buf("B", "float32", {1}, "local");
  // This source and the destination below belong to the last case alone, which reduces 32 elements
  // to one with both layouts given explicitly.
  Any src = Buf("X", "float32", {32}, "local", Lanes(32, 0));
  Any dst = Buf("Y", "float32", {1}, "local", Lanes(0, 8));
  const Case cases[] = {
      {"copy", Kernel({g}, {s}, TileCall("copy", {Region(s, {64}), Region(g, {64})})), ""},
      {"permute_layout", Kernel({}, {s, l}, TileCall("permute_layout", {Region(l, {64}), Region(s, {64})})), ""},
      {"cast", Kernel({}, {l, h}, TileCall("cast", {Region(h, {64}), Region(l, {64})})), ""},
      {"fill", Kernel({}, {l}, TileCall("fill", {Region(l, {64}), Any::Float(1.5)})), ""},
      {"exp with scale and bias",
       Kernel({}, {l, l2, bias},
              TileCall("exp", {Region(l, {64}), Region(l2, {64}), Region(bias, {1}), build::FloatImm("float32", 0.5)})),
       ""},
      {"add", Kernel({}, {l, l2}, TileCall("add", {Region(l, {64}), Region(l2, {64}), build::FloatImm("float32", 1.0)})),
       ""},
      {"sum as a warp collective",
       Kernel({}, {l, bias}, TileCall("sum", {Region(bias, {1}), Region(l, {64}), build::Array({Any::Int(0)}), Any::Bool(false)},
                                      5, {{Any::Str("thread_reduce"), Any::Bool(true)}})),
       ""},
      // Layout inspection refuses the replicated destination for the memory
      // plan; tile-form analysis accepts the collective all the same.
      {"sum with a local warp collective",
       Kernel({}, {src, dst}, TileCall("sum", {Region(dst, {1}), Region(src, {32}), build::Array({Any::Int(0)}), Any::Bool(false)})),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ does not end the test on a mismatch, so the remaining cases still run, and the
    // trace above puts the case name into the failure text.
    EXPECT_EQ(TileReasons(c.kernel), c.expected);
  }
}

TEST(TileFormsThroughAnalyze, RefusalsAreReasonsOrTheUnmodeledPayload) {
  Any s = Buf("S", "float32", {64}, "shared");
  Any l = Buf("L", "float32", {64}, "local");
  // Two float64 buffers for the fdiv case, where the second one serves as both numerator and
  // denominator.
  Any d = Buf("D", "float64", {64}, "local");
  Any e = Buf("E", "float64", {64}, "local");
  Any h = Buf("H", "float16", {64}, "local");
  // Expected texts take two shapes. One that starts with "TilePrimitiveCall(" was an entry of the
  // "unsupported" list with its prefix removed; one that starts with "unmodeled tile:" is a
  // payload, which replaces the list for the whole kernel.
  const Case cases[] = {
      {"permute_layout at thread scope",
       Kernel({}, {s, l}, TileCall("permute_layout", {Region(l, {64}), Region(s, {64})}, 6)),
       "TilePrimitiveCall(permute_layout): requires warp scope, got thread"},
      {"cast with a config key",
       Kernel({}, {l, h}, TileCall("cast", {Region(h, {64}), Region(l, {64})}, 5,
                                   {{Any::Str("rounding_mode"), Any::Str("rn")}})),
       "TilePrimitiveCall(cast): unsupported config keys [\"rounding_mode\"]"},
      {"an unregistered op", Kernel({}, {l}, TileCall("transpose", {Region(l, {64})})),
       "TilePrimitiveCall(vura.tile.transpose, scope=warp): unregistered tile operation"},
      {"fdiv rz over float64",
       Kernel({}, {d, e}, TileCall("fdiv", {Region(d, {64}), Region(e, {64}), Region(e, {64})}, 5,
                                   {{Any::Str("rounding_mode"), Any::Str("rz")}})),
       "unmodeled tile:vura.tile.fdiv: TilePrimitiveCall(fdiv): directed float64 rounding is not implemented"},
      {"copy of float8_e5m2",
       Kernel({}, {Buf("F", "float8_e5m2", {8}, "local"), Buf("G", "float8_e5m2", {8}, "local")},
              TileCall("copy", {Region(Buf("F", "float8_e5m2", {8}, "local"), {8}),
                                Region(Buf("G", "float8_e5m2", {8}, "local"), {8})})),
       "unmodeled tile:vura.tile.copy: Snapshot copy lowering is not implemented for float8_e5m2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TileReasons(c.kernel), c.expected);
  }
}

TEST(TileFormsThroughAnalyze, AsynchronousCopies) {
  constexpr int64_t kThread = 6, kWarpgroup = 4;
  Any g = Buf("G", "float32", {64}, "global");
  Any s = Buf("S", "float32", {64}, "shared");
  Any bools = Buf("GB", "bool", {64}, "global");
  Any sbools = Buf("SB", "bool", {64}, "shared");
  // The accepted and the refused case differ in the source buffer's name alone, so the name is
  // what makes the test host refuse. Renaming "S8_cp_reject" would change the verdict as well as
  // the message.
  auto tcgen_cp = [&](std::string_view source_name) {
    // Packed rows: element (r, c) lies at offset 4 * r + c, so the last one, (127, 3), is at 511.
    Any src = Buf(source_name, "uint8", {128, 4}, "shared", Layout({{128, 4, "m"}, {4, 1, "m"}}));
    Any dst = Buf("T", "float8_e8m0fnu", {128, 4}, "tmem");
    return Kernel({}, {src, dst}, TileCall("copy_async", {Region(dst, {128, 4}), Region(src, {128, 4})}, kThread));
  };
  Any tmem = Buf("TM", "float32", {128, 64}, "tmem", Layout({{128, 1, "TLane"}, {64, 1, "TCol"}}));
  // Matches `tmem` element for element: lane r, column c goes to thread r of the warpgroup,
  // register c.
  Any regs = Buf("R", "float32", {128, 64}, "local", Layout({{128, 1, "tid_in_wg"}, {64, 1, "m"}}));
  // Registers numbered down the rows rather than along them.
  Any narrow = Buf("TN", "float32", {128, 8}, "tmem", Layout({{128, 1, "TLane"}, {8, 1, "TCol"}}));
  // The row-major index 8 * r + c is split by 128, so the thread is its remainder and the register
  // its quotient. Element (0, 1) is in thread 1, register 0, while `narrow` has it in lane 0,
  // column 1. The two layouts therefore cannot be paired lane to thread and column to register.
  Any columns = Buf("RC", "float32", {128, 8}, "local", Layout({{8, 1, "m"}, {128, 1, "tid_in_wg"}}));
  // Passed in the bool load so that the refusal for a missing barrier, checked in the case before
  // it, cannot be the one reported.
  Any mbar = build::Var("bar", "int64");
  // Regions are given destination first, so the order sets the direction of a copy: the loads list
  // `s` then `g`, and the store with a reduction lists `g` then `s`.
  const Case cases[] = {
      {"ldgsts", Kernel({g}, {s}, TileCall("copy_async", {Region(s, {64}), Region(g, {64})})), ""},
      {"tma load without a barrier",
       Kernel({g}, {s}, TileCall("copy_async", {Region(s, {64}), Region(g, {64})}, kThread, {}, Any::Str("tma"))),
       "TilePrimitiveCall(copy_async): TMA global->shared requires mbar"},
      {"tma load of bool",
       Kernel({bools}, {sbools}, TileCall("copy_async", {Region(sbools, {64}), Region(bools, {64})}, kThread,
                                          {{Any::Str("mbar"), mbar}}, Any::Str("tma"))),
       "unmodeled tile:vura.tile.copy_async: TilePrimitiveCall(copy_async, dispatch=tma): unsupported dtype "
       "\"bool\": the production TensorMap encoder has no bool element ABI"},
      {"tma store with an unknown reduction",
       Kernel({g}, {s}, TileCall("copy_async", {Region(g, {64}), Region(s, {64})}, kThread,
                                 {{Any::Str("use_tma_reduce"), Any::Str("mul")}})),
       "TilePrimitiveCall(copy_async): unsupported TMA reduction \"mul\"; expected one of [\"add\", \"and\", "
       "\"dec\", \"inc\", \"max\", \"min\", \"or\", \"xor\"]"},
      {"tcgen05.cp the host accepts", tcgen_cp("S8"), ""},
      {"tcgen05.cp the host refuses", tcgen_cp("S8_cp_reject"),
       "TilePrimitiveCall(copy_async): tcgen05.cp layout is not accepted by production lowering: test host refuses "
       "S8_cp_reject"},
      {"tcgen05.ld of a 128 x 64 tile",
       Kernel({}, {tmem, regs}, TileCall("copy_async", {Region(regs, {128, 64}), Region(tmem, {128, 64})}, kWarpgroup)),
       ""},
      {"tcgen05.ld into registers of another pattern",
       Kernel({}, {narrow, columns}, TileCall("copy_async", {Region(columns, {128, 8}), Region(narrow, {128, 8})}, kWarpgroup)),
       "TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or B instruction "
       "ABI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TileReasons(c.kernel), c.expected);
  }
}

TEST(TileFormsThroughAnalyze, WarpMmaGemm) {
  // m16n8k16 fragments of one instruction tile each (outermost iterator
  // first): D and C 16 x 8, A 16 x 16, B 16 x 8.
  auto accumulator = [](std::string_view name) {
    // With index 8 * r + c, element (r, c) is in lane 4 * (r % 8) + c / 2, register 2 * (r / 8) +
    // c % 2. For example (9, 5) is in lane 6, register 3. The 128 elements fill four registers in
    // each of 32 lanes.
    return Buf(name, "float32", {16, 8}, "local",
               Layout({{2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  };
  Any d = accumulator("D");
  Any c = accumulator("C");
  // Element (r, c) is in lane 4 * (r % 8) + (c / 2) % 4, register 4 * (c / 8) + 2 * (r / 8) + c %
  // 2, so each lane holds eight values. For example (9, 13) is in lane 6, register 7.
  Any a = Buf("A", "float16", {16, 16}, "local",
              Layout({{2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // Here the column picks the group of four lanes: element (r, c) is in lane 4 * c + (r / 2) % 4,
  // register 2 * (r / 8) + r % 2. For example (11, 3) is in lane 13, register 3.
  Any b = Buf("B", "float16", {16, 8}, "local",
              Layout({{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}));
  // Two instruction tiles whose registers overlap: bases 0 and 2.
  Any overlapping = Buf("O", "float32", {32, 8}, "local",
                        Layout({{2, 2, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // Only the destination, its extents and the scope vary; A, B and C stay at the shapes of a
  // single instruction tile. A destination of 32 x 8 therefore disagrees with C's 16 x 8, which is
  // the mismatch one case expects.
  auto gemm = [&](Any dst, std::vector<int64_t> dst_extents, int64_t scope = 5) {
    return TileCall("gemm", {Region(dst, dst_extents), Region(a, {16, 16}), Region(b, {16, 8}), Region(c, {16, 8}),
                             Any::Bool(false), Any::Bool(false), Any::Float(1.0), Any::Float(0.0)},
                    scope);
  };
  // M = 32: two instruction tiles down, A packed, C four registers apart,
  // the destination `overlapping`.
  Any a32 = Buf("A", "float16", {32, 16}, "local",
                Layout({{2, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // The second tile starts at register 4, after registers 0 to 3 of the first. A's second tile
  // likewise starts at 8, after 0 to 7, so the destination is the only operand whose tiles
  // collide.
  Any c32 = Buf("C", "float32", {32, 8}, "local",
                Layout({{2, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // In `overlapping` the first tile takes registers 0 to 3 and the second 2 to 5. Elements (8, 0)
  // and (16, 0) both land in lane 0, register 2, which is the alias the refusal reports. B keeps
  // its 16 x 8 shape because only M doubles.
  Any aliased = TileCall("gemm", {Region(overlapping, {32, 8}), Region(a32, {32, 16}), Region(b, {16, 8}),
                                  Region(c32, {32, 8}), Any::Bool(false), Any::Bool(false), Any::Float(1.0),
                                  Any::Float(1.0)});
  // The ValueError text of the last case reaches the comparison only because it arrives as a
  // payload. As a list entry it would be filtered out by TileReasons, since it does not contain
  // "TilePrimitiveCall(".
  const Case cases[] = {
      {"m16n8k16", Kernel({}, {d, a, b, c}, gemm(d, {16, 8})), ""},
      {"thread scope", Kernel({}, {d, a, b, c}, gemm(d, {16, 8}, 6)),
       "TilePrimitiveCall(gemm): requires warp, warpgroup, or CTA scope, got thread"},
      {"a destination of the wrong shape", Kernel({}, {overlapping, a, b, c}, gemm(overlapping, {32, 8})),
       "TilePrimitiveCall(gemm): inconsistent logical matrix shapes after transpose normalization: D=[32, 8], "
       "A=[16, 16], B=[16, 8], C=[16, 8], transpose_A=false, transpose_B=false"},
      {"two instruction tiles whose registers overlap", Kernel({}, {overlapping, a32, b, c32}, aliased),
       "TilePrimitiveCall(gemm): no mma.sync.m16n8k{16,8} instruction matches M=32, N=8, K=16, "
       "D/A/B/C=[\"float32\", \"float16\", \"float16\", \"float32\"]; first rejected candidate: "
       "TilePrimitiveCall(gemm): D instruction tiles (0, 0) and (1, 0) may alias the same physical registers for "
       "mma.sync.m16n8k16"},
      {"a layout-less operand", Kernel({}, {d, a, b, c, Buf("N", "float32", {16, 8}, "local")},
                                       gemm(Buf("N", "float32", {16, 8}, "local"), {16, 8})),
       "ValueError: 'NoneType' object has no attribute 'canonicalize'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TileReasons(c.kernel), c.expected);
  }
}

TEST(TileFormsThroughAnalyze, TensorCoreGemmAsync) {
  constexpr int64_t kThread = 6;
  // float16 operands of one 128-byte swizzle atom per 64-element row.
  auto shared = [](std::string_view name, std::string_view dtype, int64_t rows) {
    // The inner tile layout is one run of rows * 64 offsets, 8192 for 128 rows. It has to keep
    // covering exactly the {rows, 64} shape given to the buffer below, so change the two together.
    Any atom = build::Node("vura.ComposeLayout", {{"per_element", Any::Int(3)},
                                                  {"swizzle_len", Any::Int(3)},
                                                  {"atom_len", Any::Int(3)},
                                                  {"swizzle_inner", Any::Bool(true)},
                                                  {"inner_mask", Any::Int(7)},
                                                  {"outer_mask", Any::Int(56)},
                                                  {"tile_layout", Layout({{rows * 64, 1, "m"}})}});
    return Buf(name, dtype, {rows, 64}, "shared", atom);
  };
  auto tmem = [](std::string_view name, int64_t rows, int64_t cols, bool swapped = false) {
    // Swapping puts element (0, 1) at lane 1, column 0 instead of lane 0, column 1. That is the
    // first element to disagree, and the index the refusal names; (0, 0) is the same either way.
    Any layout = swapped ? Layout({{rows, 1, "TCol"}, {cols, 1, "TLane"}}) : Layout({{rows, 1, "TLane"}, {cols, 1, "TCol"}});
    // The swapped form stands in for operand A and so takes A's float16, while the plain form is
    // the float32 accumulator.
    return Buf(name, swapped ? "float16" : "float32", {rows, cols}, "tmem", layout);
  };
  Any a = shared("A", "float16", 128);
  Any b = shared("B", "float16", 256);
  Any c = tmem("C", 128, 256);
  // Returns a whole kernel, unlike the lambda of the same name in the warp test, which returns
  // just the call. The extents are fixed, so a replacement operand must still hold 128 x 256 for
  // C, 128 x 64 for A or 256 x 64 for B.
  auto gemm = [&](Any cc, Any aa, Any bb, std::vector<std::pair<Any, Any>> config = {}) {
    std::vector<int64_t> c_ext = {128, 256};
    return Kernel({}, {cc, aa, bb},
                  TileCall("gemm_async", {Region(cc, c_ext), Region(aa, {128, 64}), Region(bb, {256, 64}),
                                          Any::Bool(false), Any::Bool(false), Any::Bool(true)},
                           kThread, std::move(config)));
  };
  // Each refused case changes one argument of the accepted first case, so the refusal can be put
  // down to that change.
  const Case cases[] = {
      {"float16 128x256x64 with swizzled shared operands and a TMEM C", gemm(c, a, b), ""},
      {"cta_group 3", gemm(c, a, b, {{Any::Str("cta_group"), Any::Int(3)}}),
       "TilePrimitiveCall(gemm_async): cta_group must be 1 or 2, got 3"},
      {"A/B dtypes differ", gemm(c, a, shared("B", "bfloat16", 256)),
       "TilePrimitiveCall(gemm_async): A/B dtype mismatch float16 != bfloat16"},
      {"tf32 over float16 operands", gemm(c, a, b, {{Any::Str("is_AB_tf32"), Any::Bool(true)}}),
       "TilePrimitiveCall(gemm_async): is_AB_tf32 requires float32 A/B operands"},
      {"B without a layout", gemm(c, a, Buf("B", "float16", {256, 64}, "shared")),
       "unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): B shared operand requires an explicit "
       "MMA ComposeLayout or packed-16B no-swizzle TileLayout, got NoneType"},
      {"A in tensor memory with rows and columns swapped", gemm(c, tmem("A", 128, 64, true), b),
       "unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): TMEM A layout does not match the "
       "instruction ABI at logical (0, 1); expected TLane/TCol offsets (0, 1) from the slice origin"},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    EXPECT_EQ(TileReasons(cc.kernel), cc.expected);
  }
}

// The block-scaled form and the weight-stationary batched form: a scale
// factor layout refused as an "op#" reason, a batched accumulator refused
// as the unmodeled payload.
TEST(TileFormsThroughAnalyze, BlockScaledAndBatchedGemmAsync) {
  Any a8 = e2e::tile_kernels::SwizzledRows("A", "float8_e4m3fn", 128, 128, 4);
  Any b8 = e2e::tile_kernels::SwizzledRows("B", "float8_e4m3fn", 128, 128, 4);
  Any c = Buf("C", "float32", {128, 128}, "tmem", Layout({{128, 1, "TLane"}, {128, 1, "TCol"}}));
  // Scale byte (row, k) at lane row % 32, column 4 * (row / 32) + k; or
  // rows straight down the lanes, which the instruction does not read.
  Any sfa_down = Buf("SFA", "float8_e8m0fnu", {128, 4}, "tmem", Layout({{128, 1, "TLane"}, {4, 1, "TCol"}}));
  // For example byte (70, 3) is at lane 70 % 32 = 6, column 4 * 2 + 3 = 11. The 128 rows thus use
  // 32 lanes and 16 columns.
  Any sfb = Buf("SFB", "float8_e8m0fnu", {128, 4}, "tmem",
                Layout({{4, 4, "TCol"}, {32, 1, "TLane"}, {4, 1, "TCol"}}));
  // The accepted case passes `sfb` as SFA too, so that buffer then appears twice among the locals
  // and in both scale regions. With `sfa_down` the first 32 rows still agree with the expected
  // placement; row 32 is in lane 32 where lane 0 is wanted, hence the logical index (32, 0) in the
  // refusal.
  auto scaled = [&](Any sfa) {
    return Kernel({}, {c, a8, b8, sfa, sfb},
                  TileCall("gemm_async", {Region(c, {128, 128}), Region(a8, {128, 128}), Region(b8, {128, 128}),
                                          Region(sfa, {128, 4}), Region(sfb, {128, 4}), Any::Bool(false),
                                          Any::Bool(false), Any::Bool(true)},
                           e2e::tile_kernels::kThread));
  };
  // [2, 64, *] halves: the second 64 lanes down, or only 32.
  auto halves = [](std::string_view name, std::string_view dtype, int64_t cols, int64_t half_lanes) {
    // Element (h, r, c) is at lane h * half_lanes + r, column c. With 64 the second half takes
    // lanes 64 to 127. With 32 it takes 32 to 95, running into the first half, and its first
    // element (1, 0, 0) is already misplaced.
    return Buf(name, dtype, {2, 64, cols}, "tmem",
               Layout({{2, half_lanes, "TLane"}, {64, 1, "TLane"}, {cols, 1, "TCol"}}));
  };
  Any a_halves = halves("A", "float16", 16, 64);
  Any b16 = e2e::tile_kernels::SwizzledRows("B", "float16", 16, 16, 3);
  // Only the accumulator varies, so the lane distance of its halves decides between the two
  // batched cases.
  auto batched = [&](Any cc) {
    return Kernel({}, {cc, a_halves, b16},
                  TileCall("gemm_async", {Region(cc, {2, 64, 8}), Region(a_halves, {2, 64, 16}), Region(b16, {16, 16}),
                                          Any::Bool(false), Any::Bool(false), Any::Bool(true)},
                           e2e::tile_kernels::kThread));
  };
  const Case cases[] = {
      {"mxf8f6f4 with one scale byte per step", scaled(sfb), ""},
      {"SFA rows straight down the lanes", scaled(sfa_down),
       "TilePrimitiveCall(gemm_async): block-scale TMEM layout does not match the instruction ABI for SFA at logical "
       "(32, 0); expected (TLane=0, TCol=*"},
      {"weight-stationary batched", batched(halves("C", "float32", 8, 64)), ""},
      {"a batched accumulator whose halves are 32 lanes apart", batched(halves("C", "float32", 8, 32)),
       "unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): batched C layout does not match the "
       "two-lane-half weight-stationary ABI at logical (1, 0, 0)"},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    const std::string reasons = TileReasons(cc.kernel);
    // A star in an expected text is a marker for "compare up to here", not a character of the
    // message. An expected text that needs a literal star cannot be written in this table.
    const size_t star = cc.expected.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(reasons, cc.expected);
    } else {
      // The rest names the host's text of the layout's expressions.
      EXPECT_EQ(reasons.substr(0, star), cc.expected.substr(0, star)) << reasons;
    }
  }
}

// The host calls of `names` that analysing a kernel of `make` costs, by
// name: made twice, analysed once first without recording, so that
// per-process lookups are done.
std::map<std::string, int> HostCallsOf(const std::function<Any()>& make, std::string_view expected,
                                       const std::vector<std::string>& names) {
  // The first run warms up and also checks the verdict, so counts are not taken silently from a
  // kernel that ends in another way than expected.
  EXPECT_EQ(TileReasons(make()), expected);
  std::vector<Any> list;
  for (const std::string& name : names) list.push_back(Any::Str(name));
  ffi_host::CallGlobal("testhost.StartRecording", {build::Array(list)});
  // The kernel is built anew inside the recording window, so calls of the listed names made by
  // `make` itself count as well. A mismatch does not return from here, so recording is still
  // stopped below.
  EXPECT_EQ(TileReasons(make()), expected);
  Any calls = ffi_host::CallGlobal("testhost.RecordedCalls", {});
  ffi_host::CallGlobal("testhost.StopRecording", {});
  std::map<std::string, int> counts;
  for (int64_t i = 0; i < ffi_host::ArraySize(calls.as_obj()); ++i) {
    // Each recorded call is itself an array with the name first. A name that was not called gets
    // no entry, so comparing two of these maps also compares which names occur.
    counts[std::string(Item(Item(calls, i), 0).as_str())]++;
  }
  return counts;
}

// The host calls that resolving a copy of `extents` costs, by name.
std::map<std::string, int> HostCalls(std::vector<int64_t> extents) {
  // The lambda captures `extents` by reference, which holds because HostCallsOf runs it before
  // returning. Buffers and regions share the extents, so the copy covers each buffer entirely.
  return HostCallsOf(
      [&] {
        Any g = Buf("G", "float32", extents, "global");
        Any s = Buf("S", "float32", extents, "shared");
        return Kernel({g}, {s}, TileCall("copy", {Region(s, extents), Region(g, extents)}));
      },
      "", {"sym.AnalyzerSimplify", "vura.LayoutCanonicalize", "vura.LayoutApplyWithShape", "vura.AxisIsThreadAxis"});
}

TEST(TileFormsThroughAnalyze, HostCallsDoNotGrowWithTheTile) {
  std::map<std::string, int> small = HostCalls({64});
  // Has the rank of the large tile but only 64 elements, so rank is held fixed while the size
  // grows 4096-fold.
  std::map<std::string, int> row = HostCalls({1, 64});
  std::map<std::string, int> large = HostCalls({4096, 64});
  // Compares the counts name by name, so a rise in one call cannot be hidden by a drop in another.
  EXPECT_EQ(large, row);
  int small_total = 0, large_total = 0;
  for (const auto& [name, n] : small) small_total += n;
  for (const auto& [name, n] : large) large_total += n;
  // The ranks differ here, so equal counts are not demanded. The factor of two bounds what the
  // second dimension may add across all the listed calls.
  EXPECT_LE(large_total, 2 * small_total);
  std::string text;
  for (const auto& [name, n] : large) text += name + "=" + std::to_string(n) + " ";
  // Stores the counts in the test report, so they can be read when the test passes too.
  RecordProperty("host_calls_4096x64", text);
  std::cout << "[64]: " << small_total << " host calls, [4096, 64]: " << large_total << " (" << text << ")\n";
}

// The tensor-memory layout proofs of gemm_async (the weight-stationary
// halves, the block-scale factors) and of tcgen05.ld (a pair of no fixed
// pattern) apply the layouts as often whatever the tile's size.
TEST(TileFormsThroughAnalyze, TensorMemoryProofsApplyTheLayoutsAsOftenForAnyTile) {
  using namespace e2e::tile_kernels;
  // The refusal counts as a full result for the load case: both sizes have to end in this same
  // text before their counts are compared.
  const std::string no_pattern =
      "TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or B instruction "
      "ABI";
  // `parts` builds the kernel for a size n, and `small` and `large` are the two sizes to compare.
  // `expected` has to hold for both.
  struct SizeCase {
    const char* name;
    std::function<KernelParts(int64_t)> parts;
    int64_t small, large;
    std::string expected;
  };
  // The lower bound in the first case matters at the small size: 16 / 4 would give 4, and is
  // raised to 16, while 256 gives 64.
  const SizeCase cases[] = {
      {"weight-stationary halves of N x N / 4", [](int64_t n) { return WsGemm(n, std::max<int64_t>(16, n / 4), 0); },
       16, 256, ""},
      {"block-scale factors of N rows", [](int64_t n) { return BlockScaledGemm(n, {0, 0}); }, 128, 256, ""},
      {"tcgen05.ld of [128, N]", [](int64_t n) { return TmemLoads({128, n}, n); }, 34, 434, no_pattern},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = [&](int64_t n) {
      // Every call goes through HostCallsOf, so each size gets its own unrecorded first run and
      // neither count includes first-time lookups.
      return HostCallsOf([&] { return KernelOf({c.parts(n)}); }, c.expected, {"vura.LayoutApplyWithShape"});
    };
    std::map<std::string, int> small = calls(c.small);
    EXPECT_EQ(calls(c.large), small);
    // Equality alone would accept a count that is constant but high, so this also caps it. The
    // index operator yields 0 for a name that was not recorded, which passes as well.
    EXPECT_LE(small["vura.LayoutApplyWithShape"], 64);
  }
}

}  // namespace
}  // namespace tile_forms_e2e_test
