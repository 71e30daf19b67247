// Buffer layout inspection through the analysis context: the LayoutInfo of
// each kind of buffer, the refusals, tensor-memory views and the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "ffi/map.h"
#include "frontend/analyze/layout/layout.h"
#include "host_values.h"
#include "kernel_values.h"
#include "schema_values.h"

namespace layout_test {
namespace {

using frontend::analyze::LayoutInfo;
using frontend::analyze::Result;
using frontend_test::Any;
using frontend_test::AxisOf;
using frontend_test::BufferOf;
using frontend_test::ComposeOf;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;
namespace analyze = frontend::analyze;

// Needed for extents such as 2^40, which an int32 literal cannot hold.
Any I64(int64_t v) { return tvm_test::IntImm("int64", v); }
// A test that substitutes a variable keeps the returned object and uses that same object as both
// extent and map key.
Any Var(std::string_view name) { return tvm_test::Var(name, "int32"); }

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// The dash keeps an absent value apart from a real 0, as in col_base=- against col_base=0.
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// The fields of a LayoutInfo in one line (expressions as "?").
std::string Describe(const LayoutInfo& info) {
  std::vector<std::string> shape;
  for (const analyze::Extent& e : info.shape) {
    shape.push_back(analyze::static_extent(e) ? std::to_string(*analyze::static_extent(e)) : "?");
  }
  // A dash means the buffer declares no strides; declared ones are listed even when they equal the
  // dense ones, such as 32,1 for shape 64,32.
  std::string strides = "-";
  if (info.explicit_strides) {
    std::vector<std::string> s;
    for (int64_t v : *info.explicit_strides) s.push_back(std::to_string(v));
    strides = Join(s);
  }
  // Static and runtime parts of the offset are separate fields, so a purely runtime offset reads
  // "0+?". The m_base mark appears only for a runtime base; a static base has no mark and shows up
  // in the span instead.
  std::string out = "span=" + Opt(info.physical_span) + " shape=" + Join(shape) + " " + info.dtype +
                    " bytes=" + std::to_string(info.element_bytes) +
                    " offset=" + std::to_string(info.static_elem_offset) +
                    (info.runtime_elem_offset ? "+?" : "") + (info.runtime_m_base ? " m_base=?" : "") +
                    " odd=" + std::to_string(info.float4_odd_start) + " axes=" + Join(info.axes) +
                    " strides=" + strides + " col_base=" + Opt(info.tmem_column_base);
  // The lane span decides whether a buffer counts as a tensor-memory view here. The "!" marks a
  // view without an address expression, so "tmem=0/128/64" also asserts that the expression is set
  // beside the static address, and "tmem=-/128/64" that it is set without one.
  if (info.tmem_lane_span) {
    out += " tmem=" + Opt(info.tmem_allocated_addr) + (info.tmem_allocated_addr_expr ? "" : "!") + "/" +
           Opt(info.tmem_lane_span) + "/" + Opt(info.tmem_column_span);
  }
  return out;
}

// byte_end can fail even when inspection succeeded, because a runtime size or offset is acceptable
// to describe but gives no fixed end.
std::string ByteEnd(const LayoutInfo& info) {
  Result<int64_t> end = info.byte_end();
  return end.ok() ? std::to_string(end.value()) : frontend_test::FailureText(end);
}

class LayoutInspection : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // Goes through the fixture's ctx_, whose cache is keyed by the buffer object. Inspecting the
  // same object twice in a test therefore returns the first answer, and a test that needs a new
  // inspection has to build a new buffer.
  Result<LayoutInfo> Inspect(const Any& buffer, tvm_ffi::Map substitutions = tvm_ffi::Map()) {
    return ctx_.inspect_layout(tvm::vura::BufferVar::unchecked(frontend_test::Obj(buffer)), substitutions);
  }
  std::string Text(const Any& buffer, tvm_ffi::Map substitutions = tvm_ffi::Map()) {
    Result<LayoutInfo> info = Inspect(buffer, std::move(substitutions));
    return info.ok() ? Describe(info.value()) : frontend_test::FailureText(info);
  }
};

// expected holds either a Describe line or a failure text, since the fixture's Text returns
// whichever applies; this lets accepted and refused buffers share one table form.
struct Case {
  const char* name;
  Any buffer;
  std::string expected;
};

// A span is the last position plus one, not the element count. Strides 10,1 over shape 4,8 reach 3
// * 10 + 7, so the span is 38; the tile with strides 16 and 1 reaches 3 * 16 + 7, so 56. A static
// m base is included, 16 + 8 = 24, whereas a runtime base is kept apart and leaves 7 * 2 + 1 = 15.
TEST_F(LayoutInspection, PlainAndStridedBuffers) {
  Any n = Var("n"), o = Var("o");
  // The byte-end checks after the loop use the first four rows by index, so new rows belong after
  // them. For packed float4, span and offset count bytes of two elements: element offset 3 is byte
  // 1 with an odd start, and the ten elements then fill half slots 1 to 10, which touch 6 bytes.
  // Register spans count only the memory part: 32 elements over 32 lanes need 1, and 4 by 32 need
  // 4.
  const Case cases[] = {
      {"default shared", BufferOf("A", {.shape = {I32(64), I32(32)}, .scope = "shared"}),
       "span=2048 shape=64,32 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"element offset", BufferOf("A", {.shape = {I32(64), I32(32)}, .elem_offset = I32(16)}),
       "span=2048 shape=64,32 float32 bytes=4 offset=16 odd=0 axes=m strides=- col_base=0"},
      {"runtime extent", BufferOf("A", {.shape = {n, I32(32)}}),
       "span=- shape=?,32 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"runtime offset", BufferOf("A", {.shape = {I32(8)}, .elem_offset = o}),
       "span=8 shape=8 float32 bytes=4 offset=0+? odd=0 axes=m strides=- col_base=0"},
      {"packed float4", BufferOf("F", {.dtype = "float4_e2m1fn", .shape = {I32(10)}, .elem_offset = I32(3)}),
       "span=6 shape=10 float4_e2m1fn bytes=1 offset=1 odd=1 axes=m strides=- col_base=0"},
      {"bool", BufferOf("B", {.dtype = "bool", .shape = {I32(3)}}),
       "span=3 shape=3 bool bytes=1 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"vector dtype with an ABI", BufferOf("H", {.dtype = "float16x2", .shape = {I32(8)}}),
       "span=8 shape=8 float16x2 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"strides", BufferOf("S", {.shape = {I32(64), I32(32)}, .scope = "shared", .strides = {I32(32), I32(1)}}),
       "span=2048 shape=64,32 float32 bytes=4 offset=0 odd=0 axes=m strides=32,1 col_base=0"},
      {"padded strides", BufferOf("S", {.shape = {I32(4), I32(8)}, .scope = "shared.dyn", .strides = {I32(10), I32(1)}}),
       "span=38 shape=4,8 float32 bytes=4 offset=0 odd=0 axes=m strides=10,1 col_base=0"},
      {"zero-extent shared", BufferOf("Z", {.shape = {I32(0), I32(16)}, .scope = "shared"}),
       "span=0 shape=0,16 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"register layout over lanes", BufferOf("R", {.shape = {I32(32)}, .scope = "local", .layout = TileOf({IterOf(32, 1, "laneid")})}),
       "span=1 shape=32 float32 bytes=4 offset=0 odd=0 axes=laneid,m strides=- col_base=0"},
      {"register layout with memory", BufferOf("R", {.shape = {I32(4), I32(32)}, .scope = "reg", .layout = TileOf({IterOf(4, 1, "m"), IterOf(32, 1, "laneid")})}),
       "span=4 shape=4,32 float32 bytes=4 offset=0 odd=0 axes=laneid,m strides=- col_base=0"},
      {"non-default tile", BufferOf("T", {.shape = {I32(4), I32(8)}, .scope = "shared", .layout = TileOf({IterOf(4, 16, "m"), IterOf(8, 1, "m")})}),
       "span=56 shape=4,8 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"offset layout", BufferOf("O", {.shape = {I32(8)}, .scope = "shared", .layout = TileOf({IterOf(8, 1, "m")}, {}, {{AxisOf("m"), I32(16)}})}),
       "span=24 shape=8 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0"},
      {"runtime m base", BufferOf("O", {.shape = {I32(8)}, .scope = "shared", .layout = TileOf({IterOf(8, 2, "m")}, {}, {{AxisOf("m"), o}})}),
       "span=15 shape=8 float32 bytes=4 offset=0 m_base=? odd=0 axes=m strides=- col_base=0"},
      {"composed layout", BufferOf("C", {.dtype = "float16", .shape = {I32(16), I32(64)}, .scope = "shared", .layout = ComposeOf(TileOf({IterOf(8, 64, "m"), IterOf(64, 1, "m")}), 3, 3, 3)}),
       "span=1024 shape=16,64 float16 bytes=2 offset=0 odd=0 axes=m strides=- col_base=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.buffer), c.expected);
  }
  // Byte ends.
  EXPECT_EQ(ByteEnd(Inspect(cases[0].buffer).value()), "8192");
  // The element offset comes before the span, so both are scaled by the 4-byte element: (16 +
  // 2048) * 4 = 8256.
  EXPECT_EQ(ByteEnd(Inspect(cases[1].buffer).value()), std::to_string(4 * (16 + 2048)));
  EXPECT_EQ(ByteEnd(Inspect(cases[2].buffer).value()),
            "Unsupported: runtime-sized buffer cannot define a compile-time backing byte end");
  // The span of this row is known to be 8, yet the runtime part of the offset alone is enough to
  // leave the end undefined.
  EXPECT_EQ(ByteEnd(Inspect(cases[3].buffer).value()),
            "Unsupported: runtime-offset buffer cannot define a compile-time backing byte end");
}

TEST_F(LayoutInspection, SubstitutionsApplyToTheShapeOnly) {
  Any n = Var("n");
  Any buffer = BufferOf("A", {.shape = {n, I32(4)}});
  // With n bound to 8 the extent becomes static and the span is 8 * 4 = 32; without the binding
  // both stay unknown.
  Result<LayoutInfo> bound = Inspect(buffer, tvm_ffi::Map({{n, I32(8)}}));
  ASSERT_TRUE(bound.ok()) << frontend_test::FailureText(bound);
  EXPECT_EQ(Describe(bound.value()), "span=32 shape=8,4 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0");
  // The cache answers the first inspection whatever a later request binds.
  EXPECT_EQ(Describe(Inspect(buffer).value()), Describe(bound.value()));
  // Same contents but a new object, so the cache has no entry for it and the unbound n shows
  // again.
  Any fresh = BufferOf("A", {.shape = {n, I32(4)}});
  EXPECT_EQ(Text(fresh), "span=- shape=?,4 float32 bytes=4 offset=0 odd=0 axes=m strides=- col_base=0");
}

TEST_F(LayoutInspection, Refusals) {
  // An unbound integer, used wherever a row needs a value that cannot be reduced to a constant.
  Any o = Var("o");
  // Of float type, so the row fails on the kind of the extent and not on its being unknown.
  Any f = tvm_test::Var("f", "float32");
  // Each row should break one rule and satisfy those checked before it, since only the first
  // failure is reported. The lane-span row, for instance, gives 64 elements to 64 lanes so that
  // the sizes agree and only the width is wrong. The texts also pin unsimplified products: element
  // counts are built up from 1, hence "1 * 64" and "(1 * 4) * 8". In the swizzle row, 8 * 64 = 512
  // elements need two atoms of 256, and the repeat stride 256 misses the period 512.
  const Case cases[] = {
      {"scalar", BufferOf("A", {.shape = {}}), "Unsupported: buffer:A:scalar buffer layout is not implemented"},
      {"negative extent", BufferOf("A", {.shape = {I32(4), I32(-1)}}),
       "Unsupported: buffer:A:negative shape [\"4\", \"-1\"]"},
      {"float extent", BufferOf("A", {.shape = {I32(4), f}}),
       "Unsupported: buffer:A:shape[1]:shape extent must be an integer expression, got f"},
      {"vector dtype without an ABI", BufferOf("V", {.dtype = "int8x4", .shape = {I32(4)}}),
       "Unsupported: buffer:V:packed/vector dtype int8x4 has no byte-address lowering"},
      {"runtime float4 offset", BufferOf("F", {.dtype = "float4_e2m1fn", .shape = {I32(4)}, .elem_offset = o}),
       "Unsupported: buffer:F:runtime elem_offset for packed float4 storage is unsupported"},
      {"negative offset", BufferOf("A", {.shape = {I32(4)}, .elem_offset = I32(-2)}),
       "Unsupported: buffer:A:negative elem_offset -2 is not implemented"},
      {"strides in global", BufferOf("S", {.shape = {I32(64), I32(32)}, .strides = {I32(32), I32(1)}}),
       "Unsupported: buffer:S:explicit strides are currently supported only for shared storage, got scope \"global\""},
      {"three strides", BufferOf("S", {.shape = {I32(64), I32(32)}, .scope = "shared", .strides = {I32(32), I32(1), I32(1)}}),
       "Unsupported: buffer:S:expected 2 explicit strides, got 3"},
      {"negative strides", BufferOf("S", {.shape = {I32(2), I32(2)}, .scope = "shared", .strides = {I32(-2), I32(1)}}),
       "Unsupported: buffer:S:negative explicit strides [\"-2\", \"1\"] are unsupported"},
      {"runtime stride", BufferOf("S", {.shape = {I32(2), I32(2)}, .scope = "shared", .strides = {o, I32(1)}}),
       "Unsupported: buffer:S:strides[0]:requires a static integer, got o"},
      {"strides of a runtime shape", BufferOf("S", {.shape = {o, I32(2)}, .scope = "shared", .strides = {I32(2), I32(1)}}),
       "Unsupported: buffer:S:explicit strides require a static logical shape"},
      {"owner axis in shared", BufferOf("R", {.shape = {I32(32)}, .scope = "shared", .layout = TileOf({IterOf(32, 1, "laneid")})}),
       "Unsupported: buffer:R:thread-owner axes [\"laneid\"] require register/local storage, got scope \"shared\": "
       "TileLayout(shard=[32:1@laneid],replica=[])"},
      {"lane span too wide", BufferOf("R", {.shape = {I32(64)}, .scope = "local", .layout = TileOf({IterOf(64, 1, "laneid")})}),
       "Unsupported: buffer:R:laneid span 64 is outside 1..32"},
      {"replicated register layout", BufferOf("R", {.shape = {I32(32)}, .scope = "local", .layout = TileOf({IterOf(32, 1, "laneid")}, {IterOf(2, 1, "wid_in_wg")})}),
       "Unsupported: buffer:R:replicated register layouts require explicit fan-out: "
       "TileLayout(shard=[32:1@laneid],replica=[2:1@wid_in_wg])"},
      {"register size mismatch", BufferOf("R", {.shape = {I32(64)}, .scope = "local", .layout = TileOf({IterOf(32, 1, "laneid")})}),
       "Unsupported: buffer:R:layout size:cannot prove int64(32) == 1 * 64"},
      {"foreign axis", BufferOf("P", {.shape = {I32(8)}, .scope = "shared", .layout = TileOf({IterOf(8, 1, "P")})}),
       "Unsupported: buffer:P:layout has unsupported physical axes [\"P\"]: TileLayout(shard=[8:1@P],replica=[])"},
      {"negative m base", BufferOf("N", {.shape = {I32(8)}, .scope = "shared", .layout = TileOf({IterOf(8, 1, "m")}, {}, {{AxisOf("m"), I32(-1)}})}),
       "Unsupported: buffer:N:negative m layout base is unsupported: TileLayout(shard=[8:1@m],replica=[])"},
      {"lane base", BufferOf("L", {.shape = {I32(32)}, .scope = "local", .layout = TileOf({IterOf(32, 1, "laneid")}, {}, {{AxisOf("laneid"), I32(1)}})}),
       "Unsupported: buffer:L:nonzero laneid layout base is unsupported: TileLayout(shard=[32:1@laneid],replica=[])"},
      {"allocated address outside tensor memory", BufferOf("A", {.shape = {I32(4)}, .allocated_addr = {I32(0)}}),
       "Unsupported: buffer:A:allocated_addr [0] is unsupported"},
      {"default extent that is not the shape", BufferOf("D", {.shape = {I32(4), I32(8)}, .layout = TileOf({IterOf(16, 1, "m")})}),
       "Unsupported: buffer:D:layout extent:cannot prove 16 == (1 * 4) * 8"},
      {"non-default runtime shape", BufferOf("T", {.shape = {o}, .layout = TileOf({IterOf(o, I32(2), "m")})}),
       "Unsupported: buffer:T:non-default layout requires a static logical shape"},
      {"misaligned swizzle repeat", BufferOf("C", {.dtype = "float16", .shape = {I32(8), I32(64)}, .scope = "shared", .layout = ComposeOf(TileOf({IterOf(4, 64, "m"), IterOf(64, 1, "m")}), 3, 3, 3)}),
       "Unsupported: buffer:C:repeated ComposeLayout stride 256 is not aligned to swizzle period 512"},
      {"composed runtime shape", BufferOf("C", {.shape = {o}, .scope = "shared", .layout = ComposeOf(TileOf({IterOf(64, 1, "m")}), 3, 3, 3)}),
       "Unsupported: buffer:C:ComposeLayout requires a static logical shape"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as all rows share the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.buffer), c.expected);
  }
}

TEST_F(LayoutInspection, SizesThatOverflowNameTheBuffer) {
  // The shift has to be done in 64 bits; 1 << 40 on a 32-bit int would be undefined.
  const int64_t big = int64_t{1} << 40;
  // Each row overflows at a different stage. 2^40 * 2^40 already exceeds the element count. 2^40 *
  // 2^22 = 2^62 elements still fit, but 8 bytes each make 2^65. The strided shape has only 2^41
  // elements, while its last row starts near 2^80. The byte-end row also shows that inspection
  // itself checks the end, because byte_end is not called here.
  const Case cases[] = {
      {"element count", BufferOf("A", {.shape = {I64(big), I64(big)}}),
       "Unsupported: buffer:A:logical element count exceeds the signed 64-bit range"},
      {"byte end", BufferOf("A", {.dtype = "float64", .shape = {I64(big), I64(1 << 22)}}),
       "Unsupported: buffer:A:byte end exceeds the signed 64-bit range"},
      {"strided span", BufferOf("S", {.shape = {I64(big), I64(2)}, .scope = "shared", .strides = {I64(big), I64(1)}}),
       "Unsupported: buffer:S:strided span exceeds the signed 64-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.buffer), c.expected);
  }
}

TEST_F(LayoutInspection, NarrowVectorElementsAreRefused) {
  // Here the schema does declare the vector dtype, unlike the int8x4 row in Refusals, and the
  // buffer is refused with the same text all the same.
  frontend::schema::Schema schema = frontend_test::ParseSchema({{"int4x2", "int4", 2, 4}});
  frontend::analyze::Ctx ctx = frontend::analyze::value_or_raise(frontend::analyze::Ctx::new_(schema));
  Any buffer = BufferOf("Q", {.dtype = "int4x2", .shape = {I32(4)}});
  // Calls the local ctx directly, because Inspect would use the fixture's ctx_, which was not
  // built from this schema.
  Result<LayoutInfo> info = ctx.inspect_layout(tvm::vura::BufferVar::unchecked(frontend_test::Obj(buffer)), tvm_ffi::Map());
  EXPECT_EQ(frontend_test::FailureText(info),
            "Unsupported: buffer:Q:packed/vector dtype int4x2 has no byte-address lowering");
}

TEST_F(LayoutInspection, TensorMemoryViews) {
  Any a = Var("a"), c = Var("c"), s = Var("s");
  // An empty Any for layout or offset leaves that field undeclared. The lanes parameter sets the
  // first extent, so the 129-lane row can keep its shape in step with its layout and fail on the
  // lane range alone.
  auto tmem = [](std::string_view dtype, Any layout, std::vector<Any> addr, Any offset = Any(), int64_t lanes = 128) {
    return BufferOf("T", {.dtype = dtype, .shape = {I32(lanes), I32(64)}, .scope = "tmem", .elem_offset = offset,
                          .layout = layout, .allocated_addr = std::move(addr)});
  };
  // 128 lanes by 64 columns, one element per cell, which accounts for the span 8192 in the
  // accepted rows.
  Any plain = TileOf({IterOf(128, 1, "TLane"), IterOf(64, 1, "TCol")});
  // Both the column stride s and the column base c are unknown, so neither the column span nor the
  // column base can be computed from the layout.
  Any runtime_columns = TileOf({IterOf(128, 1, "TLane"), IterOf(I32(64), s, "TCol")}, {}, {{AxisOf("TCol"), c}});
  // With a runtime column base the span falls back to the free capacity: float16 at address 256
  // gets (512 - 256) * 2 = 512 columns, and address 512 leaves none. A runtime stride at a static
  // base has no such fallback and is refused, since s * 63 + 1 is not constant. The runtime-offset
  // row also has an empty address list, so its text pins that the offset is checked before the
  // number of addresses. A default layout maps to m and is therefore refused in tensor memory.
  const Case cases[] = {
      {"static", tmem("float32", plain, {I32(0)}),
       "span=8192 shape=128,64 float32 bytes=4 offset=0 odd=0 axes=TCol,TLane strides=- col_base=0 tmem=0/128/64"},
      {"runtime address", tmem("float32", plain, {a}),
       "span=8192 shape=128,64 float32 bytes=4 offset=0 odd=0 axes=TCol,TLane strides=- col_base=0 tmem=-/128/64"},
      {"columns from the free capacity", tmem("float16", runtime_columns, {I32(256)}),
       "span=8192 shape=128,64 float16 bytes=2 offset=0 odd=0 axes=TCol,TLane strides=- col_base=- tmem=256/128/512"},
      {"no capacity left", tmem("float16", runtime_columns, {I32(512)}),
       "Unsupported: buffer:T:TMEM allocated_addr 512 leaves no TCol capacity"},
      {"runtime span at a static base", tmem("float16", TileOf({IterOf(128, 1, "TLane"), IterOf(I32(64), s, "TCol")}), {I32(0)}),
       "Unsupported: buffer:T:TCol span:requires a static integer, got (cast(int64, s) * int64(63)) + int64(1)"},
      {"two addresses", tmem("float32", plain, {I32(0), I32(64)}),
       "Unsupported: buffer:T:TMEM requires exactly one allocated_addr, got [0, 64]"},
      {"memory axis", tmem("float32", TileOf({IterOf(128, 1, "TLane"), IterOf(64, 1, "m")}), {I32(0)}),
       "Unsupported: buffer:T:TMEM layout must map only to TLane/TCol, got [\"TLane\", \"m\"]: "
       "TileLayout(shard=[128:1@TLane,64:1@m],replica=[])"},
      {"negative lane base", tmem("float32", TileOf({IterOf(128, 1, "TLane"), IterOf(64, 1, "TCol")}, {}, {{AxisOf("TLane"), I32(-1)}, {AxisOf("TCol"), c}}), {I32(0)}),
       "Unsupported: buffer:T:negative TMEM layout base (lane=-1, tcol=None) is unsupported"},
      {"lane span 129", tmem("float32", TileOf({IterOf(129, 1, "TLane"), IterOf(64, 1, "TCol")}), {I32(0)}, Any(), 129),
       "Unsupported: buffer:T:TMEM TLane span 129 is outside 1..128"},
      {"runtime offset first", tmem("float32", plain, {}, a),
       "Unsupported: buffer:T:dynamic TMEM elem_offset is not implemented"},
      {"default layout", tmem("float32", Any(), {I32(0)}),
       "Unsupported: buffer:T:TMEM layout must map only to TLane/TCol, got [\"m\"]: "
       "TileLayout(shard=[(int64(1) * int64(128)) * int64(64):int64(1)@m],replica=[])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.buffer), c.expected);
  }
}

// Looks into the cache directly, because a repeated inspection would return the same failure text
// whether or not it had been stored.
TEST_F(LayoutInspection, FailuresAreNotCached) {
  Any buffer = BufferOf("A", {.shape = {}});
  EXPECT_FALSE(Inspect(buffer).ok());
  // Entries are keyed by the buffer's object, so the lookup has to use the same object that was
  // inspected, not an equal one built anew.
  EXPECT_FALSE(ctx_.layouts.contains(frontend_test::Obj(buffer)));
  Any good = BufferOf("B", {.shape = {I32(2)}});
  EXPECT_TRUE(Inspect(good).ok());
  // The counterpart shows that a success is stored under the same kind of key, so the missing
  // entry above is due to the failure and not to a wrong lookup.
  EXPECT_TRUE(ctx_.layouts.contains(frontend_test::Obj(good)));
}

}  // namespace
}  // namespace layout_test
