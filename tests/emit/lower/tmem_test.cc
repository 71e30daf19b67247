// Tensor-memory buffers: lane and column of an access through the view's
// layout, the access marker, and the exact engine lines of loads and
// stores, float8 formats converted at the access.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/lower/tmem.h"
#include "frontend/emit/core/tmem_naming.h"
#include "frontend/emit/core/buffer_access.h"
#include "host_values.h"

namespace emit_test {
namespace tmem_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::BufferOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;
using Lines = std::vector<std::string>;

// Turns test values into the index list the coordinate functions take, keeping their order.
std::vector<tvm::ir::Expr> Exprs(const std::vector<Any>& values) {
  std::vector<tvm::ir::Expr> out;
  for (const Any& v : values) out.push_back(v.as<tvm::ir::Expr>());
  return out;
}
tvm::vura::BufferVar Var(const Any& buffer) { return buffer.as<tvm::vura::BufferVar>(); }
// A node that cannot be printed gives the failure text, so a comparison then shows the reason
// instead of stopping the test.
std::string Repr(const tvm_ffi::ObjectRef& node) {
  auto text = frontend::analyze::repr_text(node);
  return text.ok() ? text.value() : FailureText(text);
}

// `lines` with "SITE" standing for the site of `number`.
Lines WithSite(Lines lines, uint64_t number) {
  const std::string site = "v2::SiteId::new(" + std::to_string(number) + "_u64)";
  for (std::string& line : lines) {
    // Replaces until no placeholder is left. This ends because the inserted text spells SiteId in
    // mixed case and so never contains SITE again. Lines without a placeholder, such as the float8
    // conversions, stay as they are.
    for (size_t at = line.find("SITE"); at != std::string::npos; at = line.find("SITE")) line.replace(at, 4, site);
  }
  return lines;
}

// A [128, 4] view of lanes by columns.
Any TmemView(std::string_view name, std::string_view dtype, Any allocated_addr) {
  // Both axes have stride 1, so an index pair is the lane and the column directly: [3, 2] is lane
  // 3, column 2. The address may be a constant or an expression, which decides the access marker.
  return BufferOf(name, {.dtype = dtype, .shape = {I32(128), I32(4)}, .scope = "tmem",
                         .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(4, 1, "TCol")}),
                         .allocated_addr = {allocated_addr}});
}

// Fixture for kernels that declare tensor-memory views. Over builds the body, plans it and makes
// an emitter on that plan; tests then either call the lowering functions directly or emit the
// whole kernel.
class Tmem : public EmitterTest {
 protected:
  // A kernel declaring `views` over one backing, then `more`.
  Emitter& Over(const std::vector<Any>& views, std::vector<Any> params = {}, std::vector<Any> more = {}) {
    std::vector<Any> body;
    // The views share one base variable, so what tells them apart in the memory plan is their
    // allocated addresses and layouts.
    Any base = tvm_test::Var("tmem_base", "handle");
    for (const Any& v : views) body.push_back(frontend_test::Decl(v, base));
    // These statements come after the declarations, so they may use the views. Tests pass shared
    // allocations, bindings, stores and loops here.
    for (const Any& s : more) body.push_back(s);
    body.push_back(frontend_test::Nop());
    plan_ = &Plan(frontend_test::Func(std::move(params), frontend_test::Seq(body)));
    // The tests need a memory plan to resolve buffers; when planning refused the kernel, the
    // recorded reasons are printed with the failure.
    EXPECT_TRUE(plan_->memory) << plan_->facts["unsupported"].dump();
    return Make(*plan_);
  }
  Lines Written(const Emitter& e, size_t from = 0) const {
    Lines out;
    // Drops the four-space indent, so expected lines can be written without it. Each line must
    // have at least four characters, since substr throws when it starts past the end.
    for (size_t i = from; i < e.written_lines().size(); ++i) out.emplace_back(e.written_lines()[i].substr(4));
    return out;
  }
  const KernelPlan* plan_ = nullptr;
};

TEST_F(Tmem, CoordinatesThroughTheViewLayout) {
  Any t = TmemView("T", "float32", I32(64));
  Any lanes_only = BufferOf("L", {.shape = {I32(128)}, .scope = "tmem",
                                  .layout = TileOf({IterOf(128, 1, "TLane")}), .allocated_addr = {I32(0)}});
  // Here two axes make up the lane: index [a, b, c] stands for lane 64 * a + b, so the lanes run
  // from 0 to 1 * 64 + 63 = 127. The test uses the view for its three indices, by passing two.
  Any cube = BufferOf("C", {.shape = {I32(2), I32(64), I32(4)}, .scope = "tmem",
                            .layout = TileOf({IterOf(2, 64, "TLane"), IterOf(64, 1, "TLane"), IterOf(4, 1, "TCol")}),
                            .allocated_addr = {I32(0)}});
  Any shared = frontend_test::Buffer("S", "float32", {I32(8)}, "shared");
  // The shared buffer is allocated in the same kernel, so the emitter knows it and its refusal is
  // about the missing lane and column layout.
  Emitter& e = Over({t, lanes_only, cube}, {}, {frontend_test::Alloc(shared)});
  auto at = fe::physical_tmem_coordinates(e, Var(t), Exprs({I32(3), I32(2)}));
  // The int32 indices 3 and 2 come back as int64 constants.
  ASSERT_EQ(FailureText(at), "ok");
  EXPECT_EQ(Repr(at.value().first), "int64(3)");
  EXPECT_EQ(Repr(at.value().second), "int64(2)");
  // An axis the layout does not reach stands at the int32 0.
  auto lane_only = fe::physical_tmem_coordinates(e, Var(lanes_only), Exprs({I32(5)}));
  ASSERT_EQ(FailureText(lane_only), "ok");
  EXPECT_EQ(Repr(lane_only.value().second), "0");
  EXPECT_EQ(frontend::analyze::prim_dtype_text(lane_only.value().second), "int32");
  EXPECT_EQ(FailureText(fe::physical_tmem_coordinates(e, Var(cube), Exprs({I32(1), I32(2)}))),
            "Unsupported: buffer:C:expected 3 indices, got 2");
  EXPECT_EQ(FailureText(fe::physical_tmem_coordinates(e, Var(shared), Exprs({I32(1)}))),
            "Unsupported: buffer:S:is not a TMEM TLane/TCol view");
  // Resolving coordinates only builds expressions, on success as on failure; the lines come when
  // an access is emitted.
  EXPECT_TRUE(e.written_lines().empty());
}

TEST_F(Tmem, AccessMarkers) {
  Any addr = tvm_test::Var("addr", "int32");
  Any fixed = TmemView("F", "float32", I32(64));
  Any dynamic = TmemView("D", "float32", addr);
  Any shared = frontend_test::Buffer("S", "float32", {I32(8)}, "shared");
  // `addr` is passed as a kernel parameter, so its value is not known when the kernel is lowered
  // and the second view has to be dynamic. The first has the constant 64 and is static.
  Emitter& e = Over({fixed, dynamic}, {addr}, {frontend_test::Alloc(shared)});
  const std::pair<Any, std::string> cases[] = {
      {fixed, "v2::tcgen05::variant::StaticTmem"},
      {dynamic, "v2::tcgen05::variant::DynamicTmem"},
      {shared, "Unsupported: buffer:S:does not have a TMEM access mode"},
  };
  for (const auto& [buffer, expected] : cases) {
    auto marker = fe::tmem_access_marker(e, Var(buffer));
    // Putting success and failure into one text lets the refused row share the loop with the other
    // two.
    EXPECT_EQ(marker.ok() ? marker.value() : FailureText(marker), expected);
  }
}

// Each dtype is loaded and stored through the same view with an emitter of its own for each
// direction, so the coordinate names start at broadcast_0 both times.
TEST_F(Tmem, LoadsAndStoresByElementType) {
  struct Case {
    std::string dtype;
    Lines load;  // after the three coordinate lines
    Lines store;
  };
  // Lane, column and base address, in this order, each already spread over the warp by the three
  // lines written before.
  const std::string coordinates = "v2_register((broadcast_0).clone()), v2_register((broadcast_1).clone()), "
                                  "v2_register((broadcast_2).clone())";
  // A read names its mask explicitly in the context, while the write below passes the plain
  // context. `carrier` is the register type that travels to the engine, not always the type of the
  // value.
  auto read = [&](std::string_view carrier, std::string_view into) {
    return "let " + std::string(into) +
           " = v2_register_out(v2::tmem::read::<v2::tmem::variant::Access<" + std::string(carrier) +
           ", v2::tcgen05::variant::StaticTmem>>(warp, v2_context(ctx.with_active_mask(ctx.active_mask())), SITE, "
           "(v2_named_buffer::<v2::Tmem>((buffers.buffers[0]).clone(), \"T\"), " + coordinates + "))?);";
  };
  auto write = [&](std::string_view carrier, std::string_view value) {
    return "v2::tmem::write::<v2::tmem::variant::Access<" + std::string(carrier) +
           ", v2::tcgen05::variant::StaticTmem>>(warp, v2_context(ctx), SITE, "
           "(v2_named_buffer::<v2::Tmem>((buffers.buffers[0]).clone(), \"T\"), " + coordinates +
           ", v2_register((" + std::string(value) + ").clone())))?;";
  };
  // float32 moves as it is. The float8 format travels as a U8: a load first reads the raw bits
  // into a temporary and then turns them into f32, and a store makes the bits first and then
  // writes them. The order of the two lines therefore differs between the directions.
  const Case cases[] = {
      {"float32", {read("v2::reg::variant::F32", "result")}, {write("v2::reg::variant::F32", "broadcast_v")}},
      {"float8_e4m3fn",
       {read("v2::reg::variant::U8", "tmem_load_bits_3"),
        "let result = WarpValue::from_fn(|lane| float8_e4m3fn_bits_to_f32(tmem_load_bits_3[lane]));"},
       {"let tmem_float8_store_bits_3 = WarpValue::from_fn(|lane| f32_to_float8_e4m3fn_bits(broadcast_v[lane]));",
        write("v2::reg::variant::U8", "tmem_float8_store_bits_3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    Any t = TmemView("T", c.dtype, I32(64));
    Emitter& e = Over({t});
    // The result name, the buffer and the mask are ready-made Rust text that is pasted into the
    // read. The Rust type stays f32 for both dtypes, as the float8 value is widened on load. The
    // last field is the op id, which becomes site 77.
    fe::TmemLoad load{"result", "buffers.buffers[0]", "ctx.active_mask()", c.dtype, "f32", 77};
    // Starts the late numbers at 3, which is where the 3 in tmem_load_bits_3 and in
    // tmem_float8_store_bits_3 comes from.
    e.late = frontend::emit::LateNumbers(3);
    auto value = fe::emit_tmem_buffer_load(e, Var(t), Exprs({I32(1), I32(2)}), load);
    ASSERT_EQ(FailureText(value), "ok");
    EXPECT_EQ(value.value(), Varying("result", "f32"));
    Lines lines = Written(e);
    ASSERT_EQ(lines.size(), 3 + c.load.size());
    // The index constant is already an i64 literal, while the base address on the third line keeps
    // its int32 literal and is cast.
    EXPECT_EQ(lines[0], "let broadcast_0 = WarpValue::splat(1_i64);");
    EXPECT_EQ(lines[2], "let broadcast_2 = WarpValue::splat((64_i32) as i64);");
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), WithSite(c.load, 77));

    Emitter& s = Over({t});
    s.late = frontend::emit::LateNumbers(3);
    // The stored value in this node is not what gets written: the value's code, broadcast_v, is
    // handed over separately, and the node supplies the buffer and the indices.
    Any store = frontend_test::Store(t, I32(0), {I32(1), I32(2)});
    const uint64_t before = s.write_counter;
    ASSERT_EQ(FailureText(fe::emit_tmem_store(s, store.as<tvm::vura::BufferStore>(), 55, c.dtype, "broadcast_v",
                                              "buffers.buffers[0]")),
              "ok");
    // A store counts as one write, also when the float8 conversion adds a line of its own.
    EXPECT_EQ(s.write_counter, before + 1);
    lines = Written(s);
    ASSERT_EQ(lines.size(), 3 + c.store.size());
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), WithSite(c.store, 55));
  }
}

// At one lane, a base read from shared memory is loaded by that lane alone
// and attributed to the given op id; the state is as before afterwards.
TEST_F(Tmem, CoordinatesAtALane) {
  Any s = frontend_test::Buffer("S", "int32", {I32(4)}, "shared");
  // The view's address is itself a load from shared memory, so asking for coordinates has to write
  // lines, unlike with a constant address.
  Any t = TmemView("T", "float32", frontend_test::Load(s, {I32(0)}));
  Emitter& e = Over({t}, {}, {frontend_test::Alloc(s)});
  auto at = fe::tmem_coordinates_at_lane(e, Var(t), Exprs({I32(3), I32(1)}), "L", 9, std::nullopt);
  ASSERT_EQ(FailureText(at), "ok");
  // For one lane the three parts are plain i64 scalars, so none may be marked as varying.
  for (const RustValue* part : {&at.value().lane, &at.value().column, &at.value().base}) {
    EXPECT_EQ(part->rust_type, "i64");
    EXPECT_FALSE(part->varying);
  }
  const Lines lines = Written(e);
  ASSERT_FALSE(lines.empty());
  // The mask holding just the lane `L` comes first, since the load that follows must touch memory
  // for that lane and no other.
  EXPECT_TRUE(lines[0].starts_with("let load_lane_access_mask_0 = WarpMask::from_lanes(std::iter::once(L))"))
      << lines[0];
  EXPECT_NE(lines.back().find("v2::SiteId::new(9_u64)"), std::string::npos) << lines.back();
  // The op id and the lane are set on the emitter for the inner load only. If either stayed set,
  // later loads would be attributed to op 9 or be lowered for a single lane.
  EXPECT_FALSE(e.nested_load_site);
  EXPECT_FALSE(e.lane_context);
  auto marker = fe::tmem_access_marker(e, Var(t));
  // An address read from memory is no constant, so the view is dynamic.
  EXPECT_EQ(marker.ok() ? marker.value() : FailureText(marker), "v2::tcgen05::variant::DynamicTmem");
}

// The loads inside a view's allocation address are attributed to the op id
// given; without one they take a synthetic site, never the number 0.
TEST_F(Tmem, AllocationAddressLoadsTakeTheGivenSource) {
  struct Case {
    std::string name;
    std::optional<uint64_t> op_id;
    bool synthetic;  // else the site is the op id
  };
  // Op id 0 is a real id and has to reach the site as 0. It must not be confused with an absent
  // id, which is why the id is an optional and not a number with a special value.
  const Case cases[] = {{"op id 9", 9, false}, {"op id 0", 0, false}, {"no op id", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any s = frontend_test::Buffer("S", "int32", {I32(4)}, "shared");
    Any t = TmemView("T", "float32", frontend_test::Load(s, {I32(0)}));
    Emitter& e = Over({t}, {}, {frontend_test::Alloc(s)});
    auto at = fe::tmem_coordinates(e, Var(t), Exprs({I32(3), I32(1)}), c.op_id);
    ASSERT_EQ(FailureText(at), "ok");
    std::vector<uint64_t> sites;
    for (const std::string& line : Written(e)) {
      // One line may carry several sites, so the search goes on behind each hit. stoull stops at
      // the underscore of the _u64 suffix, which leaves the bare number.
      for (size_t at_site = line.find("v2::SiteId::new("); at_site != std::string::npos;
           at_site = line.find("v2::SiteId::new(", at_site + 1)) {
        sites.push_back(std::stoull(line.substr(at_site + std::string_view("v2::SiteId::new(").size())));
      }
    }
    // Without this check a run that wrote no site at all would pass, as the loop below would have
    // nothing to compare.
    ASSERT_FALSE(sites.empty()) << ::testing::PrintToString(Written(e));
    for (uint64_t site : sites) {
      if (c.synthetic) {
        // Synthetic numbers start at 2^63 = 9223372036854775808, so the top bit tells them from
        // the op ids used here.
        EXPECT_GE(site, uint64_t{1} << 63);
      } else {
        EXPECT_EQ(site, *c.op_id);
      }
    }
  }
}

// Without an op id a load takes a synthetic site; two loads two numbers. A
// "bool" load gives the lanes of the mask that read true.
TEST_F(Tmem, SyntheticSitesAndBooleanLoads) {
  Any t = TmemView("T", "bool", I32(0));
  Emitter& e = Over({t});
  // The mask text "owners" must turn up in the final mask line: lanes outside it do not count as
  // true, whatever their loaded value is.
  fe::TmemLoad load{"flag", "buffers.buffers[0]", "owners", "bool", "bool", std::nullopt};
  auto first = fe::emit_tmem_buffer_load(e, Var(t), Exprs({I32(0), I32(0)}), load);
  ASSERT_EQ(FailureText(first), "ok");
  EXPECT_TRUE(first.value().mask);
  EXPECT_EQ(e.written_lines().back().substr(4), "let load_mask_1 = flag.to_mask(|_, value| *value) & owners;");
  // The first three lines are the coordinates, so the read is the fourth. It carries the first
  // synthetic number, exactly 2^63.
  const std::string text = Written(e)[3];
  EXPECT_NE(text.find("v2::SiteId::new(9223372036854775808_u64)"), std::string::npos) << text;
  auto second = fe::emit_tmem_buffer_load(e, Var(t), Exprs({I32(0), I32(0)}), load);
  ASSERT_EQ(FailureText(second), "ok");
  // The suffix moves from 1 to 3, so the second load of the same element gets a name of its own.
  EXPECT_EQ(e.written_lines().back().substr(4), "let load_mask_3 = flag.to_mask(|_, value| *value) & owners;");
}

// A float32 view of `lanes` by `columns` at `allocated_addr`, for the
// naming tests.
Any NamingView(std::string_view name, int64_t lanes, int64_t columns, Any allocated_addr) {
  return BufferOf(name, {.shape = {I32(lanes), I32(columns)}, .scope = "tmem",
                         .layout = TileOf({IterOf(lanes, 1, "TLane"), IterOf(columns, 1, "TCol")}),
                         .allocated_addr = {allocated_addr}});
}

// A loop of `var` over [min, min + extent) around `body`.
Any NamingLoop(Any var, Any min, Any extent, Any body) {
  return tvm_test::Node("vura.For", {{"loop_var", var},
                                     {"min", min},
                                     {"extent", extent},
                                     {"kind", Any(int64_t{0})},
                                     {"body", body},
                                     {"annotations", Any(tvm_ffi::Map())}});
}

Any NamingStore(const Any& view) {
  // The element is [0, 0] in each test, so the name depends on where the whole view lies and on
  // the loops around it, not on the element accessed.
  return frontend_test::Store(view, tvm_test::FloatImm("float32", 1.0), {I32(0), I32(0)});
}

// The name the emitter gave `buffer`, or "<none>".
std::string NameGiven(const Emitter& e, const Any& buffer) {
  // A linear search by node identity; the first match wins, and the emitter is only read, so
  // asking does not create a name.
  for (const auto& [known, name] : e.logical_buffers) {
    if (frontend::analyze::same(known, Var(buffer))) return name;
  }
  return "<none>";
}

// A slice P of the allocation that T covers is named after T exactly when
// the loops around its access keep it inside T for every iteration; the
// naming context is the one built at the first question.
TEST_F(Tmem, ViewsAreNamedAfterTheRegionThatHoldsThemUnderTheEnclosingLoops) {
  // The address parameter stays symbolic, so containment has to be proved from the difference
  // between the two views, whatever its value is.
  Any addr = tvm_test::Var("addr", "int32");
  Any i = tvm_test::Var("i", "int32"), j = tvm_test::Var("j", "int32"), n = tvm_test::Var("n", "int32");
  auto plus = [](Any a, Any b) { return frontend_test::Bin("Add", a, b); };
  auto times = [](Any a, int64_t b) { return frontend_test::Bin("Mul", a, I32(b)); };
  struct Range {
    Any var, min, extent;
  };
  struct Case {
    std::string what;
    int64_t outer_lanes;
    int64_t inner_lanes, inner_columns;
    Any inner_addr;
    std::vector<Range> loops;  // outermost first
    // Stores through T ahead of the loops, so the first naming question comes while no loop is
    // open.
    bool outer_stored_first;
    std::string expected;
  };
  // In columns, `row` is the slice i of width 16 and `cell` is the part j of width 4 in it: i = 3
  // and j = 2 give addr + 48 + 8.
  const Any row = plus(addr, times(i, 16));
  const Any cell = plus(row, times(j, 4));
  // T has 64 columns. For i up to 3 the last slice covers 48 to 64 and fits; i = 4 would cover 64
  // to 80, and i = -1 starts at -16. In the nested rows i = 3 and j = 3 cover 60 to 64, but j = 4
  // covers 64 to 68. Lanes count too: a slice with more lanes than T keeps its own name. In the
  // last row the context was built without `i`, so nothing bounds it.
  const Case cases[] = {
      {"four slices of 16 columns fill 64", 128, 128, 16, row, {{i, I32(0), I32(4)}}, false, "T"},
      {"a fifth slice runs past the end", 128, 128, 16, row, {{i, I32(0), I32(5)}}, false, "P"},
      {"a loop from 1 keeps three slices inside", 128, 128, 16, row, {{i, I32(1), I32(3)}}, false, "T"},
      {"a loop from -1 starts before the region", 128, 128, 16, row, {{i, I32(-1), I32(2)}}, false, "P"},
      {"nested loops keep every cell inside", 128, 128, 4, cell, {{i, I32(0), I32(4)}, {j, I32(0), I32(4)}}, false, "T"},
      {"the inner loop runs one cell too far", 128, 128, 4, cell, {{i, I32(0), I32(4)}, {j, I32(0), I32(5)}}, false,
       "P"},
      {"an extent bound by Bind", 128, 128, 16, row, {{i, I32(0), n}}, false, "T"},
      {"more lanes than the region has", 64, 128, 16, row, {{i, I32(0), I32(4)}}, false, "P"},
      {"fewer lanes than the region has", 128, 64, 16, row, {{i, I32(0), I32(4)}}, false, "T"},
      {"the context was built before the loop", 128, 128, 16, row, {{i, I32(0), I32(4)}}, true, "P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Any outer = NamingView("T", c.outer_lanes, 64, addr);
    Any inner = NamingView("P", c.inner_lanes, c.inner_columns, c.inner_addr);
    Any body = NamingStore(inner);
    // The loops are listed outermost first, so wrapping from the back puts the innermost one
    // directly around the store.
    for (auto loop = c.loops.rbegin(); loop != c.loops.rend(); ++loop) {
      body = NamingLoop(loop->var, loop->min, loop->extent, body);
    }
    // Bound in each kernel, though just one row has `n` as its extent. It must stand before the
    // loop that reads it.
    std::vector<Any> more = {frontend_test::BindStmt(n, I32(4))};
    if (c.outer_stored_first) more.push_back(NamingStore(outer));
    more.push_back(body);
    Emitter& e = Over({outer, inner}, {addr}, more);
    // Emitting the whole kernel lets the emitter keep the list of enclosing statements itself,
    // which the next test sets by hand.
    auto emitted = e.emit();
    ASSERT_EQ(FailureText(emitted), "ok");
    EXPECT_EQ(NameGiven(e, inner), c.expected);
    // The enclosing statements are taken off again on the way out; leftovers would lend a later
    // access loops that are not around it.
    EXPECT_TRUE(e.enclosing_stmts.empty());
  }
}

// The naming context: one row per enclosing loop with its bounds resolved,
// bit intervals from the allocated address, and proofs in both directions;
// a proof the host cannot build fails the question and drops the context.
TEST_F(Tmem, NamingContextRowsIntervalsAndProofs) {
  Any addr = tvm_test::Var("addr", "int32");
  Any i = tvm_test::Var("i", "int32"), n = tvm_test::Var("n", "int32");
  Any outer = NamingView("T", 128, 64, addr);
  Any inner = NamingView("P", 128, 16, frontend_test::Bin("Add", addr, frontend_test::Bin("Mul", i, I32(16))));
  Any shared = frontend_test::Buffer("S", "float32", {I32(8)}, "shared");
  Any loop = NamingLoop(i, I32(0), n, NamingStore(inner));
  Emitter& e = Over({outer, inner}, {addr}, {frontend_test::Alloc(shared), frontend_test::BindStmt(n, I32(4)), loop});
  // Only the loop in the middle gives a row; the Nop and the store are enclosing statements
  // without a variable to bound.
  e.enclosing_stmts = {frontend_test::Nop().as<tvm::vura::Stmt>(), loop.as<tvm::vura::Stmt>(),
                       NamingStore(inner).as<tvm::vura::Stmt>()};
  auto naming = fe::TmemNaming::build(e);
  ASSERT_EQ(FailureText(naming), "ok");
  ASSERT_EQ(naming.value().rows().size(), 1u);
  EXPECT_EQ(Repr(naming.value().rows()[0].var), "i");
  EXPECT_EQ(Repr(naming.value().rows()[0].min), "0");
  // The loop's extent was written as `n`; the row holds the 4 that `n` is bound to.
  EXPECT_EQ(Repr(naming.value().rows()[0].extent), "4");

  // Copies the plan of a buffer out of the memory plan. The buffer must be known to the kernel, as
  // the result is taken without a check.
  auto plan_of = [&](const Any& buffer) { return *e.memory_plan->resolve(Var(buffer)).value(); };
  auto bits = naming.value().interval_bits(plan_of(outer));
  ASSERT_EQ(FailureText(bits), "ok");
  ASSERT_TRUE(bits.value());
  // Addresses count columns of 32 bits, so T starts at addr * 32 and its 64 columns are 64 * 32 =
  // 2048 bits wide.
  EXPECT_EQ(Repr(bits.value()->low), "(addr * 32) + 0");
  EXPECT_EQ(Repr(bits.value()->high), "(addr * 32) + 2048");
  EXPECT_EQ(bits.value()->width, 2048);
  auto none = naming.value().interval_bits(plan_of(shared));
  // A buffer outside tensor memory has no interval. That is an empty answer and not a failure, so
  // callers must check both.
  ASSERT_EQ(FailureText(none), "ok");
  EXPECT_FALSE(none.value());

  // With i from 0 to 3, P always lies in T, but T never fits into P, and a region holds itself.
  // The shared buffer has no interval, so nothing can be proved about it and the answer is false.
  const struct {
    Any holder, held;
    bool expected;
  } proofs[] = {{outer, inner, true}, {inner, outer, false}, {outer, outer, true}, {shared, inner, false}};
  for (const auto& p : proofs) {
    auto holds = naming.value().prove_contains(plan_of(p.holder), plan_of(p.held));
    ASSERT_EQ(FailureText(holds), "ok");
    EXPECT_EQ(holds.value(), p.expected) << Repr(Var(p.holder)) << " holds " << Repr(Var(p.held));
  }

  // From here until the fault is cleared, the comparison the proofs need raises an error. Both
  // questions are asked inside that window, and the fault goes away before any result is checked,
  // so it cannot leak into other tests.
  tvm_test::SetGlobalFault("prim._OpLE", "ValueError", "no proofs today");
  auto failed = naming.value().prove_contains(plan_of(outer), plan_of(inner));
  auto question = fe::logical_buffer_name(e, Var(inner));
  tvm_test::ClearGlobalFault("prim._OpLE");
  EXPECT_EQ(FailureText(failed), "Host ValueError: no proofs today");
  EXPECT_EQ(FailureText(question), "Host ValueError: no proofs today");
  // Keeping the context, or a name for P, would hide the failure from the next question.
  EXPECT_FALSE(e.families.tmem.naming);
  EXPECT_TRUE(e.logical_buffers.empty());
  // The next question builds the context again, at its own statements.
  e.enclosing_stmts.clear();
  auto again = fe::logical_buffer_name(e, Var(inner));
  EXPECT_EQ(again.ok() ? again.value() : FailureText(again), "P");
  ASSERT_TRUE(e.families.tmem.naming);
  EXPECT_TRUE(e.families.tmem.naming->rows().empty());
}

}  // namespace
}  // namespace tmem_test
}  // namespace emit_test
