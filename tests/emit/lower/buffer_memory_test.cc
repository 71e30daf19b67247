// Buffer loads and stores by their exact generated lines: memory spaces,
// storage formats, masks, sites, vector loads, the refusals in the order
// their checks run, nested load sites, and the lanes of Shuffle vectors.
#include <gtest/gtest.h>

#include <set>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "host_values.h"

namespace emit_test {
namespace buffer_memory_test {
namespace {

namespace emit = frontend::emit;
using frontend_test::FailureText;
using frontend_test::I32;
using Lines = std::vector<std::string>;

// The engine call texts the tables below share.
std::string Ld(std::string_view carrier, std::string_view space, std::string_view context, std::string_view index,
               int bytes) {
  // The buffer slot and the name "A" are fixed, so this text fits only kernels whose one buffer is
  // "A". `bytes` is the size of one stored element, which for the small float formats is less than
  // the four bytes of the f32 they decode to.
  return "v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<" + std::string(carrier) + ", " + std::string(space) +
         ">>(warp, v2_context(" + std::string(context) + "), SITE, v2_buffer_address::<" + std::string(space) +
         ">(&buffers.buffers[0], &(" + std::string(index) + "), " + std::to_string(bytes) + "_usize, \"A\"))?);";
}
std::string St(std::string_view carrier, std::string_view space, std::string_view index, int bytes,
               std::string_view value) {
  // Unlike a load, a store builds its context inside the call, so no context line comes before it.
  // It yields no value, hence the closing `?;` in place of a bound register.
  return "v2::mem::st::<v2::mem::variant::St<" + std::string(carrier) + ", " + std::string(space) +
         ">>(warp, v2_context(ctx.with_active_mask(ctx.active_mask())), SITE, (v2_buffer_address::<" +
         std::string(space) + ">(&buffers.buffers[0], &(" + std::string(index) + "), " + std::to_string(bytes) +
         "_usize, \"A\"), v2_register((" + std::string(value) + ").clone())))?;";
}

// A kernel over one buffer "A": a parameter when global, else an allocation
// of its body; `stmt` follows.
class BufferMemory : public EmitterTest {
 protected:
  // Builds the plan around `stmt`, so that the nodes of `stmt` belong to the kernel and have op
  // ids. It has to run before Lower, which looks the op id up in `plan_`.
  Emitter& Over(const Any& buffer, std::string_view scope, const Any& stmt, bool analysis_capable = false) {
    const bool parameter = scope == "global";
    Any body = parameter ? stmt : frontend_test::Seq({frontend_test::Alloc(buffer), stmt});
    plan_ = &Plan(frontend_test::Func(parameter ? std::vector<Any>{buffer} : std::vector<Any>{}, body));
    Emitter& e = Make(*plan_);
    // Set after the emitter is made and before lowering. The local float32 cases show its effect:
    // false gives the local helper call, true the general engine call.
    e.analysis_capable = analysis_capable;
    return e;
  }
  // The lines of `stmt` (the failure as the last line), the op id of
  // `site_node` written "SITE".
  Lines Lower(Emitter& e, const Any& stmt, const Any& site_node) {
    // The op id depends on how the plan numbers its nodes. Replacing it with "SITE" keeps the
    // expected lines free of that number while still proving that the call uses the id of
    // `site_node`.
    site_ = "v2::SiteId::new(" + std::to_string(OpId(*plan_, site_node)) + "_u64)";
    auto done = e.emit_stmt(stmt.as<tvm::vura::Stmt>());
    Lines lines = Written(e);
    // The failure follows the lines already written, so a test also sees how far the lowering got
    // before it was refused.
    if (!done.ok()) lines.push_back(FailureText(done));
    return lines;
  }
  // `from` is a line count taken earlier, which lets tests that share one emitter look only at the
  // output of their latest call.
  Lines Written(const Emitter& e, size_t from = 0) const {
    Lines out;
    for (size_t i = from; i < e.written_lines().size(); ++i) {
      std::string line(e.written_lines()[i].substr(4));
      // An empty `site_` must skip the search, because finding an empty string succeeds at
      // position 0 again and again and the loop would not end. Tests that don't go through Lower
      // leave it empty and see the raw site ids.
      for (size_t at = line.find(site_); !site_.empty() && at != std::string::npos; at = line.find(site_)) {
        line.replace(at, site_.size(), "SITE");
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  const KernelPlan* plan_ = nullptr;
  std::string site_;
};

// The index is uniform, yet the result is varying in these cases, because the active lanes do the
// load one by one.
TEST_F(BufferMemory, ScalarLoadsByMemorySpaceAndFormat) {
  struct Case {
    std::string scope;
    std::string dtype;
    bool analysis_capable;
    Lines lines;  // after the index line "let broadcast_0 = WarpValue::splat(5_i64);"
  };
  // Loads and their contexts share one run of numbers, while `broadcast_` names have another. So
  // load_0 takes 0, its context takes 1, and helper values such as load_mask_2 or load_bits_2 go
  // on from 2.
  const std::string context = "let load_context_1 = ctx.with_active_mask(ctx.active_mask());";
  const Case cases[] = {
      {"global", "float32", false,
       {context, "let load_0 = " + Ld("v2::reg::variant::F32", "v2::Global", "load_context_1", "broadcast_0", 4)}},
      // The mask keeps the lanes that loaded, not the element's owners.
      {"shared", "bool", false,
       {context, "let load_0 = " + Ld("v2::mem::variant::Bool", "v2::Shared", "load_context_1", "broadcast_0", 1),
        "let load_mask_2 = load_0.to_mask(|_, value| *value) & ctx.active_mask();"}},
      {"local", "float32", false,
       {context, "let load_0 = talvex_local_ld_f32(warp, load_context_1, SITE, &(buffers.buffers[0]), "
                 "&(broadcast_0), 4_usize, \"A\")?;"}},
      {"local", "float32", true,
       {context, "let load_0 = " + Ld("v2::reg::variant::F32", "v2::Local", "load_context_1", "broadcast_0", 4)}},
      // The 16-bit floats have carriers of their own: no decode line.
      {"global", "bfloat16", false,
       {context, "let load_0 = " + Ld("v2::mem::variant::Bf16", "v2::Global", "load_context_1", "broadcast_0", 2)}},
      // uint8 bits have no local helper, so even a local buffer loads through the engine.
      {"local", "float8_e4m3fn", false,
       {context, "let load_bits_2 = " + Ld("v2::reg::variant::U8", "v2::Local", "load_context_1", "broadcast_0", 1),
        "let load_0 = WarpValue::from_fn(|lane| float8_e4m3fn_bits_to_f32(load_bits_2[lane]));"}},
      // Element 5 is the high nibble of byte 2.
      {"shared", "float4_e2m1fn", false,
       {context, "let float4_byte_index_2 = WarpValue::from_fn(|lane| broadcast_0[lane].div_euclid(2_i64));",
        "let load_bits_3 = " + Ld("v2::reg::variant::U8", "v2::Shared", "load_context_1", "float4_byte_index_2", 1),
        "let load_0 = WarpValue::from_fn(|lane| { let byte = load_bits_3[lane]; let bits = if "
        "broadcast_0[lane].rem_euclid(2_i64) == 0 { byte & 0x0f_u8 } else { byte >> 4 }; "
        "float4_e2m1fn_bits_to_f32(bits) });"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.dtype + (c.analysis_capable ? " analysis-capable" : ""));
    Any a = frontend_test::Buffer("A", c.dtype, {I32(8)}, c.scope);
    Any load = frontend_test::Load(a, {I32(5)});
    Any x = tvm_test::Var("x", c.dtype);
    Any stmt = frontend_test::BindStmt(x, load);
    Emitter& e = Over(a, c.scope, stmt, c.analysis_capable);
    // The index line is the same for the whole table, because the int32 index 5 is widened to i64
    // and splatted before the storage format matters.
    Lines expected = {"let broadcast_0 = WarpValue::splat(5_i64);"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Lower(e, stmt, load), expected);
    const std::optional<RustValue> bound = e.lookup_variable(frontend_test::Obj(x));
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->varying);
    // Only a bool load ends as a lane mask; the numeric formats stay warp values.
    EXPECT_EQ(bound->mask, c.dtype == "bool");
    // The small float formats are bound as f32: the register holds the decoded number, and the
    // storage format shows only in the load lines.
    EXPECT_EQ(bound->rust_type, c.dtype == "bool" ? "bool" : "f32");
  }
}

TEST_F(BufferMemory, StoresByMemorySpaceAndFormat) {
  struct Case {
    std::string scope;
    std::string dtype;
    bool analysis_capable;
    // For the refused case this holds the failure alone, which also proves that no value line was
    // written.
    Lines lines;  // after the value line "let broadcast_0 = WarpValue::splat(...);"
  };
  // The value is lowered before the index, so it takes broadcast_0 and leaves broadcast_1 to the
  // index. A change of that order would renumber the lines of this table.
  const std::string index = "let broadcast_1 = WarpValue::splat(5_i64);";
  const Case cases[] = {
      {"global", "float32", false, {index, St("v2::reg::variant::F32", "v2::Global", "broadcast_1", 4, "broadcast_0")}},
      {"shared", "bool", false, {index, St("v2::mem::variant::Bool", "v2::Shared", "broadcast_1", 1, "broadcast_0")}},
      {"local", "float32", false,
       {index, "talvex_local_st_f32(warp, ctx.with_active_mask(ctx.active_mask()), SITE, &(buffers.buffers[0]), "
               "&(broadcast_1), 4_usize, \"A\", &(broadcast_0))?;"}},
      {"local", "float32", true, {index, St("v2::reg::variant::F32", "v2::Local", "broadcast_1", 4, "broadcast_0")}},
      {"global", "bfloat16", false, {index, St("v2::mem::variant::Bf16", "v2::Global", "broadcast_1", 2, "broadcast_0")}},
      {"shared", "float8_e4m3fn", false,
       {index, "let float8_store_bits_0 = WarpValue::from_fn(|lane| f32_to_float8_e4m3fn_bits(broadcast_0[lane]));",
        St("v2::reg::variant::U8", "v2::Shared", "broadcast_1", 1, "float8_store_bits_0")}},
      // Refused before the conversion (which has no float4 form) and any index line.
      {"shared", "float4_e2m1fn", false,
       {"Unsupported: float4 BufferStore requires an explicit packed-byte frontend lowering"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.dtype + (c.analysis_capable ? " analysis-capable" : ""));
    Any a = frontend_test::Buffer("A", c.dtype, {I32(8)}, c.scope);
    Any x = tvm_test::Var("x", "float32");
    // A float4 value cannot be written as an expression: the store converts.
    Any value = c.dtype == "float4_e2m1fn" ? x : frontend_test::CastTo(c.dtype, x);
    Any store = frontend_test::Store(a, value, {I32(5)});
    Emitter& e = Over(a, c.scope, store, c.analysis_capable);
    // The stored value starts as a uniform f32, so it has to be cast to the storage type and
    // splatted before the store.
    e.bind(frontend_test::Obj(x), Uniform("x", "f32"));
    Lines lines = Lower(e, store, store);
    const bool refused = c.lines.back().starts_with("Unsupported");
    // The text inside the splat depends on the cast to the element type, so only its start is
    // checked. The line is then removed, leaving the part that the table lists.
    if (!refused) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0].starts_with("let broadcast_0 = WarpValue::splat(")) << lines[0];
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, c.lines);
    // The counter moves only for a store that was written; the float4 refusal leaves it at 0.
    EXPECT_EQ(e.write_counter, refused ? 0u : 1u);
  }
}

// One emitter runs through the stores in turn, so the write count and the line count below add up
// over the calls.
TEST_F(BufferMemory, StoreValuesAndRefusalsInTheirOrder) {
  // Two dimensions make a store with a single index a rank error, and uint64 elements have room
  // for a pointer stored as an address.
  Any a = frontend_test::Buffer("A", "uint64", {I32(4), I32(2)}, "global");
  Any p = frontend_test::PointerVar("p", "uint32");
  Any ok = frontend_test::Store(a, p, {I32(1), I32(0)});
  Any twice = frontend_test::Store(a, tvm_test::IntImm("uint64", 7), {I32(1), I32(1)});
  Any short_index = frontend_test::Store(a, tvm_test::IntImm("uint64", 7), {I32(1)});
  // `ok`, `twice` and `short_index` are part of the kernel and so have source entries. The later
  // `outside` store is built apart from it to provoke the provenance failure.
  plan_ = &Plan(frontend_test::Func({p, a}, frontend_test::Seq({ok, twice, short_index})));
  Emitter& e = Make(*plan_);
  e.bind(frontend_test::Obj(p), Varying("ptr", "PhysicalPtr"));
  // A pointer is stored as its per-lane generic address.
  Lines lines = Lower(e, ok, ok);
  ASSERT_FALSE(lines.empty());
  // The address conversion comes first and can fail, so it is a statement of its own. The store
  // then takes the converted value instead of the pointer.
  EXPECT_EQ(lines[0], "let stored_generic_address_0 = (ptr).generic_addresses_u64(&ctx, ctx.active_mask())?;");
  EXPECT_TRUE(lines.back().ends_with("v2_register((stored_generic_address_0).clone())))?;")) << lines.back();
  EXPECT_TRUE(emit::emit_store(e, twice.as<tvm::vura::BufferStore>()).ok());
  // Two accepted stores so far. The refused ones below must leave this number as it is.
  EXPECT_EQ(e.write_counter, 2u);

  // Two refusals follow but only one line is added, so one of them stops before its value is
  // written.
  const size_t before = e.written_lines().size();
  EXPECT_EQ(FailureText(emit::emit_store(e, short_index.as<tvm::vura::BufferStore>())),
            "Unsupported: buffer:A:expected 2 indices, got 1");
  Any outside = frontend_test::Store(a, tvm_test::IntImm("uint64", 7), {I32(0), I32(0)});
  EXPECT_EQ(FailureText(emit::emit_store(e, outside.as<tvm::vura::BufferStore>())),
            "Host ValueError: generated Rust provenance could not resolve an exact serialized VURa source entry for "
            "BufferStore");
  EXPECT_EQ(e.write_counter, 2u);
  EXPECT_EQ(e.written_lines().size(), before + 1) << "only the value line of the refused stores";

  // The write is recorded before the store is refused.
  Emitter& collecting = Make(*plan_, 0, 1, true);
  // This emitter collects the global writes, which the assertion confirms before the set is read
  // through the optional.
  ASSERT_TRUE(collecting.families.global_writes);
  EXPECT_FALSE(emit::emit_store(collecting, short_index.as<tvm::vura::BufferStore>()).ok());
  // A is recorded as 0 although it is the second parameter, after the pointer. The failed store is
  // still in the set, so a reader of the set may see a write for which no store line exists.
  EXPECT_EQ(*collecting.families.global_writes, (std::set<uint64_t>{0}));
}

// Loads with caller options, as the tile and memory emitters ask for them.
TEST_F(BufferMemory, LoadOptionsMasksAndSites) {
  // G is float32 and L is uint32 on purpose: the uint32x2 checks below need one buffer with the
  // wrong element type and one with the right type but the wrong index.
  Any g = frontend_test::Buffer("G", "float32", {I32(8)}, "global");
  Any s = frontend_test::Buffer("S", "float32", {I32(8)}, "shared");
  Any l = frontend_test::Buffer("L", "uint32", {I32(8)}, "local");
  // The kernel body holds no load, so the loads below have no op id of their own and need either a
  // given one or a synthetic one.
  plan_ = &Plan(frontend_test::Func({g}, frontend_test::Seq({frontend_test::Alloc(s), frontend_test::Alloc(l),
                                                             frontend_test::Nop()})));
  Emitter& e = Make(*plan_);
  const std::vector<tvm::ir::Expr> index = {Any(I32(1)).as<tvm::ir::Expr>()};
  // Calls the load emitter directly, past expression lowering, so the options arrive exactly as
  // written. One emitter is shared, so the numbers in the expected names depend on the order of
  // these calls, and a call added in between shifts the later ones.
  const auto load = [&](const Any& buffer, emit::BufferLoadOptions options) {
    const size_t from = e.written_lines().size();
    auto value = emit::emit_buffer_load(e, buffer.as<tvm::vura::BufferVar>(), index, options);
    Lines lines = Written(e, from);
    if (!value.ok()) lines.push_back(FailureText(value));
    return lines;
  };
  const auto context_line = [](const Lines& lines) { return lines.size() > 1 ? lines[1] : std::string(); };

  // The two options both name the site of the load, so giving both is ambiguous. This refusal and
  // the next take no numbers, which is why the first accepted load below still starts at load_0.
  EXPECT_EQ(load(g, {.source_node = tvm_ffi::ObjectRef(frontend_test::Obj(g)), .source_op_id = 3}).back(),
            "Unsupported: TensorLoad cannot provide both source_node and source_op_id");
  EXPECT_EQ(load(l, {.mask = "m", .register_mask = "r"}).back(),
            "Unsupported: TensorLoad cannot combine general and register-only access masks");
  // A register-only mask narrows only a buffer in registers.
  EXPECT_EQ(context_line(load(l, {.register_mask = "r"})), "let load_context_1 = ctx.with_active_mask(r);");
  EXPECT_EQ(context_line(load(g, {.register_mask = "r"})),
            "let load_context_4 = ctx.with_active_mask(ctx.active_mask());");
  // Unlike the register-only mask, the general mask narrows the load from a global buffer too.
  EXPECT_EQ(context_line(load(g, {.mask = "m"})), "let load_context_7 = ctx.with_active_mask(m);");
  // A given op id is the site; without one, a synthetic site (2^63 + the
  // control counter) is taken as the call is written, after the names of
  // the result and the context.
  Lines given = load(g, {.source_op_id = 42});
  // With a given op id the load takes only two numbers, 9 and 10, since no synthetic site is
  // drawn.
  EXPECT_NE(given.back().find("v2::SiteId::new(42_u64)"), std::string::npos) << given.back();
  // Here the result is 11, the context 12 and the site 13: 2^63 is 9223372036854775808, and adding
  // 13 gives the id ending in 821.
  Lines synthetic = load(g, {});
  EXPECT_TRUE(synthetic.back().starts_with("let load_11 = ")) << synthetic.back();
  EXPECT_NE(synthetic.back().find("v2_context(load_context_12), v2::SiteId::new(9223372036854775821_u64)"),
            std::string::npos)
      << synthetic.back();
  EXPECT_EQ(load(g, {.result_dtype = "float16x2"}).back(),
            "Unsupported: contiguous vector load dtype float16x2 is not implemented");
  // G fails on its element type although its index is no Ramp either, so the element type is
  // checked first. L has the right elements and gets as far as the index check.
  EXPECT_EQ(load(g, {.result_dtype = "uint32x2"}).back(),
            "Unsupported: uint32x2 load requires uint32 source elements");
  EXPECT_EQ(load(l, {.result_dtype = "uint32x2"}).back(), "Unsupported: uint32x2 load requires a final Ramp index");
  // Zero-filled reads only from shared memory, refused before any line.
  EXPECT_EQ(load(g, {.zero_fill = true}), Lines{"Unsupported: Zero-filled padding reads are implemented only for shared memory"});
  // Three lines are the index, the context and the load, the same count as for a plain float32
  // load.
  EXPECT_EQ(load(s, {.zero_fill = true}).size(), 3u);
}

// A vector load is split into scalar loads and one closing line that combines them.
TEST_F(BufferMemory, ContiguousVectorLoads) {
  struct Case {
    std::string scope;
    std::string element;
    std::string vector;
    Lines tail;  // the combining line, or the failure
  };
  // The scalar loads take two numbers apiece, result and context. Four lanes use 0 to 7, so the
  // combined value is loaded_f32x4_8; two lanes use 0 to 3, giving packed_u32x2_4. In the packed
  // form lane 0 is the low half and lane 1 the high half.
  const Case cases[] = {
      {"shared", "float32", "float32x4",
       {"let loaded_f32x4_8 = WarpValue::from_fn(|lane| [load_0[lane], load_2[lane], load_4[lane], "
        "load_6[lane]]);"}},
      {"global", "float32", "float32x4", {"Unsupported: float32x4 load requires shared storage, got global"}},
      {"global", "uint32", "uint32x2",
       {"let packed_u32x2_4 = WarpValue::from_fn(|lane| (load_0[lane] as u64) | (((load_2[lane]) as u64) << 32));"}},
      // The analysis refuses the form before any load is written.
      {"global", "float32", "uint32x2", {"Unsupported: uint32x2 vload requires uint32 elements, got float32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.vector + " of " + c.element);
    Any a = frontend_test::Buffer("A", c.element, {I32(4), I32(8)}, c.scope);
    const int64_t lanes = c.vector == "float32x4" ? 4 : 2;
    // Row 1, elements from 4 on with stride 1, and as many of them as the result has lanes. The
    // lane count of the Ramp has to agree with the vector type.
    Any load = frontend_test::Load(a, {I32(1), frontend_test::Ramp(I32(4), I32(1), lanes)}, c.vector);
    Any stmt = frontend_test::BindStmt(tvm_test::Var("v", c.vector), load);
    Emitter& e = Over(a, c.scope, stmt);
    Lines lines = Lower(e, stmt, load);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.tail[0]);
    // A refused form has no scalar loads to count.
    if (c.tail[0].starts_with("Unsupported")) continue;
    // One element load per lane at base + lane, all at the vector load's site.
    size_t loads = 0;
    for (const std::string& line : lines) loads += line.find("v2::mem::ld::<") != std::string::npos;
    EXPECT_EQ(loads, static_cast<size_t>(lanes));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1) << "each lane index is its own";
  }
}

TEST_F(BufferMemory, NestedLoadSitesRouteLoads) {
  Any g = frontend_test::Buffer("G", "float32", {I32(8)}, "global");
  Any l = frontend_test::Buffer("L", "float32", {I32(8)}, "local");
  // These loads stay outside the kernel built below, so the plan has no op id for them.
  Any from_g = frontend_test::Load(g, {I32(2)});
  Any from_l = frontend_test::Load(l, {I32(2)});
  plan_ = &Plan(frontend_test::Func({g}, frontend_test::Seq({frontend_test::Alloc(l), frontend_test::Nop()})));
  Emitter& e = Make(*plan_);
  using Site = frontend::emit::NestedLoadSite;
  // Goes through emit_expr, since the nested load site applies to loads met inside an expression,
  // whereas the test above calls the load emitter directly.
  const auto lower = [&](const Any& load) {
    const size_t from = e.written_lines().size();
    auto value = e.emit_expr(load.as<tvm::ir::Expr>());
    Lines lines = Written(e, from);
    if (!value.ok()) lines.push_back(FailureText(value));
    return lines;
  };
  // The third field is the text of the refusal here; for the lane kinds below it is the lane
  // expression.
  e.nested_load_site = Site{Site::Kind::kRefused, std::nullopt, "loads are not allowed here"};
  EXPECT_EQ(lower(from_g), Lines{"Unsupported: loads are not allowed here"});
  // A lane site loads for that lane alone, at the load's own site (a
  // synthetic one here, the load being outside the kernel); a lane site
  // with an op id attributes the load to it.
  e.nested_load_site = Site{Site::Kind::kSelectedLane, std::nullopt, "0"};
  Lines at_lane = lower(from_g);
  // The extra line compared with a plain load is the lane mask, and it is written first.
  ASSERT_EQ(at_lane.size(), 4u);
  // The chosen lane is cut with the active mask, so an inactive lane does not load.
  EXPECT_EQ(at_lane[0], "let load_lane_access_mask_1 = WarpMask::from_lanes(std::iter::once(0)).map_err(|error| "
                        "EngineError::message(error.to_string()))? & ctx.active_mask();");
  EXPECT_EQ(at_lane[2], "let load_context_3 = ctx.with_active_mask(load_lane_access_mask_1);");
  // On this path the site number is drawn first: site 0, lane mask 1, result 2, context 3. The id
  // is therefore exactly 2^63.
  EXPECT_NE(at_lane[3].find("v2::SiteId::new(9223372036854775808_u64)"), std::string::npos) << at_lane[3];
  e.nested_load_site = Site{Site::Kind::kSelectedLaneOperation, 31, "0"};
  EXPECT_NE(lower(from_g).back().find("v2::SiteId::new(31_u64)"), std::string::npos);
  // A tile call's op id names global loads; local loads take a synthetic site.
  e.nested_load_site = Site{Site::Kind::kTileCall, 77, ""};
  EXPECT_NE(lower(from_g).back().find("v2::SiteId::new(77_u64)"), std::string::npos);
  // The same tile call site is still set, so only the memory space of the buffer differs from the
  // load before.
  const std::string local = lower(from_l).back();
  EXPECT_EQ(local.find("v2::SiteId::new(77_u64)"), std::string::npos) << local;
  // Only the leading digits are compared. They mark an id just above 2^63 without fixing the
  // counter value, which depends on the loads before.
  EXPECT_NE(local.find("v2::SiteId::new(922337203685477"), std::string::npos) << local;
  // The active-lane override narrows only loads of per-lane buffers.
  e.nested_load_site.reset();
  e.bits_context = "override_mask";
  // Without a lane mask line the context is back at index 1. This load draws site 12, result 13
  // and context 14, and the next one 15, 16 and 17.
  EXPECT_EQ(lower(from_g)[1], "let load_context_14 = ctx.with_active_mask(ctx.active_mask());");
  EXPECT_EQ(lower(from_l)[1], "let load_context_17 = ctx.with_active_mask(override_mask);");
}

TEST_F(BufferMemory, ShuffleLanesOfPackedVectors) {
  struct Case {
    std::string name;
    Any shuffle;
    RustValue bound;  // of "v"
    Lines lines;      // written lines, then the value's code and type
  };
  // Both variables are named "v" but are separate objects. Bindings go by object, so both are
  // bound below and a case may use either one.
  Any v16 = tvm_test::Var("v", "bfloat16x2");
  Any v32 = tvm_test::Var("v", "uint32x2");
  Any f = tvm_test::Var("f", "bfloat16"), h = tvm_test::Var("h", "bfloat16"), u = tvm_test::Var("u", "uint32");
  // The first source is the low part of a packed vector. Lane 1 of a bfloat16x2 is thus found by
  // shifting right by 16 bits, and a uint32x2 needs a shift by 32. Construction does the reverse
  // and shifts the second source left.
  const std::vector<Case> cases = {
      {"varying bfloat16x2 lane 1", frontend_test::ShuffleOf({v16}, {I32(1)}, "bfloat16"), Varying("v", "u32"),
       {"let vector_extract_0 = WarpValue::from_fn(|lane| bf16_bits_to_f32((((v)[lane]) >> 16_u32) as u16));",
        "vector_extract_0", "f32"}},
      {"uniform uint32x2 lane 1", frontend_test::ShuffleOf({v32}, {I32(1)}, "uint32"), Uniform("v", "u64"),
       {"((((v)) >> 32_u32) & 0xffff_ffff_u64) as u32", "u32"}},
      {"mask source", frontend_test::ShuffleOf({v32}, {I32(0)}, "uint32"), Mask("v"),
       {"Unsupported: Shuffle source uint32x2 lowered to bool"}},
      {"bfloat16x2 of a varying and a uniform half", frontend_test::ShuffleOf({f, h}, {I32(0), I32(1)}, "bfloat16x2"),
       Varying("v", "u32"),
       {"let vector_construct_0 = WarpValue::from_fn(|lane| (f32_to_bf16_bits((g)[lane]) as u32) | "
        "((f32_to_bf16_bits((h)) as u32) << 16_u32));",
        "vector_construct_0", "u32"}},
      {"uint32x2 of sources lowered to another type", frontend_test::ShuffleOf({u, u}, {I32(0), I32(1)}, "uint32x2"),
       Varying("v", "u32"), {"Unsupported: Shuffle construction sources lowered to [\"i32\", \"i32\"], expected u32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(frontend_test::Obj(v16), c.bound);
    e.bind(frontend_test::Obj(v32), c.bound);
    e.bind(frontend_test::Obj(f), Varying("g", "f32"));
    e.bind(frontend_test::Obj(h), Uniform("h", "f32"));
    // Bound as i32 although the variable is uint32, which provokes the type mismatch in the last
    // case.
    e.bind(frontend_test::Obj(u), Varying("n", "i32"));
    auto value = e.emit_expr(c.shuffle.as<tvm::ir::Expr>());
    Lines got = Written(e);
    // The code and the type are added after the lines, so a uniform result that writes no line is
    // still checked in full.
    if (value.ok()) {
      got.push_back(value.value().code);
      got.push_back(value.value().rust_type);
    } else {
      got.push_back(FailureText(value));
    }
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace buffer_memory_test
}  // namespace emit_test
