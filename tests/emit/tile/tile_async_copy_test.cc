// The asynchronous copy writer's region services and views over hand-built
// regions: the shape and element markers, the issuing lane's snapshots of
// minima and gather coordinates, the gather4 row choice, the bounds
// predicate with its proven axes dropped, and both forms of a mapped view
// with the refusals they share.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "host_values.h"

namespace tile_async_copy_test {

namespace fe = frontend::emit;
using emit_test::Emitter;
using emit_test::EmitterTest;
using fe::AsyncCopyEmitter;
using frontend::analyze::tile_forms::TileRegion;
using frontend_test::FailureText;
using frontend_test::I32;
using tvm_ffi::Any;
using Lines = std::vector<std::string>;

// Returns what the emitter wrote after a recorded line count. The first four characters are cut
// from each line, so a test can match a statement from its beginning; a line shorter than four
// characters would make substr throw.
Lines WrittenSince(const Emitter& e, size_t from) {
  Lines out;
  for (size_t i = from; i < e.written_lines().size(); ++i) out.emplace_back(e.written_lines()[i].substr(4));
  return out;
}

// Counts lines that contain the text, not occurrences: a line holding it twice still adds one. The
// expected counts in the view tests are therefore numbers of lines.
size_t CountOf(const Lines& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// Serves both as the message of a failed assertion and as one string to search when the line does
// not matter.
std::string Joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The cast is unchecked, so the caller has to pass a value that really holds a primitive
// expression.
tvm::ir::PrimExpr P(const Any& value) { return tvm::ir::PrimExpr::unchecked(value.as<tvm_ffi::ObjectRef>()); }

// Element type and scope are taken from the arguments and not read from the buffer, so a test has
// to keep them in step with the buffer it passes. The number of minima has to match the extents in
// the same way.
TileRegion RegionOf(const Any& buffer, std::vector<Any> mins, std::vector<int64_t> extents, std::string dtype,
                    std::string scope) {
  std::vector<tvm::ir::PrimExpr> prims;
  for (const Any& min : mins) prims.push_back(P(min));
  return TileRegion{buffer.as<tvm::vura::BufferVar>(), std::move(prims), std::move(extents), std::move(dtype),
                    std::move(scope)};
}

// A printing failure comes back as text, so it turns up in the failed comparison instead of
// stopping the helper.
std::string Printed(const tvm::ir::PrimExpr& expr) {
  auto text = frontend::analyze::repr_text(expr);
  return text.ok() ? text.value() : FailureText(text);
}

TEST(AsyncCopyMarkers, ShapeAndElementMarkers) {
  struct ShapeCase {
    std::vector<int64_t> shape;
    std::string expected;
  };
  // Ranks 0 and 6 sit just outside the accepted range of 1 to 5 and pin both of its ends.
  const ShapeCase shapes[] = {
      {{64, 32}, "v2::tile::variant::Shape2<64, 32>"},
      {{128}, "v2::tile::variant::Shape1<128>"},
      {{2, 3, 4, 5, 6}, "v2::tile::variant::Shape5<2, 3, 4, 5, 6>"},
      {{2, 3, 4, 5, 6, 7}, "Unsupported: typed tile ABI supports rank 1..5, got rank 6"},
      {{}, "Unsupported: typed tile ABI supports rank 1..5, got rank 0"},
  };
  for (const ShapeCase& c : shapes) {
    auto marker = AsyncCopyEmitter::shape_variant(c.shape);
    // Success and refusal are folded into one string, so a single table can list markers and error
    // texts side by side.
    EXPECT_EQ(marker.ok() ? marker.value() : FailureText(marker), c.expected);
  }
  struct ElementCase {
    std::string dtype;
    std::optional<std::string_view> reduction;
    std::string expected;
  };
  // A bitwise reduction turns a 32 or 64 bit type into the untyped B32 or B64, even for floats:
  // float32 with xor gives B32, while float32 with add stays F32. Narrower types keep their own
  // marker, as int16 with or and float8_e8m0fnu with xor show.
  const ElementCase elements[] = {
      {"bfloat16", std::nullopt, "v2::reg::variant::Bf16"},
      {"float32", "xor", "v2::reg::variant::B32"},
      {"uint32", "and", "v2::reg::variant::B32"},
      {"float64", "or", "v2::reg::variant::B64"},
      {"int64", "xor", "v2::reg::variant::B64"},
      {"float32", "add", "v2::reg::variant::F32"},
      {"int16", "or", "v2::reg::variant::I16"},
      {"bool", std::nullopt, "v2::reg::variant::U8"},
      {"float8_e4m3fn", std::nullopt, "v2::reg::variant::U8"},
      {"float8_e8m0fnu", "xor", "v2::reg::variant::U8"},
      {"float16x2", std::nullopt, "Unsupported: typed copy has no v2 physical element marker for \"float16x2\""},
      {"float8_e5m2", "add", "Unsupported: typed copy has no v2 physical element marker for \"float8_e5m2\""},
  };
  for (const ElementCase& c : elements) {
    SCOPED_TRACE(c.dtype);
    auto marker = AsyncCopyEmitter::element_variant(c.dtype, c.reduction);
    EXPECT_EQ(marker.ok() ? marker.value() : FailureText(marker), c.expected);
  }
}

class AsyncCopyRegions : public EmitterTest {
 protected:
  // A kernel over global "G" (float32[64, 128]) that allocates shared "S"
  // (float32[64, 32]) and reads "I" (int32[8]) in global memory.
  Emitter& Over() {
    g_ = frontend_test::Buffer("G", "float32", {I32(64), I32(128)});
    s_ = frontend_test::Buffer("S", "float32", {I32(64), I32(32)}, "shared");
    i_ = frontend_test::Buffer("I", "int32", {I32(8)});
    return Make(Plan(frontend_test::Func({g_, i_}, frontend_test::Seq({frontend_test::Alloc(s_), frontend_test::Nop()}))));
  }
  // Kept as members because the regions of a test must refer to the same buffer objects that the
  // plan was made from.
  Any g_, s_, i_;
};

TEST_F(AsyncCopyRegions, SnapshotsOfMinimaAndGatherCoordinates) {
  Emitter& e = Over();
  Any row = tvm_test::Var("row", "int32");
  // The row is bound as differing between lanes, which is what makes the snapshot below necessary:
  // a copy issued by one lane has to use that lane's value.
  e.bind(frontend_test::Obj(row), emit_test::Varying("row_v", "i32"));
  AsyncCopyEmitter copy{{}, e, 9};

  // Literal minima stay; nothing is written.
  const TileRegion constant = RegionOf(g_, {I32(0), I32(32)}, {64, 32}, "float32", "global");
  // The line count is taken before the call, so WrittenSince sees only what that call added.
  size_t from = e.written_lines().size();
  auto same = copy.snapshot_region_mins(constant, "issuer_1", "source");
  ASSERT_TRUE(same.ok()) << FailureText(same);
  EXPECT_TRUE(WrittenSince(e, from).empty());
  // Tests for the same node, not an equal one: a literal minimum is handed back without being
  // rebuilt.
  EXPECT_TRUE(same.value().mins[0].same_as(constant.mins[0]) && same.value().mins[1].same_as(constant.mins[1]));

  // A lane-varying minimum is fixed as the issuer sees it; the literal stays.
  e.late = frontend::emit::LateNumbers(40);
  const TileRegion varying = RegionOf(g_, {row, I32(0)}, {64, 32}, "float32", "global");
  from = e.written_lines().size();
  auto fixed = copy.snapshot_region_mins(varying, "issuer_1", "source");
  ASSERT_TRUE(fixed.ok()) << FailureText(fixed);
  const Lines lines = WrittenSince(e, from);
  ASSERT_FALSE(lines.empty());
  // The name ends in a number that is not spelled out, so only its beginning is compared; rfind
  // with position 0 is a starts-with test. The 0 in min_0 is the axis, and source is the role
  // passed in.
  EXPECT_EQ(lines.back().rfind("let async_copy_issue_source_min_0_", 0), 0u) << Joined(lines);
  EXPECT_NE(lines.back().find(": i32 = ("), std::string::npos) << Joined(lines);
  EXPECT_NE(lines.back().find("issuer_1"), std::string::npos) << "evaluated at the issuer: " << Joined(lines);
  EXPECT_EQ(Printed(fixed.value().mins[0]).rfind("async_copy_issue_source_min_0_", 0), 0u);
  EXPECT_TRUE(fixed.value().mins[1].same_as(varying.mins[1]));
  // The returned minimum is a new variable that the emitter must already know, or later lowering
  // of the region could not resolve it.
  auto bound = e.lookup_variable(fixed.value().mins[0]);
  // Fatal because the next line dereferences the result.
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->varying) << "a snapshot is lane-uniform";

  // Gather coordinates are fixed even when constant, one line each.
  copy.gather = {P(I32(3)), P(row)};
  from = e.written_lines().size();
  ASSERT_TRUE(copy.snapshot_gather_coordinates("issuer_1").ok());
  const Lines gathered = WrittenSince(e, from);
  EXPECT_EQ(CountOf(gathered, "let async_copy_gather4_0_"), 1u) << Joined(gathered);
  EXPECT_EQ(CountOf(gathered, "let async_copy_gather4_1_"), 1u) << Joined(gathered);
  // The call replaces the coordinates inside copy.gather, so later code that reads the member sees
  // the snapshot variables.
  ASSERT_EQ(copy.gather.size(), 2u);
  EXPECT_EQ(Printed(copy.gather[0]).rfind("async_copy_gather4_0_", 0), 0u);

  // Non-integer minima and coordinates are refused.
  Any f = tvm_test::FloatImm("float32", 1.0);
  // The integer at position 0 passes and the float at position 1 is refused, which proves that the
  // message reports the axis. The word source in it comes from the role argument.
  EXPECT_EQ(FailureText(copy.snapshot_region_mins(RegionOf(g_, {I32(0), f}, {64, 32}, "float32", "global"),
                                                  "issuer_1", "source")),
            "Unsupported: copy_async source minimum 1 must be integer, got \"float32\"");
  copy.gather = {P(I32(0)), P(f)};
  EXPECT_EQ(FailureText(copy.snapshot_gather_coordinates("issuer_1")),
            "Unsupported: copy_async gather4 coordinate 1 must be integer, got \"float32\"");
}

TEST_F(AsyncCopyRegions, GatherRowChoiceAndPlainIndices) {
  // Called only to create the buffers. The function under test is static and needs no emitter.
  Over();
  Any linear = tvm_test::Var("L", "int64");
  const tvm::ir::Var l = linear.as<tvm::ir::Var>();
  // Four rows, to go with the four gather coordinates: each coordinate takes the place of the row
  // index for one row of the region.
  const TileRegion region = RegionOf(g_, {I32(0), I32(16)}, {4, 32}, "float32", "global");
  std::vector<tvm::ir::PrimExpr> gather;
  for (const char* name : {"g0", "g1", "g2", "g3"}) gather.push_back(P(tvm_test::Var(name, "int32")));
  const std::vector<int64_t> shape{4, 32};
  auto chosen = AsyncCopyEmitter::region_indices(region, l, shape, gather);
  ASSERT_TRUE(chosen.ok()) << FailureText(chosen);
  ASSERT_EQ(chosen.value().size(), 2u);
  const std::string row = Printed(chosen.value()[0]);
  // row == 0 ? g0 : (row == 1 ? g1 : (row == 2 ? g2 : g3)), in the minimum's dtype.
  for (const char* part : {"g0", "g1", "g2", "g3"}) EXPECT_NE(row.find(part), std::string::npos) << row;
  // Compares the places where the names first occur, which fixes the order of the alternatives
  // without pinning the printed form of the select.
  EXPECT_LT(row.find("g0"), row.find("g1"));
  EXPECT_LT(row.find("g2"), row.find("g3"));
  // The linear index is int64, yet both indices come out in the int32 of the minima.
  EXPECT_EQ(frontend::analyze::prim_dtype_text(chosen.value()[0]), "int32");
  EXPECT_EQ(frontend::analyze::prim_dtype_text(chosen.value()[1]), "int32");

  // Without gather coordinates: one index per minimum over the region's own extents.
  const TileRegion padded = RegionOf(g_, {I32(1), I32(2), I32(3)}, {1, 4, 8}, "float32", "global");
  auto plain = AsyncCopyEmitter::region_indices(padded, l, std::vector<int64_t>{4, 8}, {});
  ASSERT_TRUE(plain.ok()) << FailureText(plain);
  EXPECT_EQ(plain.value().size(), 3u);

  // The row choice needs rank-2 shapes and regions.
  EXPECT_EQ(FailureText(AsyncCopyEmitter::region_indices(padded, l, std::vector<int64_t>{4, 8}, gather)),
            "Unsupported: copy_async gather4 requires rank-2 logical regions");
  EXPECT_EQ(FailureText(AsyncCopyEmitter::region_indices(region, l, std::vector<int64_t>{128}, gather)),
            "Unsupported: copy_async gather4 requires rank-2 logical regions");
}

TEST_F(AsyncCopyRegions, BoundsTestOnlyAxesNotProvenInside) {
  Emitter& e = Over();
  Any row = tvm_test::Var("row", "int32");
  // Bound to a value with no known range, so nothing can be proven about an axis that starts at
  // row.
  e.bind(frontend_test::Obj(row), emit_test::Uniform("row_u", "i32"));
  Any linear = tvm_test::Var("L", "int64");
  e.bind(frontend_test::Obj(linear), emit_test::Uniform("L", "i64"));
  const tvm::ir::Var l = linear.as<tvm::ir::Var>();
  // The present texts must occur and the absent ones must not. The absent list is what shows that
  // a proven axis was really dropped.
  struct Case {
    std::string name;
    TileRegion region;
    bool every_axis;
    std::vector<std::string> present, absent;
  };
  // G is 64 by 128. In the first case the rows run to 63 and the columns to 96 + 31 = 127, so no
  // test is left and the predicate is plain true. In the second the column start is unknown, so it
  // is tested against 0 and 128 while the row test disappears. The third region also lies inside,
  // but every_axis keeps both tests.
  const Case cases[] = {
      {"inside on every axis", RegionOf(g_, {I32(0), I32(96)}, {64, 32}, "float32", "global"), false, {"true"},
       {"row_u", "128_i32"}},
      {"second axis can leave", RegionOf(g_, {I32(0), row}, {64, 32}, "float32", "global"), false,
       {"row_u", "< ((128_i32))", ">= ((0_i32))"}, {"64_i32"}},
      {"every axis when gathering", RegionOf(g_, {I32(0), I32(0)}, {64, 32}, "float32", "global"), true,
       {"64_i32", "128_i32"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto indices = AsyncCopyEmitter::region_indices(c.region, l, c.region.extents, {});
    ASSERT_TRUE(indices.ok()) << FailureText(indices);
    const size_t from = e.written_lines().size();
    auto inside = AsyncCopyEmitter::bounds_at_lane(e, 9, c.region, indices.value(), "lane_x", std::nullopt, c.every_axis);
    ASSERT_TRUE(inside.ok()) << FailureText(inside);
    // The predicate's text and the lines lowering it.
    const std::string written = Joined(WrittenSince(e, from)) + inside.value();
    for (const std::string& text : c.present) EXPECT_NE(written.find(text), std::string::npos) << written;
    for (const std::string& text : c.absent) EXPECT_EQ(written.find(text), std::string::npos) << written;
  }
}

// Adds nothing to the fixture; it only gives the view tests a suite name of their own.
class AsyncCopyViews : public AsyncCopyRegions {};

TEST_F(AsyncCopyViews, LazyViewWhenNoMemoryIsRead) {
  Emitter& e = Over();
  AsyncCopyEmitter copy{{}, e, 9};
  // Constant minima mean that no index has to load from memory, which is the condition for the
  // closure form.
  const TileRegion region = RegionOf(s_, {I32(0), I32(0)}, {64, 32}, "float32", "shared");
  const size_t from = e.written_lines().size();
  e.late = frontend::emit::LateNumbers(100);
  auto view = copy.mapped_view(region, "source", std::vector<int64_t>{64, 32}, "None", {});
  ASSERT_TRUE(view.ok()) << FailureText(view);
  const Lines lines = WrittenSince(e, from);
  const std::string text = Joined(lines);
  // The call returns the name of a variable, not an expression. The check of the last line below
  // confirms that the same name is bound there.
  EXPECT_EQ(view.value().rfind("async_copy_source_view_", 0), 0u);
  EXPECT_EQ(CountOf(lines, "let async_copy_source_mapping_"), 1u) << text;
  EXPECT_EQ(CountOf(lines, "#[inline(never)] move |logical: v2::LogicalCoord<'_>, map_lane: v2::LaneId| -> "
                           "Result<v2::ElementRef<v2::Shared>, EngineError> {"),
            1u)
      << text;
  EXPECT_EQ(CountOf(lines, "= TalVexFnMap::<v2::Shared>::all_lanes(async_copy_source_mapping_"), 1u) << text;
  // The written closure checks the rank of the coordinate it is given against the rank 2 of the
  // shape.
  EXPECT_EQ(CountOf(lines, "if dimensions.len() != 2 {"), 1u) << text;
  // The factor is the row width of the 64 by 32 shape. One multiplication is enough for two axes:
  // coordinate (2, 5) flattens to 2 * 32 + 5 = 69.
  EXPECT_EQ(CountOf(lines, ".checked_mul(32_i64)"), 1u) << text;
  // The message spells typed-copy with a hyphen, whereas the table form writes typed copy, so the
  // two texts must not be merged without changing both tests.
  EXPECT_EQ(CountOf(lines, "_i128).ok_or_else(|| EngineError::message(\"typed-copy byte offset overflow\"))?;"), 1u)
      << text;
  EXPECT_EQ(CountOf(lines, "v2::ElementRef::<v2::Shared>::in_bounds(async_copy_lazy_byte_offset_"), 1u) << text;
  EXPECT_EQ(CountOf(lines, "vec!["), 0u) << "no table: " << text;
  EXPECT_EQ(lines.back().rfind("let " + view.value() + " = v2::MappedView::new(v2_named_buffer::<v2::Shared>((", 0), 0u)
      << text;
  EXPECT_NE(lines.back().find("), \"S\"), async_copy_source_mapper_"), std::string::npos) << lines.back();
  // The closing unit value stands where the table form passes its shape and table.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 6), ", ());") << lines.back();
}

TEST_F(AsyncCopyViews, TableViewWhenAnIndexReadsMemory) {
  Emitter& e = Over();
  AsyncCopyEmitter copy{{}, e, 9};
  // The row minimum is read from "I": the lazy closure is refused, the
  // table is filled by every lane at the point of the copy.
  const TileRegion region = RegionOf(g_, {frontend_test::Load(i_, {I32(2)}), I32(0)}, {4, 8}, "float32", "global");
  const size_t from = e.written_lines().size();
  // The rank text is pasted into the written code as it stands, so it has to be a complete Option
  // expression; the other tests pass None.
  auto view = copy.mapped_view(region, "destination", std::vector<int64_t>{4, 8}, "Some(rank_3)", {});
  ASSERT_TRUE(view.ok()) << FailureText(view);
  const Lines lines = WrittenSince(e, from);
  const std::string text = Joined(lines);
  // Neither the mapping closure nor its name may appear, which shows that the two forms are not
  // mixed.
  EXPECT_EQ(CountOf(lines, "_mapping_"), 0u) << text;
  EXPECT_EQ(CountOf(lines, "let mut async_copy_destination_map_"), 1u) << text;
  // The region has 4 * 8 = 32 elements and each has one slot per lane, hence 32 * 32 = 1024 slots.
  // They start out without a rank and the loops below overwrite them.
  EXPECT_EQ(CountOf(lines, " = vec![v2::ElementRef::<v2::Global>::unowned(None); 32_usize * 32_usize];"), 1u) << text;
  EXPECT_EQ(CountOf(lines, "for async_copy_element_async_copy_element_"), 1u) << text;
  // The element counter becomes a logical index through a checked conversion, so a negative value
  // ends in an error and not in a wrapped index.
  EXPECT_EQ(CountOf(lines, ").map_err(|_| EngineError::message(\"negative typed-copy logical index\"))?;"), 1u)
      << text;
  EXPECT_EQ(CountOf(lines, "for async_copy_destination_map_lane_"), 1u) << text;
  EXPECT_EQ(CountOf(lines, "EngineError::message(\"typed copy byte offset overflow\")"), 1u) << text;
  // Slots are ordered by element and then by lane: element 5 in lane 3 uses slot 5 * 32 + 3 = 163.
  // Code that reads the table relies on this order.
  EXPECT_EQ(CountOf(lines, " * 32_usize + async_copy_destination_map_lane_"), 1u) << text;
  // Every element reference of the destination carries the remote rank.
  EXPECT_EQ(CountOf(lines, "::unowned(Some(rank_3))"), 1u) << text;
  // One line defines the offset and one uses it.
  EXPECT_EQ(CountOf(lines, "_byte_offset_"), 2u) << text;
  // The leading comma picks out the reference that takes another argument before the rank, so
  // neither the unowned nor the out_of_bounds line is counted here.
  EXPECT_EQ(CountOf(lines, ", Some(rank_3))"), 1u) << text;
  EXPECT_EQ(CountOf(lines, "::out_of_bounds(Some(rank_3))"), 1u) << text;
  EXPECT_EQ(lines.back().rfind("let " + view.value() + " = v2::MappedView::new(v2_named_buffer::<v2::Global>((", 0), 0u)
      << text;
  // The view carries the shape {4, 8} along with the table.
  EXPECT_NE(lines.back().find(").clone(), \"G\"), TalVexGlobalMap, (vec![4_usize, 8_usize], async_copy_destination_map_"),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "));") << lines.back();
}

TEST_F(AsyncCopyViews, RefusalsAreTheSameForBothForms) {
  Emitter& e = Over();
  // T is neither a parameter nor allocated in the plan, yet the refusal names its scope and not an
  // unknown buffer.
  Any t = frontend_test::Buffer("T", "float32", {I32(128), I32(32)}, "tmem");
  // As a row minimum this load forces the table form, so the count check is exercised on that path
  // too.
  Any read = frontend_test::Load(i_, {I32(0)});
  struct Case {
    std::string name;
    TileRegion region;
    std::vector<int64_t> shape;
    std::string expected;
  };
  // The counts are 4 * 8 = 32 against 64 for the closure and 2048 against 1024 for the table. In
  // the last case both shapes are equal, but 2^40 * 2^30 = 2^70 does not fit in 64 bits, so the
  // overflow is reported although the shapes match.
  const Case cases[] = {
      {"tensor memory", RegionOf(t, {I32(0), I32(0)}, {128, 32}, "float32", "tmem"), {128, 32},
       "Unsupported: typed copy cannot map \"tmem\" through the v2 tile ABI"},
      {"lazy form, counts differ", RegionOf(s_, {I32(0), I32(0)}, {4, 8}, "float32", "shared"), {64},
       "Unsupported: typed copy source map shape changes element count: [4, 8] != [64]"},
      {"table form, counts differ", RegionOf(g_, {read, I32(0)}, {64, 32}, "float32", "global"), {64, 16},
       "Unsupported: typed copy source map shape changes element count: [64, 32] != [64, 16]"},
      {"element count overflows", RegionOf(g_, {I32(0), I32(0)}, {int64_t{1} << 40, int64_t{1} << 30}, "float32",
                                           "global"),
       {int64_t{1} << 40, int64_t{1} << 30},
       "Unsupported: typed copy source map element count overflows: [1099511627776, 1073741824] and "
       "[1099511627776, 1073741824]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy emitter for each case keeps its members from carrying over; the underlying
    // emitter e is shared.
    AsyncCopyEmitter copy{{}, e, 9};
    EXPECT_EQ(FailureText(copy.mapped_view(c.region, "source", c.shape, "None", {})), c.expected);
  }
}

}  // namespace tile_async_copy_test
