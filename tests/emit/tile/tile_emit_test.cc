// The synchronous tile writers over hand-built tile calls: the values of
// the elementwise operations and their refusals, the packed three-input
// reduction over sources of several lengths, the owner-slot loop with no
// slots, the whole-tile copy with its markers, minimum snapshots and
// refusals, the gemm's attribute refusals and the entry's refusals.
#include <gtest/gtest.h>

#include <utility>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/tile/tile_descriptor.h"
#include "frontend/emit/tile/tile_emit.h"
#include "host_values.h"

namespace tile_emit_test {

namespace fe = frontend::emit;
namespace tile = frontend::emit::tile;
using emit_test::Emitter;
using emit_test::EmitterTest;
using emit_test::KernelPlan;
using emit_test::RustValue;
using frontend::analyze::tile_forms::ParsedTileCall;
using frontend::analyze::tile_forms::TileAttrRow;
using frontend::analyze::tile_forms::TileOpKind;
using frontend::analyze::tile_forms::TileOperand;
using frontend::analyze::tile_forms::TileRegion;
using frontend_test::FailureText;
using frontend_test::I32;
using tvm_ffi::Any;
using Lines = std::vector<std::string>;

// Drops the first four characters of each line, so expected texts can be written without the
// leading indent. The copies own their text and stay valid after the emitter writes more.
Lines Written(const Emitter& e) {
  Lines out;
  for (std::string_view line : e.written_lines()) out.emplace_back(line.substr(4));
  return out;
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
size_t Count(const Lines& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// Builds a region at the origin, with one int32 zero as the minimum of each extent. The dtype and
// scope are taken as given and not compared with the buffer, which lets a test describe a region
// that disagrees with its buffer. The unchecked conversions rely on the caller passing a real
// buffer.
TileRegion RegionOf(const Any& buffer, std::vector<int64_t> extents, std::string dtype, std::string scope) {
  std::vector<tvm::ir::PrimExpr> mins;
  for (size_t k = 0; k < extents.size(); ++k) mins.push_back(tvm::ir::PrimExpr::unchecked(I32(0).as<tvm_ffi::ObjectRef>()));
  return TileRegion{tvm::vura::BufferVar::unchecked(buffer.as<tvm_ffi::ObjectRef>()), std::move(mins),
                    std::move(extents), std::move(dtype), std::move(scope)};
}

RustValue Lane(std::string code, std::string type) { return emit_test::Varying(std::move(code), std::move(type)); }

// The kernels hold only allocations and a no-op. The tests call the writers directly with
// hand-built tile calls, so the kernel is there just to make the buffers known to the emitter.
class TileWriters : public EmitterTest {
 protected:
  // An emitter over a kernel of the parameters `params` that allocates
  // `buffers`.
  Emitter& Over(std::vector<Any> buffers, std::vector<Any> params = {}) {
    std::vector<Any> body;
    for (const Any& buffer : buffers) body.push_back(frontend_test::Alloc(buffer));
    // Keeps the sequence from being empty when no buffers are given.
    body.push_back(frontend_test::Nop());
    return Make(Plan(frontend_test::Func(std::move(params), frontend_test::Seq(std::move(body)))));
  }
};

// Operand values go straight to tile_emit_result, so the call itself has an empty operand list and
// no load code gets in the way. What is under test is the choice of operation for a kind, its
// operand types and its attributes.
TEST_F(TileWriters, ElementValuesAndRefusals) {
  Any f = frontend_test::Buffer("F", "float32", {I32(8)}, "local");
  Any u = frontend_test::Buffer("U", "uint8", {I32(8)}, "local");
  Any d = frontend_test::Buffer("D", "float64", {I32(8)}, "local");
  Any b = frontend_test::Buffer("Z", "bool", {I32(8)}, "local");
  struct Case {
    std::string name;
    TileOpKind kind;
    Any destination;
    std::string dtype;
    std::vector<RustValue> operands;
    std::vector<TileAttrRow> attributes;
    std::string expected;  // a line written, or the failure
  };
  // Some rows need a closer look. uint8 addition wraps, so 200 + 100 gives 44. With has_bias the
  // second operand is added before the root is taken: 7 and 2 give sqrt(9) = 3. With has_scale,
  // exp2 takes exactly two operands, so both one and three are refused. A reciprocal is written as
  // a division of a splatted 1.0 by the operand.
  const Case cases[] = {
      {"zero of bool", TileOpKind::kZero, b, "bool", {}, {}, "let tile_zero_0 = WarpValue::from_fn(|lane| false);"},
      {"zero of float32", TileOpKind::kZero, f, "float32", {}, {},
       "let tile_zero_0 = v2_register_out(v2::reg::mov::<v2::reg::variant::F32>(v2_context(ctx), "
       "v2::SiteId::new(7_u64), v2_register((WarpValue::splat(0.0_f32)).clone()))?);"},
      {"zero with operands", TileOpKind::kZero, f, "float32", {Lane("a", "f32")}, {},
       "Unsupported: Normalized tile.zero unexpectedly retained operands"},
      {"fill of another type", TileOpKind::kFill, f, "float32", {Lane("a", "f64")}, {},
       "Unsupported: Normalized tile.fill value does not match the destination scalar type"},
      {"add of uint8", TileOpKind::kAdd, u, "uint8", {Lane("a", "u8"), Lane("b", "u8")}, {},
       "let tile_add_0 = WarpValue::from_fn(|lane| a[lane].wrapping_add(b[lane]));"},
      {"add of f64 and f32", TileOpKind::kAdd, d, "float64", {Lane("a", "f64"), Lane("b", "f32")}, {},
       "Unsupported: Native add tile lowering received incompatible scalar types"},
      {"add of one uint8", TileOpKind::kAdd, u, "uint8", {Lane("a", "u8")}, {},
       "Unsupported: Native add tile lowering received incompatible scalar types"},
      {"f32 fdiv ignores rounding", TileOpKind::kFdiv, f, "float32", {Lane("a", "f32"), Lane("b", "f32")}, {},
       "let tile_fdiv_0 = v2_register_out(v2::reg::div::<v2::reg::variant::F32Rn>(v2_context(ctx), "
       "v2::SiteId::new(7_u64), (v2_register((a).clone()), v2_register((b).clone())))?);"},
      {"maximum of integers", TileOpKind::kMaximum, f, "float32", {Lane("a", "i32"), Lane("b", "i32")}, {},
       "Unsupported: Native maximum tile lowering requires uniform floating-point values"},
      {"fma of mixed floats", TileOpKind::kFma, f, "float32", {Lane("a", "f32"), Lane("b", "f64"), Lane("c", "f32")}, {},
       "Unsupported: Native fma tile lowering requires uniform f32 or f64 values"},
      {"reciprocal of f64", TileOpKind::kReciprocal, d, "float64", {Lane("x", "f64")}, {},
       "let tile_reciprocal_0 = v2_register_out(v2::reg::div::<v2::reg::variant::F64Rn>(v2_context(ctx), "
       "v2::SiteId::new(7_u64), (v2_register((WarpValue::splat(1.0_f64)).clone()), v2_register((x).clone())))?);"},
      {"reciprocal of nothing", TileOpKind::kReciprocal, f, "float32", {}, {},
       "Unsupported: Native reciprocal tile lowering requires uniform f32 or f64 values"},
      {"sqrt with a bias", TileOpKind::kSqrt, f, "float32", {Lane("a", "f32"), Lane("b", "f32")},
       {{"has_bias", true}}, "let tile_sqrt_0 = WarpValue::from_fn(|lane| (((a[lane]) + (b[lane]))).sqrt());"},
      {"f64 log2", TileOpKind::kLog2, d, "float64", {Lane("a", "f64")}, {},
       "let tile_log2_0 = v2_register_out(v2::reg::lg2::<v2::reg::variant::F64>(v2_context(ctx), "
       "v2::SiteId::new(7_u64), v2_register((a).clone()))?);"},
      {"exp2 missing its scale", TileOpKind::kExp2, f, "float32", {Lane("a", "f32")}, {{"has_scale", true}},
       "Unsupported: Normalized tile.exp2 operand contract is inconsistent"},
      {"exp2 with an extra operand", TileOpKind::kExp2, f, "float32",
       {Lane("a", "f32"), Lane("b", "f32"), Lane("c", "f32")}, {{"has_scale", true}},
       "Unsupported: Normalized tile.exp2 operand contract is inconsistent"},
      {"sqrt of two types", TileOpKind::kSqrt, f, "float32", {Lane("a", "f32"), Lane("b", "f64")}, {},
       "Unsupported: Native sqrt tile lowering requires one uniform float type"},
      {"silu of integers", TileOpKind::kSilu, f, "float32", {Lane("a", "i32")}, {},
       "Unsupported: Native silu tile lowering requires f32 or f64 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Over({c.destination});
    ParsedTileCall call(c.kind, "warp", RegionOf(c.destination, {8}, c.dtype, "local"), {}, c.attributes);
    const tile::TileOpDescriptor descriptor = *tile::tile_op_descriptor(c.kind);
    // Restarting the counter fixes the suffix in names such as tile_add_0, whatever numbers were
    // used while the emitter was set up.
    e.late = frontend::emit::LateNumbers(0);
    // The last argument is the site number, which reappears in the written calls as
    // v2::SiteId::new(7_u64).
    frontend::analyze::Result<RustValue> value = tile::tile_emit_result(e, call, descriptor, c.operands, "rn", false, 7);
    // Only the last line written is compared, because that is the one that binds the result. A
    // success that wrote nothing gives an empty string, which matches no row.
    const std::string outcome = value.ok() ? (e.written_lines().empty() ? "" : Written(e).back()) : FailureText(value);
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(TileWriters, NumericContractAndDestinationType) {
  Any f = frontend_test::Buffer("F", "float32", {I32(8)}, "local");
  Any w = frontend_test::Buffer("W", "int4", {I32(8)}, "local");
  Emitter& e = Over({f});
  // An add that carries ftz cannot be combined with the scalar f32 path named in the message. The
  // two settings contradict each other, and the writer refuses instead of picking one.
  ParsedTileCall ftz(TileOpKind::kAdd, "warp", RegionOf(f, {8}, "float32", "local"), {}, {{"ftz", true}});
  EXPECT_EQ(FailureText(tile::tile_emit_elementwise(e, ftz, *tile::tile_op_descriptor(TileOpKind::kAdd), true, 7)),
            "Unsupported: Internal elementwise numerical contract is inconsistent: path=scalar_f32, ftz=True");
  // The element type is taken from the destination region alone: this call has no operands, and
  // int4 is refused all the same.
  ParsedTileCall narrow(TileOpKind::kAdd, "warp", RegionOf(w, {8}, "int4", "local"), {}, {});
  EXPECT_EQ(FailureText(tile::tile_elementwise_type(narrow)), "Unsupported: Native add tile lowering does not support int4");
}

TEST_F(TileWriters, PackedMaxMinOverSourcesOfSeveralLengths) {
  struct Case {
    int64_t n;
    size_t two_source;
    size_t three_source;
    std::string chunk_loop;  // the chunk loop's range, or the failure
  };
  // The counts fit blocks of eight. 20 is two blocks and a rest of 4: the first block is handled
  // ahead of the loop, the loop runs once for the second, and the rest adds four two-source steps,
  // 5 + 4 = 9. With 8 elements there is no second block and no rest, so the loop is empty and the
  // count stays at 5. Fewer than 8 elements cannot fill the first block.
  const Case cases[] = {
      {20, 9, 5, " in 0_i64..1_i64 {"},
      {8, 5, 5, " in 0_i64..0_i64 {"},
      {5, 0, 0, "Unsupported: 3input_maxmin requires at least 8 source elements along axis 0, got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Any src = frontend_test::Buffer("X", "float32", {I32(c.n)}, "local");
    Any dst = frontend_test::Buffer("Y", "float32", {I32(1)}, "local");
    Emitter& e = Over({src, dst});
    std::vector<TileOperand> operands = {RegionOf(src, {c.n}, "float32", "local")};
    ParsedTileCall call(TileOpKind::kMax, "thread", RegionOf(dst, {1}, "float32", "local"), std::move(operands),
                        {{"dispatch", std::string("3input_maxmin")}});
    // The reduced axes are no constructor argument, so they have to be set on the call before it
    // is emitted.
    call.reduce_axes = {0};
    fe::Done done = tile::tile_emit_reduction(e, call, *tile::tile_op_descriptor(TileOpKind::kMax), 7);
    // This branch catches mistakes both ways. A row meant to succeed that fails will not match its
    // loop range here, and a row meant to fail that succeeds will not find its failure text among
    // the lines below.
    if (!done.ok()) {
      EXPECT_EQ(FailureText(done), c.chunk_loop);
      EXPECT_TRUE(e.written_lines().empty());
      continue;
    }
    const Lines lines = Written(e);
    // The needle ends in "F32>(", so it does not match the F32ThreeSource calls and the two counts
    // never overlap. They count written text, not executed steps: the body of the chunk loop is
    // there even when its range is 0..0.
    EXPECT_EQ(Count(lines, "v2::reg::max::<v2::reg::variant::F32>("), c.two_source);
    EXPECT_EQ(Count(lines, "v2::reg::max::<v2::reg::variant::F32ThreeSource>("), c.three_source);
    EXPECT_EQ(Count(lines, "for packed_maxmin_chunk_packed_maxmin_chunk_"), 1u);
    EXPECT_EQ(Count(lines, c.chunk_loop), 1u);
    // A maximum starts from negative infinity, which leaves any element unchanged when compared
    // with it. The start value and the final store each appear once, however long the source is.
    EXPECT_EQ(Count(lines, "WarpValue::splat(f32::NEG_INFINITY)"), 1u);
    EXPECT_EQ(Count(lines, "v2::mem::st::<"), 1u);
  }
  // Any axes but [0] are refused before anything is written.
  Any src = frontend_test::Buffer("X", "float32", {I32(2), I32(8)}, "local");
  Any dst = frontend_test::Buffer("Y", "float32", {I32(2)}, "local");
  Emitter& e = Over({src, dst});
  ParsedTileCall call(TileOpKind::kMin, "thread", RegionOf(dst, {2}, "float32", "local"),
                      {RegionOf(src, {2, 8}, "float32", "local")}, {{"dispatch", std::string("3input_maxmin")}});
  call.reduce_axes = {1};
  EXPECT_EQ(FailureText(tile::tile_emit_reduction(e, call, *tile::tile_op_descriptor(TileOpKind::kMin), 7)),
            "Unsupported: 3input_maxmin normalized with an invalid reduction");
}

// Both refusals run on one emitter, so the single check at the end shows that neither left a
// partial reduction behind.
TEST_F(TileWriters, ReductionRefusals) {
  Any src = frontend_test::Buffer("X", "float32", {I32(8)}, "local");
  Any dst = frontend_test::Buffer("Y", "float32", {I32(1)}, "local");
  Emitter& e = Over({src, dst});
  const tile::TileOpDescriptor sum = *tile::tile_op_descriptor(TileOpKind::kSum);
  // The operand list is empty, which the writer reports as a source that is not a region instead
  // of reading past the end.
  ParsedTileCall no_source(TileOpKind::kSum, "warp", RegionOf(dst, {1}, "float32", "local"), {}, {});
  EXPECT_EQ(FailureText(tile::tile_emit_reduction(e, no_source, sum, 7)),
            "Host ValueError: tile reduction source is not a region");
  // The collective attributes are read before any code is written, so a width of 3 is refused on
  // an otherwise ordinary sum of eight elements into one.
  ParsedTileCall width(TileOpKind::kSum, "warp", RegionOf(dst, {1}, "float32", "local"),
                       {RegionOf(src, {8}, "float32", "local")},
                       {{"storage_scope", std::string("shared")}, {"collective", true}, {"collective_width", int64_t{3}}});
  EXPECT_EQ(FailureText(tile::tile_emit_reduction(e, width, sum, 7)),
            "Unsupported: Invalid normalized warp collective width 3");
  EXPECT_TRUE(e.written_lines().empty());
}

TEST_F(TileWriters, OwnerSlotLoopWithNoSlots) {
  // The first dimension is spread over the 128 threads of a warpgroup and the second lies in each
  // thread's own memory, so a thread owns one row of 64 elements. Source and destination share the
  // layout, so a copy needs no data from another thread.
  Any layout = frontend_test::TileOf({frontend_test::IterOf(128, 1, "tid_in_wg"), frontend_test::IterOf(64, 1, "m")});
  Any src = frontend_test::BufferOf("S", {.dtype = "float32", .shape = {I32(128), I32(64)}, .scope = "local",
                                          .layout = layout});
  Any dst = frontend_test::BufferOf("D", {.dtype = "float32", .shape = {I32(128), I32(64)}, .scope = "local",
                                          .layout = layout});
  Emitter& e = Over({src, dst});
  ParsedTileCall call(TileOpKind::kCopy, "warpgroup", RegionOf(dst, {128, 64}, "float32", "local"),
                      {RegionOf(src, {128, 64}, "float32", "local")}, {});
  e.late = frontend::emit::LateNumbers(0);
  // Kept to show at the end that the writer closes the block it opens; a leftover indent would
  // shift everything written after the loop.
  const unsigned indent = e.indent;
  // A slot count of 0 is accepted: the loop is still written in full, with one load and one store
  // in its body, but its range 0..0 never runs.
  ASSERT_EQ(FailureText(tile::tile_owner_slot_loop(e, 0, std::get<TileRegion>(call.operands[0]), 7, call)), "ok");
  const Lines lines = Written(e);
  ASSERT_GE(lines.size(), 3u);
  // The row a lane owns is its thread number within the warpgroup. With four warps to a warpgroup,
  // lane 3 of warp 5 owns row (5 % 4) * 32 + 3 = 35. The expected text reads the warp count from
  // the emitter so that it follows the kernel's setting.
  EXPECT_EQ(lines[0], "let tile_owner_rows_tile_owner_0 = WarpValue::from_fn(|lane| (((ctx.warp_id_in_cta() % " +
                          std::to_string(e.warps_per_warpgroup) + ") * WARP_SIZE + lane) as i64));");
  EXPECT_EQ(lines[1], "for tile_owner_slot_tile_owner_0 in 0_i64..0_i64 {");
  EXPECT_EQ(lines.back(), "}");
  EXPECT_EQ(Count(lines, "v2::mem::ld::<v2::mem::variant::Ld<"), 1u);
  EXPECT_EQ(Count(lines, "v2::mem::st::<v2::mem::variant::St<"), 1u);
  EXPECT_EQ(e.indent, indent);
}

// A copy between two [128, 64] row tiles of one layout runs owner-driven, 64
// slots a thread, only in an analysis build: the same call fails the path
// when nothing but the build kind differs, and each other condition fails
// it too.
TEST_F(TileWriters, OwnerDrivenExtentNeedsAnAnalysisBuild) {
  Any layout = frontend_test::TileOf({frontend_test::IterOf(128, 1, "tid_in_wg"), frontend_test::IterOf(64, 1, "m")});
  // All four tiles use one layout object, so no row of the table can be turned down for differing
  // layouts.
  auto row_tile = [&](std::string_view name, std::string_view dtype) {
    return frontend_test::BufferOf(name, {.dtype = dtype, .shape = {I32(128), I32(64)}, .scope = "local", .layout = layout});
  };
  Any a = row_tile("A", "float32"), b = row_tile("B", "float32");
  Any c = row_tile("C", "float64"), d = row_tile("D", "float64");
  // One emitter serves all the rows. That works because asking for the extent writes nothing, as
  // the last check confirms, and the build flags are set anew for each row.
  Emitter& e = Over({a, b, c, d});
  struct Case {
    std::string name;
    bool analysis_build;
    std::string scope;
    Any destination, source;
    std::string dtype;
    std::vector<TileAttrRow> attributes;
    bool allow;
    std::string extent;  // the row length, or "none"
  };
  // The first row is the one that takes the path, and each later row changes a single condition
  // from it. A row that still returned 64 would therefore point at the condition that is no longer
  // checked.
  const Case cases[] = {
      {"analysis build", true, "warpgroup", b, a, "float32", {}, true, "64"},
      {"numeric build", false, "warpgroup", b, a, "float32", {}, true, "none"},
      {"warp scope", true, "warp", b, a, "float32", {}, true, "none"},
      {"source snapshot asked for", true, "warpgroup", b, a, "float32", {{"snapshot_source", true}}, true, "none"},
      {"float64 tiles", true, "warpgroup", d, c, "float64", {}, true, "none"},
      {"op without an owner-driven form", true, "warpgroup", b, a, "float32", {}, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two flags describe one build kind and are set as opposites, so no row runs with both or
    // neither.
    e.analysis_capable = c.analysis_build;
    e.numeric = !c.analysis_build;
    ParsedTileCall call(TileOpKind::kCopy, c.scope, RegionOf(c.destination, {128, 64}, c.dtype, "local"),
                        {RegionOf(c.source, {128, 64}, c.dtype, "local")}, c.attributes);
    frontend::analyze::Result<std::optional<int64_t>> extent = tile::tile_owner_driven_extent(e, call, c.allow);
    // There are three outcomes. A failure gives its text, a value gives the row length, and an
    // empty optional means the ordinary path should be used, which is an answer and not an error.
    const std::string outcome =
        !extent.ok() ? FailureText(extent) : extent.value() ? std::to_string(*extent.value()) : "none";
    EXPECT_EQ(outcome, c.extent);
  }
  EXPECT_TRUE(e.written_lines().empty());
}

// A lane-varying minimum of a shared region must be uniform at run time; the
// check's message names the buffer inside a Rust string literal, escaped.
TEST_F(TileWriters, VaryingSharedMinimumIsCheckedUnderAnEscapedName) {
  // The buffer's name is S, a double quote, q and a backslash. In the Rust literal the quote and
  // the backslash each need a backslash in front, and the expected string below escapes those once
  // more for C++.
  Any s = frontend_test::Buffer("S\"q\\", "float32", {I32(8)}, "shared");
  Any i = tvm_test::Var("i", "int64");
  Emitter& e = Over({s});
  // The variable is bound as lane-varying, and this is what calls for the run-time check. The
  // bound text lane_i is what the check receives.
  e.bind(frontend_test::Obj(i), emit_test::Varying("lane_i", "i64"));
  TileRegion region = RegionOf(s, {4}, "float32", "shared");
  region.mins[0] = tvm::ir::PrimExpr::unchecked(i.as<tvm_ffi::ObjectRef>());
  // The array holds a pointer to the local region, so the region has to outlive the call.
  const TileRegion* regions[] = {&region};
  const tvm::ir::Var linear = tvm_test::Var("k", "int64").as<tvm::ir::Var>();
  (void)tile::tile_semantic_element_owner_mask(e, "warp", regions, linear);
  EXPECT_EQ(Count(Written(e), "let _ = require_uniform_i64(&lane_i, ctx.active_mask(), "
                              "\"warp tile region minimum for S\\\"q\\\\\")?;"),
            1u)
      << ::testing::PrintToString(Written(e));
}

TEST_F(TileWriters, GemmAttributeRefusals) {
  Any a = frontend_test::Buffer("A", "float16", {I32(16), I32(16)}, "local");
  Any f = frontend_test::Buffer("F", "float32", {I32(16), I32(8)}, "local");
  Emitter& e = Over({a, f});
  const TileRegion ra = RegionOf(a, {16, 16}, "float16", "local");
  const TileRegion rf = RegionOf(f, {16, 8}, "float32", "local");
  // The sizes agree with the regions: with m = 16, n = 8 and k = 16 the first operand is [16, 16]
  // and the other two are [16, 8]. A refusal in a row that uses this list therefore comes from its
  // operands.
  const std::vector<TileAttrRow> all = {{"m", int64_t{16}}, {"n", int64_t{8}}, {"k", int64_t{16}},
                                        {"mma_k", int64_t{16}}, {"beta", int64_t{1}}};
  struct Case {
    std::string name;
    std::vector<TileOperand> operands;
    std::vector<TileAttrRow> attributes;
    std::string expected;
  };
  // The refusals come in a fixed order. A wrong operand count is reported first, then an attribute
  // that is missing or holds another kind of value, both as the same KeyError. A float32 first
  // operand fails the same way, as an unknown key named after its dtype.
  const Case cases[] = {
      {"two regions", {ra, rf}, all, "Host ValueError: tile gemm operands are not regions"},
      {"no m", {ra, rf, rf}, {{"n", int64_t{8}}}, "Host ValueError: KeyError: \"m\""},
      {"beta of another kind", {ra, rf, rf},
       {{"m", int64_t{16}}, {"n", int64_t{8}}, {"k", int64_t{16}}, {"mma_k", int64_t{16}}, {"beta", std::string("1")}},
       "Host ValueError: KeyError: \"beta\""},
      {"float32 A", {rf, rf, rf}, all, "Host ValueError: KeyError: \"float32\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTileCall call(TileOpKind::kGemm, "warp", rf, c.operands, c.attributes);
    EXPECT_EQ(FailureText(tile::tile_emit_warp_gemm(e, call, 7)), c.expected);
    EXPECT_TRUE(e.written_lines().empty());
  }
}

// The position of the first line that starts "let <prefix>" (the size of
// `lines` when none does) and the name it binds ("" when none does).
std::pair<size_t, std::string> Binding(const Lines& lines, const std::string& prefix) {
  // The first match wins, so a prefix shared by several bindings finds the earliest one.
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind with position 0 tests only the start of the line. The name runs from character 4 to
    // the next space: "let abc = 1;" has that space at 7, so three characters are taken. For a
    // binding with a type, the colon would be part of the result.
    if (lines[i].rfind("let " + prefix, 0) == 0) return {i, lines[i].substr(4, lines[i].find(' ', 4) - 4)};
  }
  return {lines.size(), ""};
}

// The whole-tile copy is one awaited engine call over a view of each side;
// its marker names the destination's logical shape, the element, both
// spaces, the execution scope, whether the engine synchronises snapshots
// (not when exactly one side is in registers) and the fill.
TEST_F(TileWriters, WholeTileCopyCallNamesItsMarkers) {
  // This tile has a leading unit axis and its partner has none. They can still be copied, because
  // shapes are compared without unit axes: both are [64].
  Any shared = frontend_test::Buffer("S", "float32", {I32(1), I32(64)}, "shared");
  Any shared2 = frontend_test::Buffer("T", "float32", {I32(64)}, "shared");
  Any local = frontend_test::Buffer("L", "float32", {I32(64)}, "local");
  Any local2 = frontend_test::Buffer("M", "float32", {I32(64)}, "local");
  Any half = frontend_test::Buffer("H", "bfloat16", {I32(8), I32(8)}, "local");
  Any half2 = frontend_test::Buffer("K", "bfloat16", {I32(8), I32(8)}, "shared");
  Any flags = frontend_test::Buffer("B", "bool", {I32(16)}, "shared");
  Any flags2 = frontend_test::Buffer("C", "bool", {I32(16)}, "local");
  Any global = frontend_test::Buffer("G", "float32", {I32(64)});
  struct Case {
    std::string name;
    std::string scope;
    TileRegion destination, source;
    bool zero_fill;
    std::string marker;  // the type argument of the copy
  };
  const std::string f32_64 = "v2::tile::variant::Shape1<64>, v2::reg::variant::F32, ";
  // Across the rows the spaces are named source first and destination second. Only the row that
  // asks for zero fill gets ZeroFill. A bool tile is copied as U8 elements, unlike the element
  // table's own bool marker.
  const Case cases[] = {
      {"[1, 64] shared to [64] local at warp scope", "warp", RegionOf(local, {64}, "float32", "local"),
       RegionOf(shared, {1, 64}, "float32", "shared"), false,
       f32_64 + "v2::Shared, v2::Local, v2::tile::variant::Warp, v2::tile::variant::NoSnapshotSync, "
                "v2::tile::variant::NoFill"},
      {"local to shared with zero fill", "warp", RegionOf(shared2, {64}, "float32", "shared"),
       RegionOf(local, {64}, "float32", "local"), true,
       f32_64 + "v2::Local, v2::Shared, v2::tile::variant::Warp, v2::tile::variant::NoSnapshotSync, "
                "v2::tile::variant::ZeroFill"},
      {"shared to shared", "cta", RegionOf(shared2, {64}, "float32", "shared"),
       RegionOf(shared, {1, 64}, "float32", "shared"), false,
       f32_64 + "v2::Shared, v2::Shared, v2::tile::variant::Cta, v2::tile::variant::SnapshotSync, "
                "v2::tile::variant::NoFill"},
      {"local to local", "thread", RegionOf(local2, {64}, "float32", "local"), RegionOf(local, {64}, "float32", "local"),
       false,
       f32_64 + "v2::Local, v2::Local, v2::tile::variant::Thread, v2::tile::variant::SnapshotSync, "
                "v2::tile::variant::NoFill"},
      {"global to shared", "warp", RegionOf(shared2, {64}, "float32", "shared"),
       RegionOf(global, {64}, "float32", "global"), false,
       f32_64 + "v2::Global, v2::Shared, v2::tile::variant::Warp, v2::tile::variant::SnapshotSync, "
                "v2::tile::variant::NoFill"},
      {"bfloat16 local to shared at warpgroup scope", "warpgroup", RegionOf(half2, {8, 8}, "bfloat16", "shared"),
       RegionOf(half, {8, 8}, "bfloat16", "local"), false,
       "v2::tile::variant::Shape2<8, 8>, v2::reg::variant::Bf16, v2::Local, v2::Shared, "
       "v2::tile::variant::Warpgroup<4>, v2::tile::variant::NoSnapshotSync, v2::tile::variant::NoFill"},
      {"bool shared to local", "warp", RegionOf(flags2, {16}, "bool", "local"), RegionOf(flags, {16}, "bool", "shared"),
       false,
       "v2::tile::variant::Shape1<16>, v2::reg::variant::U8, v2::Shared, v2::Local, v2::tile::variant::Warp, "
       "v2::tile::variant::NoSnapshotSync, v2::tile::variant::NoFill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The global buffer is a kernel parameter, while the shared and local ones are allocated in
    // the body.
    Emitter& e = Over({shared, shared2, local, local2, half, half2, flags, flags2}, {global});
    // The marker keeps four warps to a warpgroup whatever the kernel has.
    e.warps_per_warpgroup = 2;
    // Opens an entry on the split stack so that the copy has somewhere to record its suspension.
    // Without it the read of split_stack.back() below would not be about this copy.
    e.push_split_effects(false);
    // The number of bound names is taken before the copy and compared after it, so a temporary
    // binding that outlives the copy is noticed.
    const size_t bindings = e.scope_snapshot().bound();
    ParsedTileCall call(TileOpKind::kCopy, c.scope, c.destination, {c.source}, {});
    ASSERT_EQ(FailureText(tile::tile_emit_whole_tile_copy(e, call, c.source, c.zero_fill, 7)), "ok");
    const Lines lines = Written(e);
    // The view names carry late numbers, so they are looked up by prefix and then placed in the
    // expected call.
    const auto [source_at, source_view] = Binding(lines, "async_copy_source_view_");
    const auto [destination_at, destination_view] = Binding(lines, "async_copy_destination_view_");
    ASSERT_FALSE(source_view.empty() || destination_view.empty()) << ::testing::PrintToString(lines);
    EXPECT_LT(source_at, destination_at);
    EXPECT_EQ(lines.back(), "v2::tile::copy::<v2::tile::variant::Copy<" + c.marker +
                                ">>(warp, v2_context(ctx), v2::SiteId::new(7_u64), &" + source_view + ", &" +
                                destination_view + ").await?;");
    EXPECT_EQ(Count(lines, "v2::tile::copy::<"), 1u);
    // Both views are of the own CTA.
    EXPECT_EQ(Count(lines, "Some("), 0u);
    // The written line awaits the engine, and the emitter has to record exactly one suspension for
    // it. A missing count would hide from the surrounding code that execution can pause here.
    EXPECT_EQ(e.split_stack.back().suspensions, 1u);
    EXPECT_EQ(e.scope_snapshot().bound(), bindings);
  }
}

// Literal minima write nothing; any other minimum is fixed in a variable
// ahead of the views, the source's first, and is bound only while the copy
// is written.
TEST_F(TileWriters, WholeTileCopySnapshotsVariableMinima) {
  Any s = frontend_test::Buffer("S", "float32", {I32(4), I32(64)}, "shared");
  Any l = frontend_test::Buffer("L", "float32", {I32(32)}, "local");
  Any row = tvm_test::Var("row", "int32");
  Any column = tvm_test::Var("column", "int32");
  Emitter& e = Over({s, l});
  e.bind(frontend_test::Obj(row), emit_test::Uniform("row_v", "i32"));
  e.bind(frontend_test::Obj(column), emit_test::Uniform("column_v", "i32"));
  // Taken after row and column are bound, so the comparison at the end sees only what the copy
  // itself adds and must remove.
  const size_t bindings = e.scope_snapshot().bound();
  // The source is a [1, 32] window of the [4, 64] buffer that starts at (row, column). Without its
  // unit axis it matches the [32] destination.
  TileRegion source = RegionOf(s, {1, 32}, "float32", "shared");
  source.mins[0] = tvm::ir::PrimExpr::unchecked(row.as<tvm_ffi::ObjectRef>());
  source.mins[1] = tvm::ir::PrimExpr::unchecked(column.as<tvm_ffi::ObjectRef>());
  ParsedTileCall call(TileOpKind::kCopy, "warp", RegionOf(l, {32}, "float32", "local"), {source}, {});
  e.late = frontend::emit::LateNumbers(0);
  ASSERT_EQ(FailureText(tile::tile_emit_whole_tile_copy(e, call, source, false, 7)), "ok");
  const Lines lines = Written(e);
  ASSERT_GE(lines.size(), 3u);
  // The first number in the name is the axis and the second is the late counter. The two agree
  // here only because the counter starts at 0 and both axes need a snapshot, including the unit
  // one.
  EXPECT_EQ(lines[0], "let tile_copy_source_min_0_0 = (row_v).clone();");
  EXPECT_EQ(lines[1], "let tile_copy_source_min_1_1 = (column_v).clone();");
  // The destination's minimum is the literal 0, which cannot change, so no snapshot is made for
  // it.
  EXPECT_EQ(Count(lines, "tile_copy_destination_min_"), 0u);
  EXPECT_GE(Count(lines, "tile_copy_source_min_1_1"), 2u) << "the source view reads the snapshot";
  // The original value is read once, by its snapshot. A second mention would mean that the view
  // reads the variable itself and could see a later value.
  EXPECT_EQ(Count(lines, "row_v"), 1u);
  EXPECT_EQ(e.scope_snapshot().bound(), bindings);
  EXPECT_EQ(lines.back().rfind("v2::tile::copy::<v2::tile::variant::Copy<v2::tile::variant::Shape1<32>, ", 0), 0u);
}

TEST_F(TileWriters, WholeTileCopyRefusals) {
  Any s = frontend_test::Buffer("S", "float32", {I32(64)}, "shared");
  Any l = frontend_test::Buffer("L", "float32", {I32(64)}, "local");
  Any h = frontend_test::Buffer("H", "float16", {I32(64)}, "local");
  Any e5 = frontend_test::Buffer("E", "float8_e5m2", {I32(64)}, "shared");
  Any e5l = frontend_test::Buffer("F", "float8_e5m2", {I32(64)}, "local");
  Any six = frontend_test::Buffer("X", "float32", {I32(2), I32(2), I32(2), I32(2), I32(2), I32(2)}, "shared");
  Any six2 = frontend_test::Buffer("Y", "float32", {I32(2), I32(2), I32(2), I32(2), I32(2), I32(2)}, "local");
  // The unchecked conversion lets a floating-point literal stand as a minimum. The two bad minima
  // have different dtypes, so the message shows which side was examined.
  TileRegion float_min = RegionOf(s, {64}, "float32", "shared");
  float_min.mins[0] = tvm::ir::PrimExpr::unchecked(tvm_test::FloatImm("float32", 0.0).as<tvm_ffi::ObjectRef>());
  TileRegion float_destination_min = RegionOf(l, {64}, "float32", "local");
  float_destination_min.mins[0] =
      tvm::ir::PrimExpr::unchecked(tvm_test::FloatImm("float16", 0.0).as<tvm_ffi::ObjectRef>());
  struct Case {
    std::string name;
    std::string scope;
    TileRegion destination, source;
    std::string expected;
    bool writes;  // whether lines stay written before the refusal
  };
  // Most refusals come before anything is written. The unknown scope is the exception: it is
  // noticed late, after some lines are out. The tmem rows use ordinary shared buffers whose
  // regions merely say tmem, which shows that the space comes from the region and not from the
  // buffer.
  const Case cases[] = {
      {"float32 to float16", "warp", RegionOf(h, {64}, "float16", "local"), RegionOf(s, {64}, "float32", "shared"),
       "Unsupported: Tx.copy requires equal source/destination dtypes; use Tx.cast for conversion", false},
      {"float32 source minimum", "warp", RegionOf(l, {64}, "float32", "local"), float_min,
       "Unsupported: Tx.copy source minimum 0 must be integer, got \"float32\"", false},
      {"float16 destination minimum", "warp", float_destination_min, RegionOf(s, {64}, "float32", "shared"),
       "Unsupported: Tx.copy destination minimum 0 must be integer, got \"float16\"", false},
      {"logical shapes differ", "warp", RegionOf(l, {32}, "float32", "local"), RegionOf(s, {64}, "float32", "shared"),
       "Unsupported: synchronous tile copy requires equal source/destination logical shapes", false},
      {"rank 6", "warp", RegionOf(six2, {2, 2, 2, 2, 2, 2}, "float32", "local"),
       RegionOf(six, {2, 2, 2, 2, 2, 2}, "float32", "shared"),
       "Unsupported: typed tile ABI supports rank 1..5, got rank 6", false},
      {"element without a marker", "warp", RegionOf(e5l, {64}, "float8_e5m2", "local"),
       RegionOf(e5, {64}, "float8_e5m2", "shared"),
       "Unsupported: typed copy has no v2 physical element marker for \"float8_e5m2\"", false},
      {"source in tensor memory", "warp", RegionOf(l, {64}, "float32", "local"), RegionOf(s, {64}, "float32", "tmem"),
       "Host ValueError: no v2 space for memory scope tmem", false},
      {"destination in tensor memory", "warp", RegionOf(s, {64}, "float32", "tmem"),
       RegionOf(l, {64}, "float32", "local"), "Host ValueError: no v2 space for memory scope tmem", false},
      {"scope without a marker", "cluster", RegionOf(l, {64}, "float32", "local"),
       RegionOf(s, {64}, "float32", "shared"), "Unsupported: Tx.copy has no v2 scope specialization for \"cluster\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Over({s, l, h, e5, e5l, six, six2});
    // Even the refusal that leaves lines behind must put the bindings back, so the count is
    // compared in every row.
    const size_t bindings = e.scope_snapshot().bound();
    ParsedTileCall call(TileOpKind::kCopy, c.scope, c.destination, {c.source}, {});
    EXPECT_EQ(FailureText(tile::tile_emit_whole_tile_copy(e, call, c.source, false, 7)), c.expected);
    EXPECT_EQ(!e.written_lines().empty(), c.writes) << ::testing::PrintToString(Written(e));
    // Whatever was written before a refusal, the copy call itself must not be among it.
    EXPECT_EQ(Count(Written(e), "v2::tile::copy::<"), 0u);
    EXPECT_EQ(e.scope_snapshot().bound(), bindings);
  }
}

// A no-op is a valid statement but no tile call. The entry reports this as a failure that the
// caller can handle and does not treat the node as one.
TEST_F(TileWriters, EntryRefusesWhatIsNoResolvedTileCall) {
  Emitter& e = Plain();
  EXPECT_EQ(FailureText(fe::emit_tile_call(e, frontend_test::Nop().as<tvm::vura::Stmt>(), 3)),
            "Host ValueError: emit_tile_call expects a TilePrimitiveCall");
}

}  // namespace tile_emit_test
